// Display texts of fax results and modem states.
//
// The result texts are stored with every sent and received fax row, printed
// on confirmation pages, shown in the progress windows and mailed to
// clients, so they are exact. 0 is success; -8079 to -8059 are results of the
// fax engine, -6081 to -6005 results of the server itself. A code has one
// text, except -8068, whose text depends on the direction of the fax. The
// table is the server's own: this library does not use the fax engine.
#pragma once

#include <string>

namespace ov::foundation {

// The text of a result code; received is True for a fax the server
// received. An unlisted code gives "Error code unknown <code>".
std::string FaxResultText(int code, bool received);
// The display text of a modem state 0 to 16; empty for any other state.
std::string ModemStateText(int state);

}  // namespace ov::foundation
