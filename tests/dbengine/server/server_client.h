// A raw client of the database server for the tests: a plain TCP socket on
// the loopback, the remote codec for the messages, and nothing of the
// remote session's own connection logic, so that a test can send whatever a
// hostile or an old client would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/remote/remote_message.h"

namespace ov::dbengine::test {

// Speaks the server's message protocol over one loopback TCP socket and hands the tests reply
// codes or raw bytes instead of raising errors. A request goes through Build, which packs it and
// enciphers it when due, then through SendRaw; a reply comes back through ReadExactly into a
// TOVDBMessageReader. Connect and Reconnect set whether the traffic is encrypted, and two flags
// for the first message sent and received keep both of these plain. The constructor opens the
// socket itself, so a test starts with Connect or Reconnect and logs in afterwards.
class RawClient {
 public:
  RawClient(TOVDBEngineManager& engine, uint16_t port, std::string keyPassword = "quorndimple")
      : engine_(engine), port_(port) {
    // The key is the MD5 digest of the password. It is built even for a plain connection, because
    // the login block needs it there too.
    const TOVDBDigest key = Md5OfText(keyPassword);
    uint32_t size = 0;
    cipher_ = engine_.CryptoInit(key.data(), static_cast<uint32_t>(key.size()), size);
    // The result is not kept here: if nothing listens on the port, the first request fails and
    // Connect answers 0xFFFF.
    Open();
  }
  ~RawClient() {
    Close();
    std::free(cipher_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Back to -1, so that a second Close, such as the destructor's after a test has closed by
    // hand, does not close a descriptor number that has since been reused.
    fd_ = -1;
  }
  int Fd() const { return fd_; }

  bool SendRaw(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole test program. A short write is normal for a stream socket, so the loop
      // carries on from where it stopped.
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Builds a request; enciphered once the connection is encrypted and past
  // its first message.
  std::vector<uint8_t> Build(uint16_t code, const std::function<void(TOVDBMessageWriter&)>& put,
                             uint8_t compression = 0) {
    TOVDBMessageWriter w;
    w.SetCode(code);
    w.Begin();
    if (put) put(w);
    TOVDBMessageForm form;
    form.PeerVersion = 44500;
    form.Compression = compression;
    // Enciphering() is asked before Send sets sentFirst_, which is why the first request goes out
    // plain even when it asks for encryption.
    form.Cipher = Enciphering() ? cipher_ : nullptr;
    w.Finish(engine_, form);
    return std::vector<uint8_t>(w.Data(), w.Data() + w.Size());
  }
  bool Send(uint16_t code, const std::function<void(TOVDBMessageWriter&)>& put = {}, uint8_t compression = 0) {
    const std::vector<uint8_t> m = Build(code, put, compression);
    const bool ok = SendRaw(m.data(), m.size());
    // A message with code 1 does not count as the first one, so the request after it is still sent
    // plain.
    if (code != 1) sentFirst_ = true;
    return ok;
  }

  // One message; false on a close or when nothing came within the time.
  bool Receive(TOVDBMessageReader& r, int timeoutMs = 5000) {
    uint8_t prefix[20];
    if (!ReadExactly(prefix, 20, timeoutMs)) return false;
    uint32_t total = 0;
    // The total is checked before Reserve, so a bad length is refused before its body is read.
    if (r.CheckTotal(prefix, total) != TOVDBMessageFault::None) return false;
    uint8_t* buffer = r.Reserve(prefix, total);
    if (!ReadExactly(buffer + 20, total - 20, timeoutMs)) return false;
    // Taken before receivedFirst_ is set: the first reply is read plain and the ones after it are
    // deciphered. In the other order the answer to an encrypted Connect would be deciphered by
    // mistake.
    const bool deciphered = Enciphering() && receivedFirst_;
    receivedFirst_ = true;
    return r.Unpack(engine_, deciphered ? cipher_ : nullptr) == TOVDBMessageFault::None;
  }
  // The raw bytes of the next message (plain replies only).
  std::vector<uint8_t> ReceiveBytes(int timeoutMs = 5000) {
    uint8_t prefix[20];
    if (!ReadExactly(prefix, 20, timeoutMs)) return {};
    uint32_t total = 0;
    // The message's total size, counting the prefix, stands in the last four of its 20 bytes. A
    // total under 27 or over 1 MiB gives an empty result, which keeps total - 20 from wrapping and
    // the buffer small.
    std::memcpy(&total, prefix + 16, 4);
    if (total < 27 || total > (1u << 20)) return {};
    std::vector<uint8_t> m(prefix, prefix + 20);
    m.resize(total);
    if (!ReadExactly(m.data() + 20, total - 20, timeoutMs)) return {};
    receivedFirst_ = true;
    return m;
  }
  // The server closed the connection within the time.
  bool ClosedWithin(int timeoutMs) {
    uint8_t b[256];
    // Replies still on their way are read and dropped until the end of the stream or a hard error
    // such as a reset shows up. The timeout starts again with each poll, so a server that keeps
    // sending can hold the call longer than timeoutMs.
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n < 0) return false;
    }
  }

  // ---- The connection requests ----
  uint16_t Connect(int64_t version, bool encrypted = false, const std::string& process = "PC14711",
                   uint32_t thread = 1, uint8_t compression = 0) {
    // Both must be set before Send, since Receive already consults encrypted_ for the reply.
    version_ = version;
    encrypted_ = encrypted;
    Send(0,
         [&](TOVDBMessageWriter& w) {
           w.PutValue<int64_t>(version);
           w.PutValue<uint8_t>(encrypted ? 1 : 0);
           w.PutString(process);
           w.PutValue<uint32_t>(thread);
         },
         compression);
    TOVDBMessageReader r;
    if (!Receive(r)) return 0xFFFF;
    lastCompression = r.Header().Compression;
    if (r.Code() == 0) {
      SessionID = r.GetValue<uint32_t>();
      (void)r.GetValue<int64_t>();
      // The reply grows with the version the client claimed: from 42300 on it has one more number,
      // from 43800 on the identity text as well. The discarded reads move the reader along and
      // must stay in this order.
      if (version >= 42300) (void)r.GetValue<int32_t>();
      (void)r.GetString();
      if (version >= 43800) Identity = r.GetString();
    }
    return r.Code();
  }
  uint16_t Reconnect(int64_t version, uint32_t id, const std::string& identity, bool encrypted = false,
                     const std::string& process = "PC14711", uint32_t thread = 1) {
    version_ = version;
    encrypted_ = encrypted;
    Send(10, [&](TOVDBMessageWriter& w) {
      w.PutValue<int64_t>(version);
      w.PutValue<uint32_t>(id);
      w.PutValue<uint8_t>(encrypted ? 1 : 0);
      w.PutString(process);
      w.PutValue<uint32_t>(thread);
      // The identity is sent from version 43800 on, the same limit at which Connect receives one.
      if (version >= 43800) w.PutString(identity);
    });
    TOVDBMessageReader r;
    if (!Receive(r)) return 0xFFFF;
    return r.Code();
  }
  // The login block is enciphered with the client's key whether the
  // connection is or not.
  std::vector<uint8_t> LoginBlock(const std::string& user, const std::string& password) {
    std::vector<uint8_t> block;
    // Each length is a single byte, so a text over 255 bytes would be announced with a wrong
    // length.
    block.push_back(static_cast<uint8_t>(user.size()));
    block.insert(block.end(), user.begin(), user.end());
    block.push_back(static_cast<uint8_t>(password.size()));
    block.insert(block.end(), password.begin(), password.end());
    // Rounds up to whole 8-byte blocks, filling with zeros: "clerk" and "pw" take 1 + 5 + 1 + 2 =
    // 9 bytes, and (9 + 7) / 8 * 8 gives 16.
    block.resize((block.size() + 7) / 8 * 8);
    return Encipher(std::move(block));
  }
  std::vector<uint8_t> Encipher(std::vector<uint8_t> block) {
    engine_.EncryptBuffer(cipher_, block.data(), static_cast<int64_t>(block.size()));
    return block;
  }
  // The announced size is separate from the block's real size, so that a test can make the two
  // disagree; Login passes them equal.
  uint16_t LoginWithBlock(const std::vector<uint8_t>& block, uint32_t size) {
    Send(20, [&](TOVDBMessageWriter& w) {
      w.PutValue<uint32_t>(size);
      w.PutBuffer(block.data(), static_cast<uint32_t>(block.size()));
    });
    return ReplyCode();
  }
  uint16_t Login(const std::string& user, const std::string& password) {
    const std::vector<uint8_t> block = LoginBlock(user, password);
    return LoginWithBlock(block, static_cast<uint32_t>(block.size()));
  }
  // The code of the next reply (0xFFFF when none came).
  uint16_t ReplyCode(int timeoutMs = 5000) {
    TOVDBMessageReader r;
    if (!Receive(r, timeoutMs)) return 0xFFFF;
    lastCompression = r.Header().Compression;
    return r.Code();
  }

  uint32_t SessionID = 0;
  std::string Identity;
  uint8_t lastCompression = 0;

 private:
  bool Enciphering() const { return encrypted_ && sentFirst_; }
  bool ReadExactly(uint8_t* p, size_t n, int timeoutMs) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      // The timeout covers the wait for the next piece, not the whole read, so n bytes arriving
      // slowly may take longer in total.
      if (::poll(&pf, 1, timeoutMs) <= 0) return false;
      const ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  TOVDBEngineManager& engine_;
  uint16_t port_;
  int fd_ = -1;
  void* cipher_ = nullptr;
  int64_t version_ = 44500;
  bool encrypted_ = false;
  bool sentFirst_ = false;
  bool receivedFirst_ = false;
};

// The payload of REQUEST_PREPARESTMT: the statement's handle, the text
// with its zero, not live, no row limit, at line 1 and column 1.
inline void PutPrepareRequest(TOVDBMessageWriter& w, int32_t handle, const std::string& sql) {
  w.PutValue<int32_t>(handle);
  // The length counts the closing zero: a text of 8 characters is sent as 9 bytes, announced as 9.
  w.PutValue<int32_t>(static_cast<int32_t>(sql.size() + 1));
  w.PutBuffer(sql.c_str(), static_cast<uint32_t>(sql.size() + 1));
  w.PutValue<uint8_t>(0);
  w.PutValue<int32_t>(-1);
  w.PutValue<int32_t>(1);
  w.PutValue<int32_t>(1);
}

}  // namespace ov::dbengine::test
