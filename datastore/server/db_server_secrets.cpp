/*
 * Creates the database server's missing secrets and hands them over as files that only the owner
 * may read. EnsureDBServerSecrets has to come before WriteDBServerSecretFiles, which throws on an
 * empty secret. Failures leave as exceptions.
 */
#include "datastore/server/db_server_secrets.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "datastore/access/db_server_login.h"

namespace ov::datastore {

namespace {

std::string RandomSecret() {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("the random source cannot be had");
  unsigned char random[24];
  randombytes_buf(random, sizeof random);
  // 24 random bytes give 48 hex digits, plus the terminating zero.
  char hex[2 * sizeof random + 1];
  sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  sodium_memzero(random, sizeof random);
  std::string text(hex);
  sodium_memzero(hex, sizeof hex);
  return text;
}

// `installationValue` null: the secret has no installation setting.
void EnsureOne(const char* installationValue, const char* storedValue) {
  if (installationValue != nullptr && InstallationSetsDBServerSecret(installationValue)) return;
  // A stored secret is kept, so later calls do not change it.
  if (!StoredDBServerSecret(storedValue).empty()) return;
  StoreDBServerSecret(storedValue, RandomSecret());
}

// Writes beside the target and renames, so a reader finds either the old file or the complete new
// one.
void WriteSecretFile(const std::string& path, const std::string& secret) {
  if (secret.empty()) throw std::runtime_error("a database server secret is missing");
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  const std::string text = secret + "\n";
  // The umask can take bits from the mode given to open; this sets exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // A short write continues where it stopped: 20 of 49 bytes leave 29.
    if (ok) done += static_cast<size_t>(n);
  }
  // Contents reach the disk before the rename exposes them.
  ok = ok && ::fsync(fd) == 0;
  // Saved because close may change errno.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = ok ? errno : saved;
    ::unlink(temp.c_str());
    throw std::system_error(code, std::generic_category(), "cannot write " + path);
  }
}

}  // namespace

void EnsureDBServerSecrets() {
  EnsureOne(kDBServerAdminPasswordValue, kStoredAdminPasswordValue);
  EnsureOne(kDBServerEncryptionPasswordValue, kStoredEncryptionPasswordValue);
  EnsureOne(kDBServerPasswordPrefixValue, kStoredServerPasswordValue);
  EnsureOne(nullptr, kStoredConfigPasswordValue);
}

std::string DBServerConfigPassword() { return StoredDBServerSecret(kStoredConfigPasswordValue); }

void WriteDBServerSecretFiles(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot make " + folder);
  ::chmod(folder.c_str(), 0700);
  WriteSecretFile(folder + "/encryption.secret", DBServerEncryptionPassword(""));
  WriteSecretFile(folder + "/config.secret", DBServerConfigPassword());
  WriteSecretFile(folder + "/admin.secret", DBServerAdminPassword());
}

}  // namespace ov::datastore
