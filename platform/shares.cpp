/*
 * Builds `net usershare` command lines, runs them under a time limit and turns the text that comes
 * back into structs, or a failure into one line of text. Listing, adding and deleting take their
 * arguments through Command, and count as done only when the process started, finished in time and
 * exited with 0. Adding and deleting check their input before a process is started. The tool words
 * are the only state that calls share, and a mutex guards them.
 */
#include "platform/shares.h"

#include <chrono>
#include <mutex>

#include "platform/process.h"
#include "platform/text_lines.h"

namespace ov::platform {

namespace {

std::mutex toolMutex;
// A function-local static is built on first use, so it is ready even for a call made during static
// initialisation. Callers hold toolMutex for as long as they use the reference.
std::vector<std::string>& Tool() {
  static std::vector<std::string> tool{"net"};
  return tool;
}

// With the default tool, Command({"info"}) gives net, usershare, info. The tool words are copied
// under the lock, which is free again before the process runs, so a slow `net` does not block
// SetShareTool.
std::vector<std::string> Command(std::initializer_list<std::string> args) {
  std::vector<std::string> argv;
  {
    std::lock_guard lock(toolMutex);
    argv = Tool();
  }
  argv.emplace_back("usershare");
  argv.insert(argv.end(), args);
  return argv;
}

constexpr std::chrono::seconds kToolTimeout{20};

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Why `net` failed, in its own words when it gave any.
std::string Failure(const RunResult& run, const std::string& what) {
  if (!run.started) return "cannot start " + what;
  if (run.timedOut) return what + " did not finish";
  // One line: net spreads some reasons over two.
  std::string message;
  // Standard output serves only when the error stream is empty. Blank lines vanish and the rest
  // are joined, so "a\n\n b\n" becomes "a b".
  for (const std::string_view each : SplitText(run.errors.empty() ? run.output : run.errors, '\n')) {
    const std::string_view line = TrimBlanks(each);
    if (line.empty()) continue;
    if (!message.empty()) message += ' ';
    message += line;
  }
  if (message.empty()) message = what + " failed with exit code " + std::to_string(run.exitCode);
  return message;
}

// The cast matters where char is signed: a UTF-8 byte would be negative there and count as a
// control character. Bytes from 0x80 up pass.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// An argument `net` takes as text, never as one of its options.
bool IsPlainArgument(std::string_view text) {
  // Empty text passes, which lets a share have no comment; where empty is not allowed, the caller
  // tests for it.
  return (text.empty() || text.front() != '-') && !HasControlCharacter(text);
}

}  // namespace

void SetShareTool(std::vector<std::string> command) {
  std::lock_guard lock(toolMutex);
  Tool() = std::move(command);
}

bool IsValidShareName(std::string_view name) {
  if (name.empty() || name.size() > 80 || name.front() == '-') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
    // The space is not in this set, so a name such as "My Share" passes.
    if (std::string_view("%<>*?|/\\+=;:\",").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::vector<UserShare> ParseUserShareInfo(std::string_view text) {
  std::vector<UserShare> shares;
  for (const std::string_view piece : SplitText(text, '\n')) {
    const std::string_view line = TrimBlanks(piece);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // "[data]" has 6 characters, and substr(1, 4) leaves "data". The other fields stay empty
      // until their lines follow.
      shares.push_back(UserShare{std::string(line.substr(1, line.size() - 2)), {}, {}, {}});
      continue;
    }
    // The first "=" splits the line, so a value may hold more of them: "comment=a=b" gives "a=b".
    // A key before any "[name]" line has no share to go to and is dropped.
    const size_t eq = line.find('=');
    if (shares.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = TrimBlanks(line.substr(0, eq));
    const std::string value(TrimBlanks(line.substr(eq + 1)));
    if (key == "path") shares.back().Path = value;
    else if (key == "comment") shares.back().Comment = value;
    else if (key == "usershare_acl") shares.back().Acl = value;
  }
  return shares;
}

std::vector<ShareAce> ParseShareAcl(std::string_view acl) {
  std::vector<ShareAce> entries;
  for (const std::string_view piece : SplitText(acl, ',')) {
    const std::string_view item = TrimBlanks(piece);
    const size_t colon = item.rfind(':');
    // Exactly one character must follow the last colon: "S-1-1-0:F" has 9 characters and its colon
    // at 7, and 7 + 2 is 9. A trailing comma adds no entry, as an empty piece has no colon.
    if (colon == std::string_view::npos || colon == 0 || colon + 2 != item.size()) continue;
    char right = item[colon + 1];
    // Rights are stored as capitals, the only form AddUserShare accepts.
    if (right >= 'a' && right <= 'z') right = static_cast<char>(right - 'a' + 'A');
    if (right != 'F' && right != 'R' && right != 'D') continue;
    entries.push_back(ShareAce{std::string(item.substr(0, colon)), right});
  }
  return entries;
}

bool ListUserShares(std::vector<UserShare>& shares, std::string* error) {
  const RunResult run = RunProcessCollectingErrors(Command({"info"}), kToolTimeout);
  // On failure `shares` keeps what the caller had in it.
  if (!run.started || run.timedOut || run.exitCode != 0) {
    SetError(error, Failure(run, "net usershare info"));
    return false;
  }
  shares = ParseUserShareInfo(run.output);
  return true;
}

bool AddUserShare(const std::string& name, const std::string& path, const std::string& comment,
                  const std::vector<ShareAce>& access, bool guestOk, std::string* error) {
  if (!IsValidShareName(name)) {
    SetError(error, "invalid share name \"" + name + "\"");
    return false;
  }
  if (path.empty() || !IsPlainArgument(path)) {
    SetError(error, "invalid share path \"" + path + "\"");
    return false;
  }
  if (!IsPlainArgument(comment)) {
    SetError(error, "invalid share comment");
    return false;
  }
  std::string acl;
  for (const ShareAce& ace : access) {
    // The comma and the colon separate entries and rights in the text built here, so an account
    // holding either would change the meaning of the list.
    const bool plainAccount = !ace.Account.empty() && IsPlainArgument(ace.Account) &&
                              ace.Account.find_first_of(",:") == std::string::npos;
    if (!plainAccount || (ace.Access != 'F' && ace.Access != 'R' && ace.Access != 'D')) {
      SetError(error, "invalid share access entry \"" + ace.Account + ":" + std::string(1, ace.Access) + "\"");
      return false;
    }
    if (!acl.empty()) acl += ',';
    // net takes "d" but not "D"; the small letters all pass.
    acl += ace.Account + ':' + static_cast<char>(ace.Access - 'A' + 'a');
  }
  // Full access for S-1-1-0 and read for S-1-5-32-544 give "S-1-1-0:f,S-1-5-32-544:r" here. The
  // text is empty only when `access` had no entries.
  if (acl.empty()) {
    SetError(error, "empty share access list");
    return false;
  }
  // `net` tells these arguments apart by position, so an empty comment is still passed to hold its
  // place.
  const RunResult run = RunProcessCollectingErrors(
      Command({"add", name, path, comment, acl, guestOk ? "guest_ok=y" : "guest_ok=n"}), kToolTimeout);
  if (!run.started || run.timedOut || run.exitCode != 0) {
    SetError(error, Failure(run, "net usershare add"));
    return false;
  }
  return true;
}

bool DeleteUserShare(const std::string& name) {
  // This also keeps a name with a leading "-" from reaching `net` as an option.
  if (!IsValidShareName(name)) return false;
  const RunResult run = RunProcess(Command({"delete", name}), kToolTimeout);
  return run.started && !run.timedOut && run.exitCode == 0;
}

}  // namespace ov::platform
