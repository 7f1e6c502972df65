// The server's one e-mail sender: one mailer per mail, its settings read
// from the Email section each time one is made, and the two emergency mails
// to the administrator.
//
// Every address is checked before a byte goes out, control characters never
// reach a header, and a password only travels over TLS unless the operator
// allowed plain text log-ins. Certificates are always verified, against the
// system's store or the installation's "TLS CA File".
//
// Texts are Windows-1252 like everywhere inside the server; the message
// itself is UTF-8. A mailer belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::jobs {

using foundation::TSmtpAuthType;

// HKEY_LOCAL_MACHINE, in the installation's key: the file of the
// certificate authorities trusted for mail servers; empty means the system's.
inline constexpr const char* kTlsCaFileValue = "TLS CA File";

inline constexpr const char* kNameUnknown = "Name unknown";
inline constexpr const char* kInvalidAddressText = "Invalid e-mail address: %s";
inline constexpr const char* kPlainPasswordText = "The mail server password is not sent without TLS";
inline constexpr const char* kTerminatedSubject = "Fax Server Terminated Unexpectedly";
inline constexpr const char* kModemFailedSubject = "Modem Failed to Initialize";

// Starts the mail libraries; call once at program start, before any thread
// that mails. Later calls do nothing.
void InitMailLibraries();

// One address as it may go into an envelope and a header: one "@", at most
// 254 characters, no control characters, blanks, "<", ">", "," or quotes.
bool ValidMailAddress(std::string_view address);

// A header text without its control characters (CR, LF, TAB and the rest).
std::string StripControlChars(std::string_view text);

struct TSmtpMailRecord {
  std::string Name;
  std::string Address;
};

// The Email settings a mailer works with.
struct TSmtpSettings {
  std::string SmtpServer;
  int32_t SmtpPort = 25;
  TSmtpAuthType AuthMethod = foundation::staNone;
  std::string FromEmail;
  std::string SmtpUser;
  std::string SmtpPassword;  // deciphered
  int32_t Timeout = 60;      // seconds
  bool UseSSL = false;
  bool Implicit = false;
  std::string PopServer;
  std::string PopUser;
  std::string PopPassword;  // deciphered
  int32_t PopPort = 110;
  bool AllowPlainTextLogin = false;
  std::string TlsCaFile;
};

class TSmtpMailer {
 public:
  // Percentage of the message sent and the bytes sent so far.
  using TProgress = std::function<void(int percent, int64_t bytes)>;

  TSmtpMailer();
  ~TSmtpMailer();
  TSmtpMailer(const TSmtpMailer&) = delete;
  TSmtpMailer& operator=(const TSmtpMailer&) = delete;

  void SetSubject(std::string_view subject);
  const std::string& Subject() const { return subject_; }
  void AddRecipient(std::string_view name, std::string_view address);
  void ClearRecipients() { Recipients.clear(); }
  void AddAttachment(std::string_view fileName) { Attachments.emplace_back(fileName); }
  void ClearAttachments() { Attachments.clear(); }

  // Sends the mail; raises nothing. The attachments are only read.
  void SendMail();

  // The message as it goes out (CR LF line ends); raises std::runtime_error
  // for an attachment that cannot be read.
  std::string BuildMessage() const;

  std::vector<TSmtpMailRecord> Recipients;
  std::vector<std::string> Attachments;
  std::string Body;
  bool Sent = false;
  std::string ErrorText;
  TProgress OnProgress;
  TSmtpSettings Settings;

 private:
  void LoadSettings();
  std::string subject_;
};

class TCrashMailer {
 public:
  TCrashMailer();
  void SendTerminatedMail() { SendOnce(kTerminatedSubject); }
  void SendModemFailedMail() { SendOnce(kModemFailedSubject); }

  std::string Body;
  std::string AdminAddress;  // General "Emergency Email"

 private:
  void SendOnce(const char* subject);
};

}  // namespace ov::jobs
