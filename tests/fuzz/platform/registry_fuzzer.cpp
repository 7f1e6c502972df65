// Fuzz target of the registry's text file: the input is the file of the
// current user's root. Its whole tree is read through the registry's own
// interface; when the file was accepted, a key is added, which saves the
// tree, and the saved file read back must give the same tree again: a
// save never changes what it saves.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/fuzz/fuzz_support.h"

using ov::platform::RegDataType;
using ov::platform::Registry;
using ov::platform::RegistryError;
using ov::fuzz::Check;

namespace {

// Deeper or wider trees only repeat the walk.
constexpr int kMaxDepth = 32;
constexpr int kMaxKeys = 1000;

const std::string& RegistryFile() {
  static const std::string file = [] {
    const std::string dir = ov::fuzz::ScratchFolder();
    ::setenv("OV_CONFIG_DIR", dir.c_str(), 1);
    return dir + "/HKEY_CURRENT_USER.reg";
  }();
  return file;
}

// Gives the file a modification time of its own, so that the registry reads
// it again whatever its size and inode. The first call points the registry
// at the scratch folder.
void MarkChanged() {
  static long stamp = 1000;
  const timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ++stamp;
  Check(::utimensat(AT_FDCWD, RegistryFile().c_str(), times, 0) == 0, "cannot stamp the registry file");
}

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Every key and value below `path`, in the registry's order.
void Dump(Registry& reg, const std::string& path, int depth, int& keys, std::string& out) {
  if (depth > kMaxDepth || ++keys > kMaxKeys) return;
  Check(reg.OpenKeyReadOnly(path), "a listed key does not open");
  out += "[" + path + "]\n";
  for (const std::string& name : reg.GetValueNames()) {
    const int size = reg.GetDataSize(name);
    out += name + "=" + std::to_string(static_cast<int>(reg.GetDataType(name))) + ":" + std::to_string(size) + ":";
    switch (reg.GetDataType(name)) {
      case RegDataType::String: out += Hex(reg.ReadString(name)); break;
      case RegDataType::Integer: out += std::to_string(reg.ReadInteger(name)); break;
      case RegDataType::Binary: {
        const std::vector<uint8_t> b = reg.ReadBinary(name);
        Check(static_cast<int>(b.size()) == size, "binary data of another size");
        out += Hex(std::string(b.begin(), b.end()));
        break;
      }
      default: break;
    }
    out += "\n";
  }
  const std::vector<std::string> subkeys = reg.GetKeyNames();
  for (const std::string& sub : subkeys) Dump(reg, path + (path == "\\" ? "" : "\\") + sub, depth + 1, keys, out);
}

std::string DumpAll() {
  Registry reg(ov::platform::KEY_READ);
  std::string out;
  int keys = 0;
  Dump(reg, "\\", 0, keys, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::WriteScratchFile("HKEY_CURRENT_USER.reg", data, size);
  MarkChanged();
  try {
    DumpAll();
  } catch (const RegistryError&) {
    return 0;  // a malformed file is refused as a whole
  }
  std::string before, after;
  try {
    {
      Registry reg;
      Check(reg.OpenKey("\\Fuzz Round Trip", true), "cannot add a key");
      reg.WriteInteger("Count", 1);
      reg.CloseKey();
    }
    before = DumpAll();
    MarkChanged();
    after = DumpAll();
  } catch (const RegistryError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    ov::fuzz::Fail("the saved registry file is not read back");
  }
  Check(before == after, "the saved registry file reads back as another tree");
  return 0;
}
