// efax command lines for sending and receiving in a chosen class.
#include "tests/support/efax_peer.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "tests/support/fax_tiff.h"

namespace ov::test {
namespace {
// Builds the argument vectors for one efax process, as sender or receiver, and hands them to a
// ChildProcess. Nothing runs until Start(). Progress is read back from the child's log, and
// received pages are found by their file names next to the prefix.
constexpr const char* kEfax = "/usr/bin/efax";
}

// argv is copied into argv_ before it is moved into the child; argv_ must stay declared ahead of
// process_ for that order to hold.
EfaxPeer::EfaxPeer(std::vector<std::string> argv, std::string logFile, std::string prefix)
    : argv_(argv), prefix_(std::move(prefix)),
      process_(std::make_unique<ChildProcess>(std::move(argv), std::move(logFile))) {}

EfaxPeer EfaxPeer::Sender(const std::string& device, const std::vector<std::string>& files,
                          const std::string& logFile, const EfaxOptions& o, const std::string& number) {
  std::vector<std::string> argv{kEfax, "-d", device, "-o", std::string(1, o.modemClass), "-l", o.ident,
                                "-v", o.verbose};
  if (!o.caps.empty()) argv.insert(argv.end(), {"-c", o.caps});
  argv.insert(argv.end(), {"-t", number});
  argv.insert(argv.end(), files.begin(), files.end());
  // The empty prefix marks a sender, for which ReceivedFiles() returns nothing.
  return EfaxPeer(std::move(argv), logFile, {});
}

EfaxPeer EfaxPeer::Receiver(const std::string& device, const std::string& prefix, const std::string& logFile,
                            const EfaxOptions& o) {
  std::vector<std::string> argv{kEfax, "-d", device, "-o", std::string(1, o.modemClass), "-l", o.ident,
                                "-v", o.verbose};
  if (!o.caps.empty()) argv.insert(argv.end(), {"-c", o.caps});
  argv.insert(argv.end(), {"-iS0=1", "-w", "-r", prefix});
  return EfaxPeer(std::move(argv), logFile, prefix);
}

// Polls the log every 20 ms. An efax that exits early is not noticed, so the full bound then
// passes before false comes back.
bool EfaxPeer::WaitForCall(std::chrono::milliseconds bound) const {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (process_->Log().find("waiting for activity") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> EfaxPeer::ReceivedFiles() const {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  if (prefix_.empty()) return out;
  fs::path p(prefix_);
  std::error_code ec;
  // With ec, a folder that can't be opened yields an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    std::string stem = p.filename().string() + ".";
    // For prefix "rx", "rx.001" passes (3 + 3 characters, digits at the end), while "rx.log" in
    // the same folder fails the digit test.
    if (name.rfind(stem, 0) == 0 && name.size() == stem.size() + 3 &&
        name.find_first_not_of("0123456789", stem.size()) == std::string::npos)
      out.push_back(e.path().string());
  }
  // Directory order is unspecified; with three digits each, text order is page order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FaxPage> ReadFaxFiles(const std::vector<std::string>& files) {
  std::vector<FaxPage> pages;
  for (const auto& f : files) {
    auto p = ReadFaxTiff(f);
    pages.insert(pages.end(), p.begin(), p.end());
  }
  return pages;
}

}  // namespace ov::test
