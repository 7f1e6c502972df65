// The database server program: its options (from the command line and a
// key = value file), its secret files, its log ring and its run from start
// to SIGTERM.
//
// Exit codes: 0 after an orderly stop (or --make-secrets), 1 when the state
// folder is held by another server or the server cannot start, 2 for a
// wrong option, key, value or secret file.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"

namespace ov::ovdbsrvr {

struct ProgramOptions {
  uint16_t MainPort = 12005;
  uint16_t AdminPort = 12006;
  std::string MainAddress = "127.0.0.1";
  std::string AdminAddress = "127.0.0.1";
  std::string StateDir;  // empty: the current folder
  // The only folder whose files a client may name for backups, restores,
  // imports and exports; relative to the state folder.
  std::string ExchangeDir = "exchange";
  bool EncryptedOnly = false;
  uint32_t MaxMessageSize = 64u << 20;
  std::string EncryptionPasswordFile;
  std::string ConfigPasswordFile;
  std::string AdminPasswordFile;
  bool AllowBuiltInPasswords = false;
  std::string ReadyFile;
  std::string MakeSecretsDir;  // set: write three secrets there and end
  // The table file extensions (only the twelve extension fields are used),
  // so that the server opens the tables of a folder its owner made with
  // its own names.
  dbengine::TOVDBEngineSettings TableFiles;
};

// The option names of the table file extensions ("table-data-extension",
// ...), each with its field.
struct ExtensionOption {
  const char* Name;
  std::string dbengine::TOVDBEngineSettings::*Field;
};
extern const ExtensionOption kExtensionOptions[12];

// One option or key by its name (without "--"). False with Error for an
// unknown name or a bad value.
bool ApplyOption(ProgramOptions& options, std::string_view name, std::string_view value, bool hasValue,
                 std::string& error);
// Lines "key = value", blank lines and "#" comments.
bool ParseOptionsText(std::string_view text, ProgramOptions& options, std::string& error);
// The file given with --config first, then the command line over it.
bool ParseCommandLine(int argc, char** argv, ProgramOptions& options, std::string& error);

// The secret of a file that is a regular file of this user with mode 0600;
// one trailing line break is not part of it.
bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error);
// Writes encryption.secret, config.secret and admin.secret (random, mode
// 0600) into the folder (made 0700 when missing); existing ones stay and
// fail the call.
bool MakeSecrets(const std::string& folder, std::string& error);

// The server log as the administrators read it: the newest Capacity
// records, numbered from 1 for the oldest kept.
class LogRing {
 public:
  explicit LogRing(size_t capacity = 10000) : capacity_(capacity) {}
  void Add(const dbengine::TOVDBServerLogRecord& record);
  int32_t Count() const;
  // A zero record for a number out of range.
  dbengine::TOVDBServerLogRecord Record(int32_t number) const;
  // One line of text for stderr.
  static std::string Line(const dbengine::TOVDBServerLogRecord& record);

 private:
  mutable std::mutex mutex_;
  size_t capacity_;
  std::deque<dbengine::TOVDBServerLogRecord> records_;
};

int RunProgram(int argc, char** argv);

}  // namespace ov::ovdbsrvr
