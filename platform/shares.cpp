#include "platform/shares.h"

#include <chrono>
#include <mutex>

#include "platform/process.h"

namespace ov::platform {

namespace {

std::mutex toolMutex;
std::vector<std::string>& Tool() {
  static std::vector<std::string> tool{"net"};
  return tool;
}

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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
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
    if (std::string_view("%<>*?|/\\+=;:\",").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::vector<UserShare> ParseUserShareInfo(std::string_view text) {
  std::vector<UserShare> shares;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      shares.push_back(UserShare{std::string(line.substr(1, line.size() - 2)), {}, {}, {}});
      continue;
    }
    const size_t eq = line.find('=');
    if (shares.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string value(Trim(line.substr(eq + 1)));
    if (key == "path") shares.back().Path = value;
    else if (key == "comment") shares.back().Comment = value;
    else if (key == "usershare_acl") shares.back().Acl = value;
  }
  return shares;
}

std::vector<ShareAce> ParseShareAcl(std::string_view acl) {
  std::vector<ShareAce> entries;
  while (!acl.empty()) {
    const size_t comma = acl.find(',');
    const std::string_view item = Trim(acl.substr(0, comma));
    acl = comma == std::string_view::npos ? std::string_view() : acl.substr(comma + 1);
    const size_t colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 2 != item.size()) continue;
    char right = item[colon + 1];
    if (right >= 'a' && right <= 'z') right = static_cast<char>(right - 'a' + 'A');
    if (right != 'F' && right != 'R' && right != 'D') continue;
    entries.push_back(ShareAce{std::string(item.substr(0, colon)), right});
  }
  return entries;
}

bool ListUserShares(std::vector<UserShare>& shares) {
  const RunResult run = RunProcess(Command({"info"}), kToolTimeout);
  if (!run.started || run.timedOut || run.exitCode != 0) return false;
  shares = ParseUserShareInfo(run.output);
  return true;
}

bool DeleteUserShare(const std::string& name) {
  if (!IsValidShareName(name)) return false;
  const RunResult run = RunProcess(Command({"delete", name}), kToolTimeout);
  return run.started && !run.timedOut && run.exitCode == 0;
}

}  // namespace ov::platform
