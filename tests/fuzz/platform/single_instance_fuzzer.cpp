// Fuzz target of the relay socket's reader: the bytes a connection sent. A
// complete command is a short line of printable ASCII taken from the front
// of the bytes, and the answer never changes when more bytes follow it.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/single_instance.h"
#include "tests/fuzz/fuzz_support.h"

using ov::fuzz::Check;
using ov::platform::ReadRelayCommand;
using ov::platform::RelayRead;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string command;
  const RelayRead read = ReadRelayCommand(bytes, command);
  if (read == RelayRead::Complete) {
    Check(command.size() <= 15, "command longer than 15 characters");
    Check(bytes.substr(0, command.size() + 1) == command + "\n", "command not the first line");
    for (const char c : command) Check(c >= 0x20 && c <= 0x7E, "command byte outside printable ASCII");
  } else {
    Check(command.empty(), "a command without a complete line");
  }
  std::string longer;
  if (read != RelayRead::Incomplete) {
    Check(ReadRelayCommand(std::string(bytes) + "QUIT\n", longer) == read && longer == command,
          "bytes after the answer changed it");
  }
  return 0;
}
