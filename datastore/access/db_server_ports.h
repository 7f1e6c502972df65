// The two TCP ports of the database server (General "Main Port" and "Admin
// Port") and the log-on start of the database server program.
//
// Any thread may call these; each call opens its own registry object.
#pragma once

#include <cstdint>
#include <string>

namespace ov::datastore {

inline constexpr int32_t kDefaultDBServerMainPort = 12005;
inline constexpr int32_t kDefaultDBServerAdminPort = 12006;

// Read through the key opened for writing (made when missing): a missing
// value is written back with its default. A key that cannot be opened gives
// the default and writes nothing.
int32_t GetDBServerMainPort();
int32_t GetDBServerAdminPort();
void SetDBServerMainPort(int32_t port);
void SetDBServerAdminPort(int32_t port);

// The log-on start entry of the database server program: a desktop entry
// of its own, "orvane-fax-database-server.desktop", in the autostart
// folder, named "Orvane Fax Database Server", that runs `program` with
// `arguments` (no shell). The folder is not made: nothing is written when
// it is missing or cannot be written, nor for a program name holding a
// line break. True when the entry was written.
bool SetDBServerAutoStart(const std::string& program, const std::string& arguments = {});
std::string DBServerAutoStartFile();

}  // namespace ov::datastore
