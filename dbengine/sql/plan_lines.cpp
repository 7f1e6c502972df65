// Plan lines of a running statement and the callbacks it passes on.
#include <string>

#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

constexpr size_t kPlanColumns = 80;

bool IsBreakChar(char c) { return c == ' ' || c == ',' || c == '-'; }

}  // namespace

// Lines longer than the plan's width break after their last blank, comma
// or hyphen within it, never inside a quoted literal: a literal longer than
// a line stays whole. Line ends already in the text start a new line.
std::string WrapPlanText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / kPlanColumns * 2);
  size_t lineStart = 0;
  size_t breakAt = std::string::npos;
  char quote = 0;
  for (const char c : text) {
    out.push_back(c);
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\r' || c == '\n') {
      lineStart = out.size();
      breakAt = std::string::npos;
      continue;
    }
    if (out.size() - lineStart > kPlanColumns && breakAt != std::string::npos && breakAt > lineStart) {
      out.insert(breakAt, "\r\n");
      lineStart = breakAt + 2;
      breakAt = std::string::npos;
    }
    if (!quote && IsBreakChar(c) && out.size() - lineStart <= kPlanColumns) breakAt = out.size();
  }
  return out;
}

void TOVDBQueryManager::WritePlanLine(std::string_view text) {
  if (!PlanEnabled() || !Statement->PlanLines()) return;
  Statement->PlanLines()->push_back(WrapPlanText(text));
}

void TOVDBQueryManager::ReportQueryProgress(uint16_t percent, bool& abort) const {
  Statement->DoQueryProgress(percent, abort);
}

void TOVDBQueryManager::ForwardProgress(void* owner, uint16_t percent) {
  static_cast<TOVDBQueryManager*>(owner)->Statement->DoProgress(percent);
}

void TOVDBQueryManager::ForwardSteppedProgress(void* owner, const std::string& step, uint16_t percent) {
  static_cast<TOVDBQueryManager*>(owner)->Statement->DoSteppedProgress(step, percent);
}

void TOVDBQueryManager::ForwardDataLost(void* owner, uint8_t cause, const std::string& text, bool& continueIt,
                                        bool& stopAsking) {
  static_cast<TOVDBQueryManager*>(owner)->Statement->DoDataLost(cause, text, continueIt, stopAsking);
}

void TOVDBQueryManager::ForwardLog(void* owner, const std::string& line) {
  static_cast<TOVDBQueryManager*>(owner)->Statement->DoLog(line);
}

}  // namespace ov::dbengine
