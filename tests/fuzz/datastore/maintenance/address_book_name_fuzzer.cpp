// Fuzz target of the address book name rule: any bytes as a typed name (or
// one the database server lists). A name that passes becomes exactly one
// folder directly below the books' folder, a server database name and an
// SQL-free identifier part: no separator, no quote, no control character,
// no "." or ".." step, at most 63 characters.
#include <cstdint>
#include <filesystem>
#include <string>

#include "datastore/maintenance/shared_address_book.h"
#include "tests/fuzz/fuzz_support.h"

using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (!ov::datastore::TSharedClientAddressBookClass::IsAddressBookName(name)) return 0;
  Check(!name.empty() && name.size() <= 63, "length");
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    Check(u >= 0x20 && u < 0x7F, "control or non-ASCII character");
    Check(c != '/' && c != '\\' && c != '"' && c != '\'' && c != ':' && c != '*' && c != '?', "special character");
  }
  const std::filesystem::path base = "/data/SHARED ADDRESS BOOKS";
  const std::filesystem::path folder = (base / name).lexically_normal();
  Check(folder.parent_path() == base, "the folder leaves the books' folder");
  Check(folder.filename() == name, "the folder is not the name");
  return 0;
}
