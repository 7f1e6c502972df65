// Fuzz target of the expression wire reader: the input is a block as a
// remote filter request carries it. The reader gives a tree or engine error
// 15002, nothing else. A tree that reads writes back into a block that
// reads into an equal tree; the type checker may refuse it only with its
// engine errors, and the tree renders as text.
#include <cstdint>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/expr/expr_text.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/expr/expr_wire.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

namespace {

struct TreeHolder {
  TOVDBExprToken* Tree = nullptr;
  ~TreeHolder() { FreeExprTree(Tree); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read past the input is a finding.
  std::vector<uint8_t> block(data, data + size);
  TreeHolder read;
  int32_t used = 0;
  try {
    used = ReadExprTree(block.data(), block.size(), read.Tree);
  } catch (const EOVDBEngineError& e) {
    Check(e.Context().Code == OVDB_UNCOMPRESS, "a refused block raises 15002");
    return 0;
  }
  if (block.empty()) {
    // No block (an empty vector holds none) is no tree.
    Check(read.Tree == nullptr && used == 0, "no block reads no tree");
    return 0;
  }
  Check(read.Tree != nullptr && used > 0 && static_cast<size_t>(used) <= size, "a tree within the block");

  std::vector<uint8_t> again;
  const int32_t written = WriteExprTree(read.Tree, again);
  Check(written == used, "the tree writes back into the bytes it was read from");
  TreeHolder second;
  Check(ReadExprTree(again.data(), again.size(), second.Tree) == written, "the written block reads whole");
  Check(ExprTreesEqual(read.Tree, second.Tree), "the written block reads into an equal tree");

  (void)ExprToText(read.Tree);
  TOVDBExprVerifier verifier(nullptr);
  verifier.ErrorCode = OVDB_INVALIDFILTER;
  verifier.Context = "filter expression";
  try {
    verifier.Verify(read.Tree, true, true);
  } catch (const EOVDBEngineError&) {
  }
  return 0;
}
