/*
 * Composes a mail with GMime and sends it over SMTP with libcurl. A new mailer starts the
 * libraries and loads its settings from the registry; the caller adds recipients, subject, body
 * and attachments, then calls SendMail. That checks addresses and login rules, resolves the
 * server, builds the whole message in memory, logs in to a POP server first if so configured, and
 * uploads. Failures while sending end up in ErrorText with Sent false, not as exceptions. Stored
 * text is Windows-1252 and becomes UTF-8 on its way into the message. The crash mailer wraps all
 * this for one mail to an administrator.
 */
#include "jobs/mail/smtp_mailer.h"

#include <curl/curl.h>
#include <gmime/gmime.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "foundation/settings/pass_man.h"
#include "foundation/settings/settings_reader.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace ov::jobs {

namespace {

std::string Key(std::string_view section) { return std::string(foundation::RegistryRoot) + "\\" + std::string(section); }

std::string Utf8(std::string_view cp1252) { return platform::Cp1252ToUtf8(cp1252); }

// Replaces the first "%s" only and inserts the argument as it is, so a percent sign inside it has
// no effect. A pattern without "%s" comes back unchanged.
std::string Format1(const char* pattern, std::string_view arg) {
  std::string out(pattern);
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The case of the extension does not matter: "SCAN.TIF" gives image/tiff. BuildMessage splits the
// result at its slash, so a new entry needs both halves.
const char* MediaType(const std::string& name) {
  std::string ext;
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) ext = platform::LowerCp1252(std::string_view(name).substr(dot + 1));
  if (ext == "pdf") return "application/pdf";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string ReadWholeFile(const std::string& name) {
  std::ifstream in(Utf8(name), std::ios::binary);
  // The exception ends the whole mail through SendMail's catch, so a mail is not sent with an
  // attachment silently left out.
  if (!in) throw std::runtime_error("Cannot read the attachment " + name + ": " + std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read the attachment " + name);
  return data;
}

// Owns one GObject reference.
template <typename T>
struct GRef {
  // May be null, as for a mail without attachments. Copying is disabled because two owners would
  // release the same reference twice.
  T* p;
  explicit GRef(T* ptr) : p(ptr) {}
  ~GRef() {
    if (p) g_object_unref(p);
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
};

void AddMailbox(InternetAddressList* list, std::string_view name, std::string_view address) {
  // Control characters go first, so a line break in a name cannot end the header line early.
  const std::string n = Utf8(StripControlChars(name));
  // A null name produces a plain address without a display name.
  InternetAddress* a = internet_address_mailbox_new(n.empty() ? nullptr : n.c_str(), std::string(address).c_str());
  internet_address_list_add(list, a);
  // The list holds its own reference, so the one from creation is given up here.
  g_object_unref(a);
}

// The exchange with the server: its last reply line that reports a failure.
struct Exchange {
  std::string lastFailure;
  // The start of a line whose end has not arrived yet, kept between callbacks.
  std::string pending;
};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Only the server's replies matter here; libcurl also passes its own remarks and the data sent.
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* ex = static_cast<Exchange*>(user);
  // The data has no terminating zero and may stop in the middle of a line, so it is appended by
  // length and cut at line ends.
  ex->pending.append(data, size);
  size_t eol;
  while ((eol = ex->pending.find('\n')) != std::string::npos) {
    std::string line = ex->pending.substr(0, eol);
    ex->pending.erase(0, eol + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // An SMTP failure is a three-digit code starting with 4 or 5: "550 No such user" is kept, "250
    // OK" is not. "-ERR" is the POP3 counterpart. A later failure replaces an earlier one.
    const bool smtpFailure = line.size() >= 3 && (line[0] == '4' || line[0] == '5') && std::isdigit(static_cast<unsigned char>(line[1])) &&
                             std::isdigit(static_cast<unsigned char>(line[2]));
    if (smtpFailure || line.rfind("-ERR", 0) == 0) ex->lastFailure = StripControlChars(line);
  }
  return 0;
}

struct Upload {
  // Borrowed, like the progress callback below; both must outlive the transfer.
  const std::string* data;
  size_t at = 0;
  // Starts at -1 so that a first report of 0 bytes still counts as a change.
  int64_t reported = -1;
  const TSmtpMailer::TProgress* progress;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  // Hands out at most what is left. A 40000-byte message read through a 16384-byte buffer goes out
  // as 16384, 16384 and 7232 bytes; after that the result is 0, which libcurl takes as the end of
  // the data.
  const size_t n = std::min(size * count, up->data->size() - up->at);
  std::memcpy(buffer, up->data->data() + up->at, n);
  up->at += n;
  return n;
}

int OnTransfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* up = static_cast<Upload*>(user);
  // libcurl counts the wire's bytes, which dot-stuffing makes a few more
  // than the message's.
  const auto size = static_cast<curl_off_t>(up->data->size());
  // Without this limit a 1000-byte message that takes 1020 bytes on the wire would be reported as
  // 102 percent.
  const curl_off_t bytes = std::min(ulnow, size);
  // libcurl calls this often, also when nothing has moved, so unchanged counts are not passed on.
  // The size check guards the division.
  if (*up->progress && bytes != up->reported && size > 0) {
    up->reported = bytes;
    (*up->progress)(static_cast<int>(bytes * 100 / size), bytes);
  }
  // Any other value would make libcurl abort the transfer.
  return 0;
}

// One libcurl handle with the settings every mail session shares.
struct Session {
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  Exchange exchange;
  ~Session() {
    if (curl) curl_easy_cleanup(curl);
  }
  Session(const TSmtpSettings& s, const std::string& url, bool startTls, const std::string& user,
          const std::string& password) {
    if (!curl) throw std::runtime_error("Cannot start a mail session");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The handle keeps pointers to this buffer and to the exchange below, so a session must stay
    // where it was built; that is why it cannot be copied.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s.Timeout));
    // Limits the wait for a server reply, not the whole transfer, so a large attachment on a slow
    // line is not cut off by it.
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(s.Timeout));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Replaces libcurl's default certificate file. libcurl copies string options, so the temporary
    // may go at once.
    if (!s.TlsCaFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, Utf8(s.TlsCaFile).c_str());
    // With this level the session fails when the server offers no STARTTLS; it does not carry on
    // unencrypted.
    if (startTls) curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Leaving both empty is how SendMail asks for a session without a login.
    if (!user.empty() || !password.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &exchange);
    // The debug callback is called only in verbose mode, so Failure would lose the server's own
    // words without this.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The server's own refusal when there was one, otherwise libcurl's text.
  std::string Failure(CURLcode rc) const {
    if (!exchange.lastFailure.empty()) return exchange.lastFailure;
    return error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  }
};

// The implicit scheme needs both UseSSL and Implicit; with UseSSL alone the plain scheme is used
// and the session is upgraded by STARTTLS. A host with a colon is an IPv6 literal and gets
// brackets, so its colons are not mistaken for the port's.
std::string Url(const char* plain, const char* implicit, const TSmtpSettings& s, const std::string& host, int port) {
  const bool bracket = host.find(':') != std::string::npos;
  return std::string(s.UseSSL && s.Implicit ? implicit : plain) + (bracket ? "[" + host + "]" : host) + ":" +
         std::to_string(port) + "/";
}

// getaddrinfo's text for a name that does not resolve; empty when it does.
std::string ResolveFailure(const std::string& host) {
  if (host.empty()) return "No mail server is set";
  addrinfo hints{};
  // Asks for one socket type, since otherwise each address would be listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == 0) {
    // The addresses are not used; the lookup only tells whether the name resolves, with a clearer
    // text than the transfer would give.
    freeaddrinfo(res);
    return {};
  }
  return std::string("Cannot resolve ") + host + ": " + gai_strerror(rc);
}

}  // namespace

void InitMailLibraries() {
  static std::once_flag once;
  // Runs once per process. A thread that arrives while another is still initialising waits until
  // that is done, so no mailer works with half-started libraries.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_mime_init();
  });
}

// Tabs and line breaks are dropped without a replacement: "a", CR, LF, "b" becomes "ab".
std::string StripControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The five bytes Windows-1252 leaves undefined become C1 controls.
    if (c < 0x20 || c == 0x7F || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) continue;
    out += ch;
  }
  return out;
}

// Checks the form only: one "@" with something on both sides, so "a@b" passes while "@b", "a@" and
// "a@b@c" do not. Spaces, commas, quotes and angle brackets are refused because SendMail puts the
// address between angle brackets in its SMTP commands.
bool ValidMailAddress(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  const size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  for (const char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || ch == '<' || ch == '>' || ch == ',' || ch == '"' || ch == '\'') return false;
  }
  return true;
}

// ---- TSmtpMailer -------------------------------------------------------------------------------

TSmtpMailer::TSmtpMailer() {
  InitMailLibraries();
  LoadSettings();
}

TSmtpMailer::~TSmtpMailer() = default;

void TSmtpMailer::LoadSettings() {
  {
    // The certificate file comes from the machine-wide installation key and is read first, so it
    // is set even when the return below leaves the rest at their defaults.
    platform::Registry inst(platform::KEY_READ);
    inst.SetRootKey(platform::HKEY_LOCAL_MACHINE);
    if (inst.OpenKeyReadOnly(foundation::InstallationKey) &&
        inst.GetDataType(kTlsCaFileValue) == platform::RegDataType::String)
      Settings.TlsCaFile = inst.ReadString(kTlsCaFileValue);
  }
  platform::Registry reg(platform::KEY_READ);
  if (!reg.OpenKeyReadOnly(Key("Email"))) return;
  foundation::TSettingsReader r(reg, "Email", "TSmtpMailer.Create");
  const foundation::TPassMan passMan;
  Settings.SmtpServer = r.Text("Smtp Server");
  Settings.SmtpPort = r.Int("Smtp Port");
  const int32_t method = r.Int("Smtp Authentication Method");
  // The stored number is checked before the cast; anything outside the known range means no login.
  Settings.AuthMethod = method >= foundation::staNone && method <= foundation::staPop ? static_cast<TSmtpAuthType>(method)
                                                                                      : foundation::staNone;
  Settings.FromEmail = r.Text("From Email");
  Settings.SmtpUser = r.Text("Smtp User");
  Settings.SmtpPassword = passMan.DecryptPassword(r.Text("Smtp Password"));
  Settings.Timeout = r.Int("Timeout");
  Settings.UseSSL = r.Bool("Use SSL");
  Settings.Implicit = r.Bool("Implicit");
  Settings.PopServer = r.Text("Pop Server");
  Settings.PopUser = r.Text("Pop User");
  Settings.PopPassword = passMan.DecryptPassword(r.Text("Pop Password"));
  Settings.PopPort = r.Int("Pop Port");
  Settings.AllowPlainTextLogin = r.Bool("Allow Plain Text Login");
}

void TSmtpMailer::SetSubject(std::string_view subject) {
  if (subject != subject_) subject_ = std::string(subject);
}

void TSmtpMailer::AddRecipient(std::string_view name, std::string_view address) {
  Recipients.push_back({name.empty() ? std::string(kNameUnknown) : std::string(name), std::string(address)});
}

// Returns the complete message, headers included, with CRLF line ends. Throws when an attachment
// cannot be read.
std::string TSmtpMailer::BuildMessage() const {
  GRef<GMimeMessage> msg(g_mime_message_new(TRUE));
  AddMailbox(g_mime_message_get_from(msg.p), {}, Settings.FromEmail);
  AddMailbox(g_mime_message_get_reply_to(msg.p), {}, Settings.FromEmail);
  // Order counts: the first recipient added becomes To and the others Cc, so all of them see each
  // other's addresses.
  for (size_t i = 0; i < Recipients.size(); ++i)
    AddMailbox(g_mime_message_get_addresses(msg.p, i == 0 ? GMIME_ADDRESS_TYPE_TO : GMIME_ADDRESS_TYPE_CC),
               Recipients[i].Name, Recipients[i].Address);
  g_mime_message_set_subject(msg.p, Utf8(StripControlChars(subject_)).c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(msg.p, now);
  g_date_time_unref(now);
  const size_t at = Settings.FromEmail.find('@');
  // The part after "@" of the sender becomes the id's domain: "fax@host" gives "host".
  char* id = g_mime_utils_generate_message_id(at == std::string::npos ? "localhost" : Settings.FromEmail.c_str() + at + 1);
  g_mime_message_set_message_id(msg.p, id);
  g_free(id);

  GRef<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
  const std::string body = Utf8(Body);
  g_mime_text_part_set_text(text.p, body.c_str());
  // Must follow set_text, which picks a character set of its own.
  g_mime_text_part_set_charset(text.p, "utf-8");
  // Looks at the text already set and chooses an encoding that keeps to 7 bits, so a body with
  // accented letters survives servers that pass only ASCII.
  g_mime_part_set_content_encoding(GMIME_PART(text.p),
                                   g_mime_part_get_best_content_encoding(GMIME_PART(text.p), GMIME_ENCODING_CONSTRAINT_7BIT));

  GRef<GMimeMultipart> mixed(Attachments.empty() ? nullptr : g_mime_multipart_new_with_subtype("mixed"));
  if (mixed.p) {
    // The text goes in first so that mail programs show it ahead of the attachments. The container
    // takes its own reference, and GRef releases ours.
    g_mime_multipart_add(mixed.p, GMIME_OBJECT(text.p));
    for (const std::string& file : Attachments) {
      const std::string data = ReadWholeFile(file);
      const std::string base = BaseName(file);
      std::string type(MediaType(base));
      const size_t slash = type.find('/');
      GRef<GMimePart> part(g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str()));
      // The stream copies the bytes, so data may end with this turn of the loop.
      GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
      // The default encoding marks the content as raw bytes; the Base64 chosen below is applied
      // when the message is written out.
      GRef<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.p, GMIME_CONTENT_ENCODING_DEFAULT));
      g_mime_part_set_content(part.p, wrapper.p);
      g_mime_part_set_filename(part.p, Utf8(StripControlChars(base)).c_str());
      g_mime_part_set_content_encoding(part.p, GMIME_CONTENT_ENCODING_BASE64);
      g_mime_multipart_add(mixed.p, GMIME_OBJECT(part.p));
    }
    g_mime_message_set_mime_part(msg.p, GMIME_OBJECT(mixed.p));
  } else {
    g_mime_message_set_mime_part(msg.p, GMIME_OBJECT(text.p));
  }

  GMimeFormatOptions* options = g_mime_format_options_new();
  // SMTP requires CRLF, and libcurl sends the message's line ends as they are.
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GRef<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(msg.p), options, out.p);
  g_mime_format_options_free(options);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.p));
  // The byte array belongs to the stream, so it is copied before the stream is released.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

void TSmtpMailer::SendMail() {
  // Clears the previous outcome, so a mailer used again does not report an old result.
  Sent = false;
  ErrorText.clear();
  try {
    const TSmtpSettings& s = Settings;
    for (const std::string* address : {&s.FromEmail}) {
      if (!ValidMailAddress(*address)) {
        ErrorText = Format1(kInvalidAddressText, StripControlChars(*address));
        return;
      }
    }
    for (const TSmtpMailRecord& r : Recipients) {
      if (!ValidMailAddress(r.Address)) {
        ErrorText = Format1(kInvalidAddressText, StripControlChars(r.Address));
        return;
      }
    }
    // Applies to the POP login as well: either password would cross the network readable without
    // TLS, so the user has to allow that explicitly.
    if (s.AuthMethod != foundation::staNone && !s.UseSSL && !s.AllowPlainTextLogin) {
      ErrorText = kPlainPasswordText;
      return;
    }
    // Tries the lookup up to three times, without a pause, so that one lost DNS answer does not
    // fail the mail.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ErrorText = ResolveFailure(s.SmtpServer);
      if (ErrorText.empty()) break;
    }
    if (!ErrorText.empty()) return;

    // Built before any connection is made, so an unreadable attachment ends the attempt without
    // troubling a server.
    const std::string message = BuildMessage();

    // Declared outside the block so that the POP session stays open during the SMTP transfer. With
    // this method the server accepts mail from a client that has just logged in to its mailbox.
    std::unique_ptr<Session> pop;
    if (s.AuthMethod == foundation::staPop) {
      pop = std::make_unique<Session>(s, Url("pop3://", "pop3s://", s, s.PopServer, s.PopPort), s.UseSSL && !s.Implicit,
                                      s.PopUser, s.PopPassword);
      // NOOP replaces the mailbox listing libcurl would otherwise request, and NOBODY tells it to
      // expect no data; only the login matters.
      curl_easy_setopt(pop->curl, CURLOPT_CUSTOMREQUEST, "NOOP");
      curl_easy_setopt(pop->curl, CURLOPT_NOBODY, 1L);
      const CURLcode rc = curl_easy_perform(pop->curl);
      if (rc != CURLE_OK) {
        ErrorText = pop->Failure(rc);
        return;
      }
    }

    // With the POP method the SMTP session gets no user or password.
    const bool logon = s.AuthMethod == foundation::staLogon;
    Session smtp(s, Url("smtp://", "smtps://", s, s.SmtpServer, s.SmtpPort), s.UseSSL && !s.Implicit,
                 logon ? s.SmtpUser : std::string(), logon ? s.SmtpPassword : std::string());
    const std::string from = "<" + s.FromEmail + ">";
    curl_easy_setopt(smtp.curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_slist* rcpt = nullptr;
    // Each string is copied into the list, but libcurl only borrows the list itself, so it is
    // freed after the transfer and not before.
    for (const TSmtpMailRecord& r : Recipients) rcpt = curl_slist_append(rcpt, ("<" + r.Address + ">").c_str());
    curl_easy_setopt(smtp.curl, CURLOPT_MAIL_RCPT, rcpt);
    Upload up{&message, 0, -1, &OnProgress};
    curl_easy_setopt(smtp.curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(smtp.curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(smtp.curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(smtp.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    // Progress calls are off by default; OnTransfer would not run without this.
    curl_easy_setopt(smtp.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(smtp.curl, CURLOPT_XFERINFOFUNCTION, OnTransfer);
    curl_easy_setopt(smtp.curl, CURLOPT_XFERINFODATA, &up);
    const CURLcode rc = curl_easy_perform(smtp.curl);
    curl_slist_free_all(rcpt);
    if (rc != CURLE_OK) {
      ErrorText = smtp.Failure(rc);
      return;
    }
    // libcurl by default fails the transfer when a recipient is refused, so this also means that
    // the server accepted each one.
    Sent = true;
    // The POP session ends (QUIT) when `pop` goes.
  } catch (const std::exception& e) {
    Sent = false;
    ErrorText = e.what();
  } catch (...) {
    Sent = false;
    ErrorText = "The mail could not be sent";
  }
}

// ---- TCrashMailer ------------------------------------------------------------------------------

TCrashMailer::TCrashMailer() {
  platform::Registry reg(platform::KEY_READ);
  if (!reg.OpenKeyReadOnly(Key("General"))) return;
  foundation::TSettingsReader r(reg, "General", "TCrashMailer.Create");
  AdminAddress = r.Text("Emergency Email");
}

// Builds a new mailer for each call, so the mail settings are read afresh. It makes one attempt,
// and the outcome goes with the local mailer. An empty administrator address is turned down by
// SendMail's check before anything is sent.
void TCrashMailer::SendOnce(const char* subject) {
  TSmtpMailer mailer;
  mailer.Body = Body;
  mailer.AddRecipient("Administrator", AdminAddress);
  mailer.SetSubject(subject);
  mailer.SendMail();
}

}  // namespace ov::jobs
