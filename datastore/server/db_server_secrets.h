// The secrets the fax server shares with its database server program: the
// administrator password, the remote encryption password, the password of
// the fax server's own user and the key of the server's configuration file.
//
// A secret the installation leaves at its default is replaced, the first
// time the server is started, by a random value (libsodium), stored
// enciphered (db_server_login.h). The program gets them in files of mode
// 0600 in a folder of mode 0700. No secret is ever logged. Main thread.
#pragma once

#include <string>

namespace ov::datastore {

// Makes each generated secret that is needed and still missing. Raises
// std::runtime_error when no random source or no store can be had.
void EnsureDBServerSecrets();

// The key of the server's configuration file (generated, never a default).
std::string DBServerConfigPassword();

// "encryption.secret", "config.secret" and "admin.secret" in `folder`
// (made 0700), each written whole under a temporary name and renamed.
// Raises std::system_error when a file cannot be written.
void WriteDBServerSecretFiles(const std::string& folder);

}  // namespace ov::datastore
