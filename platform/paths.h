// Special folders of the user and of the program, the Linux way.
//
// Local application data is $XDG_DATA_HOME (default ~/.local/share); the
// temporary folder is $TMPDIR (default /tmp); the program's drive, under which
// the default data folder lies, is $OV_ROOT (default $HOME). Results carry no
// trailing separator; a missing environment gives the documented default.
#pragma once

#include <string>

namespace ov::platform {

inline constexpr char kPathDelim = '/';

std::string HomeDir();
std::string LocalAppDataDir();
std::string TempDir();
std::string ProgramRootDir();
// The default data folder, $OV_ROOT/faxserver3/Data; the fax server and the
// data share tool both use it.
std::string DefaultDataPath();
// The running program file (/proc/self/exe), empty when unknown.
std::string ExecutablePath();
// Creates a new folder of mode 0700 under TempDir() whose name starts with
// `prefix`, and returns its path; raises std::system_error on failure.
std::string MakePrivateTempDir(const std::string& prefix);
// Creates a new empty file `folder`/`prefix`XXXXXX`suffix`, the six X made
// so that no file of that name existed (created exclusively, mode 0600), and
// returns its path; raises std::system_error on failure.
std::string MakeUniqueFile(const std::string& folder, const std::string& prefix, const std::string& suffix);
// Such a file alone in a new private folder (MakePrivateTempDir(prefix)); the
// caller removes both. On failure nothing is left behind.
std::string MakePrivateTempFile(const std::string& prefix, const std::string& suffix);

}  // namespace ov::platform
