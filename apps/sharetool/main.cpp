// The data share tool: publishes the data folder as the share "OVSERVER3",
// writes its log and ends. It takes no arguments and shows no window; the
// exit status tells a calling script whether the share is valid.
#include "sharetool/share_tool.h"

int main() { return ov::sharetool::RunShareTool(); }
