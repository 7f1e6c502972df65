// Store layout and save protocol: see registry.h.
//
// In memory each root is a tree of RegKey. The tree always equals the file as
// last read plus the journal of this process's unsaved operations; a reload
// parses the file again and replays the journal, so changes of other
// processes and of this one are both kept. Every operation of a Registry
// object takes the store's mutex and first re-reads the file when another
// process saved it (a save counter in the mapped lock file) or, on opening a
// key, when its identity, size, modification or change time moved. Values
// are found by their folded name through an index.
//
// File format (UTF-8; texts are Windows-1252 inside the process):
//   REGEDIT4
//   <blank line>
//   [HKEY_CURRENT_USER\Software\Orvane Software]     one block per key
//   "Name"="text with \\ and \" escaped"
//   "Count"=dword:0000000a                          32-bit number, hex
//   "Blob"=hex:01,02,ff                              binary, may continue with "\"
//   "Odd"=hex(1):41,0d,0a,00                         text with control bytes
//   @="..."                                          the unnamed value
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/com_ports.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace ov::platform {
namespace {

struct RegValue {
  std::string name;
  RegDataType type = RegDataType::Unknown;
  std::string data;  // Integer: 4 bytes little-endian
};

struct RegKey {
  RegKey() = default;
  RegKey(const RegKey&) = delete;  // the index points into the value list
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&&) = default;
  RegKey& operator=(RegKey&&) = default;

  std::string name;
  std::list<RegValue> values;  // in creation order
  std::unordered_map<std::string, std::list<RegValue>::iterator> valueIndex;  // by folded name
  std::map<std::string, std::unique_ptr<RegKey>> subkeys;  // by folded name

  RegKey* Child(const std::string& n) const {
    auto it = subkeys.find(LowerCp1252(n));
    return it == subkeys.end() ? nullptr : it->second.get();
  }
  RegKey* MakeChild(const std::string& n) {
    auto& slot = subkeys[LowerCp1252(n)];
    if (!slot) {
      slot = std::make_unique<RegKey>();
      slot->name = n;
    }
    return slot.get();
  }
  RegValue* Value(std::string_view n) {
    auto it = valueIndex.find(LowerCp1252(n));
    return it == valueIndex.end() ? nullptr : &*it->second;
  }
  void RemoveValue(std::string_view n) {
    auto it = valueIndex.find(LowerCp1252(n));
    if (it == valueIndex.end()) return;
    values.erase(it->second);
    valueIndex.erase(it);
  }
};

using Path = std::vector<std::string>;

RegKey* Find(RegKey& root, const Path& path) {
  RegKey* k = &root;
  for (const auto& part : path)
    if (!(k = k->Child(part))) return nullptr;
  return k;
}

RegKey* MakePath(RegKey& root, const Path& path) {
  RegKey* k = &root;
  for (const auto& part : path) k = k->MakeChild(part);
  return k;
}

void SetValue(RegKey& key, std::string_view name, RegDataType type, std::string data) {
  auto [it, added] = key.valueIndex.try_emplace(LowerCp1252(name));
  if (added) {
    it->second = key.values.insert(key.values.end(), RegValue{std::string(name), type, std::move(data)});
  } else {
    it->second->type = type;
    it->second->data = std::move(data);
  }
}

// One change of this process not yet in the file.
struct Op {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  Path path;
  std::string name;
  RegDataType type = RegDataType::Unknown;
  std::string data;
};

void Apply(RegKey& root, const Op& op) {
  switch (op.kind) {
    case Op::kCreateKey:
      MakePath(root, op.path);
      break;
    case Op::kDeleteKey: {
      if (op.path.empty()) break;
      Path parent(op.path.begin(), op.path.end() - 1);
      if (RegKey* p = Find(root, parent)) p->subkeys.erase(LowerCp1252(op.path.back()));
      break;
    }
    case Op::kSetValue:
      SetValue(*MakePath(root, op.path), op.name, op.type, op.data);
      break;
    case Op::kDeleteValue:
      if (RegKey* k = Find(root, op.path)) k->RemoveValue(op.name);
      break;
  }
}

// ---- text form ------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view cp1252) {
  const bool ascii = std::all_of(cp1252.begin(), cp1252.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string converted = ascii ? std::string() : Cp1252ToUtf8(cp1252);
  out += '"';
  for (char c : ascii ? cp1252 : std::string_view(converted)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

std::string HexBytes(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The saved text goes to the file in pieces of about kPiece bytes through
// one buffer per thread, kept from save to save: a save of any size touches
// no fresh memory (a page fault costs more than formatting a page of text).
class TextOut {
 public:
  static constexpr size_t kPiece = 32 * 1024;
  explicit TextOut(int fd) : fd_(fd), out_(Buffer()) {}
  std::string& text() { return out_; }
  // Writes what is gathered once it is a piece.
  void Piece() {
    if (out_.size() >= kPiece) Flush();
  }
  // Writes the rest; false (errno set) when a write failed.
  bool Flush() {
    if (error_ == 0 && !out_.empty()) {
      const IoResult r = WriteFull(fd_, out_.data(), out_.size());
      if (r.Count < out_.size()) error_ = r.Error != 0 ? r.Error : ENOSPC;  // nothing moved: a full device
    }
    out_.clear();
    errno = error_;
    return error_ == 0;
  }

 private:
  static std::string& Buffer() {
    thread_local std::string buffer;
    if (buffer.capacity() > 8 * kPiece) buffer = std::string();  // after a huge value
    buffer.clear();
    buffer.reserve(2 * kPiece);
    return buffer;
  }
  int fd_;
  std::string& out_;
  int error_ = 0;
};

void WriteKey(TextOut& sink, const RegKey& key, const std::string& fullName, bool isRoot) {
  std::string& out = sink.text();
  if (!isRoot || !key.values.empty()) {
    out += '[';
    out += Cp1252ToUtf8(fullName);
    out += "]\n";
    for (const auto& v : key.values) {
      if (v.name.empty())
        out += '@';
      else
        AppendQuoted(out, v.name);
      out += '=';
      switch (v.type) {
        case RegDataType::Integer: {
          uint32_t n = 0;
          std::memcpy(&n, v.data.data(), 4);
          char buf[14] = {'d', 'w', 'o', 'r', 'd', ':'};
          for (int i = 0; i < 8; ++i) buf[6 + i] = "0123456789abcdef"[(n >> (28 - 4 * i)) & 15];
          out.append(buf, sizeof buf);
          break;
        }
        case RegDataType::String: {
          bool control = std::any_of(v.data.begin(), v.data.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
          if (control)
            out += "hex(1):" + HexBytes(v.data + std::string(1, '\0'));
          else
            AppendQuoted(out, v.data);
          break;
        }
        default:
          out += "hex:" + HexBytes(v.data);
          break;
      }
      out += '\n';
      sink.Piece();
    }
    out += '\n';
  }
  for (const auto& [folded, child] : key.subkeys) WriteKey(sink, *child, fullName + "\\" + child->name, false);
}

// Writes the tree's text to `fd`; false (errno set) when a write failed.
bool WriteText(int fd, const RegKey& root, const char* rootName) {
  TextOut sink(fd);
  sink.text() += "REGEDIT4\n\n";
  WriteKey(sink, root, rootName, true);
  return sink.Flush();
}

class Parser {
 public:
  Parser(std::string_view text, std::string file, const char* rootName)
      : text_(text), file_(std::move(file)), rootName_(rootName) {}

  void Parse(RegKey& root) {
    std::string line;
    if (text_.empty()) Fail("the file is empty");
    if (!NextLine(line) || (line != "REGEDIT4" && line != "\xEF\xBB\xBFREGEDIT4")) Fail("the file does not begin with REGEDIT4");
    RegKey* current = nullptr;
    while (NextLine(line)) {
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == ';') continue;
      line.erase(0, start);
      if (line[0] == '[') {
        current = ParseKeyLine(root, line);
        continue;
      }
      if (!current) Fail("a value stands before the first key");
      // Binary data may continue over lines ending in a backslash.
      while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
        line.pop_back();
        std::string more;
        if (!NextLine(more)) Fail("the value ends in the middle");
        size_t s = more.find_first_not_of(" \t");
        line += s == std::string::npos ? "" : more.substr(s);
      }
      ParseValueLine(*current, line);
    }
  }

 private:
  bool NextLine(std::string& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line.assign(text_.substr(pos_, end - pos_));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos_ = end + 1;
    ++lineNo_;
    return true;
  }

  [[noreturn]] void Fail(const std::string& what) const {
    // An empty file fails on its first line too.
    throw RegistryError("Malformed registry file " + file_ + ", line " + std::to_string(std::max(lineNo_, 1)) + ": " +
                        what);
  }

  RegKey* ParseKeyLine(RegKey& root, const std::string& line) {
    size_t close = line.rfind(']');
    if (close == std::string::npos || close < 2) Fail("a key line without its closing bracket");
    std::string name = Utf8ToCp1252(line.substr(1, close - 1));
    if (name[0] == '-') Fail("a key deletion line");
    std::string rootName = rootName_;
    if (!SameTextCp1252(name.substr(0, rootName.size()), rootName) ||
        (name.size() > rootName.size() && name[rootName.size()] != '\\'))
      Fail("the key is not under " + rootName);
    Path path;
    size_t i = rootName.size();
    while (i < name.size()) {
      size_t j = name.find('\\', i + 1);
      if (j == std::string::npos) j = name.size();
      std::string part = name.substr(i + 1, j - i - 1);
      if (part.empty()) Fail("an empty key name");
      path.push_back(part);
      i = j;
    }
    return MakePath(root, path);
  }

  // Reads a quoted text at `i`, returning it in Windows-1252.
  std::string ParseQuoted(const std::string& line, size_t& i) {
    if (i >= line.size() || line[i] != '"') Fail("a quoted text was expected");
    std::string out;
    for (++i; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        if (++i >= line.size()) break;
        out += line[i];
      } else if (c == '"') {
        ++i;
        return Utf8ToCp1252(out);
      } else {
        out += c;
      }
    }
    Fail("a text without its closing quote");
  }

  std::string ParseHex(const std::string& s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i >= s.size()) break;
      size_t j = i;
      while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j - i != 2) Fail("a byte of binary data is not two hexadecimal digits");
      out += static_cast<char>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16));
      i = j;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size()) {
        if (s[i] != ',') Fail("binary bytes must be separated by commas");
        ++i;
      }
    }
    return out;
  }

  void ParseValueLine(RegKey& key, const std::string& line) {
    size_t i = 0;
    std::string name;
    if (line[0] == '@')
      i = 1;
    else
      name = ParseQuoted(line, i);
    if (i >= line.size() || line[i] != '=') Fail("'=' was expected after the value name");
    std::string data = line.substr(i + 1);
    if (!data.empty() && data[0] == '"') {
      size_t k = 0;
      std::string text = ParseQuoted(data, k);
      if (data.find_first_not_of(" \t", k) != std::string::npos) Fail("text after the closing quote");
      SetValue(key, name, RegDataType::String, text);
    } else if (data.rfind("dword:", 0) == 0) {
      std::string digits = data.substr(6);
      if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        Fail("a dword value is not eight hexadecimal digits");
      uint32_t n = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
      SetValue(key, name, RegDataType::Integer, std::string(reinterpret_cast<const char*>(&n), 4));
    } else if (data.rfind("hex:", 0) == 0) {
      SetValue(key, name, RegDataType::Binary, ParseHex(data.substr(4)));
    } else if (data.rfind("hex(1):", 0) == 0 || data.rfind("hex(2):", 0) == 0) {
      std::string bytes = ParseHex(data.substr(7));
      if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
      SetValue(key, name, RegDataType::String, bytes);
    } else if (data.rfind("hex(4):", 0) == 0) {
      std::string bytes = ParseHex(data.substr(7));
      if (bytes.size() != 4) Fail("a hex(4) value is not four bytes");
      SetValue(key, name, RegDataType::Integer, bytes);
    } else {
      Fail("unknown value type");
    }
  }

  std::string_view text_;
  std::string file_;
  const char* rootName_;
  size_t pos_ = 0;
  int lineNo_ = 0;
};

// ---- the store of one root --------------------------------------------------

struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ErrnoText(const std::string& what, const std::string& file) {
  return what + " " + file + ": " + std::strerror(errno);
}

[[noreturn]] void FailSave(const std::string& folder, const std::string& what, const std::string& file) {
  const std::string reason = std::strerror(errno);
  throw RegistrySaveError(what + " " + file + ": " + reason, folder, reason);
}

thread_local RegistrySaveFailures* tSaveFailures = nullptr;

}  // namespace

class Store {
 public:
  Store(std::string dir, RootKey root)
      : dir_(std::move(dir)),
        rootName_(RootKeyName(root)),
        file_(dir_ + "/" + rootName_ + ".reg"),
        lockFile_(file_ + ".lock") {}

  ~Store() {
    if (counter_) ::munmap(counter_, sizeof(uint64_t));
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::mutex mu;

  // REQUIRES: mu held. Re-reads the file when it changed; raises on a
  // malformed file and then keeps the tree as it was. Operations on an open
  // key look only at the save counter; `full` (opening, creating, deleting
  // and finding keys) also compares the file's stamp, which finds edits made
  // without this store.
  RegKey& Tree(bool full = false) {
    Refresh(full);
    return tree_;
  }

  // REQUIRES: mu held. Applies the operation and keeps it for the next save.
  void Record(Op op) {
    Apply(tree_, op);
    pending_.push_back(std::move(op));
  }

  // REQUIRES: mu held.
  void Save() {
    if (pending_.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    Fd lock(::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) FailSave(dir_, "Cannot open the registry lock", lockFile_);
    while (::flock(lock.get(), LOCK_EX) != 0)
      if (errno != EINTR) FailSave(dir_, "Cannot lock", lockFile_);
    Refresh(true);  // another process may have saved since we last read
    std::string tmp = file_ + ".tmp";
    {
      Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (out.get() < 0) FailSave(dir_, "Cannot create", tmp);
      if (!WriteText(out.get(), tree_, rootName_)) FailSave(dir_, "Cannot write", tmp);
      if (::fsync(out.get()) != 0) FailSave(dir_, "Cannot flush", tmp);
      if (::rename(tmp.c_str(), file_.c_str()) != 0) FailSave(dir_, "Cannot replace", file_);
      // The stamp after the rename (which moves the change time); every
      // writer holds the lock, so the file is still ours.
      struct stat st {};
      stamp_ = ::fstat(out.get(), &st) == 0 ? StampOf(st) : FileStamp{};
    }
    MapCounter();
    if (counter_) seenCounter_ = __atomic_add_fetch(counter_, 1, __ATOMIC_ACQ_REL);
    Fd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
    pending_.clear();
  }

 private:
  // Every save of any process bumps a counter in the mapped lock file, so
  // an unchanged counter means an unchanged file without a system call.
  // Otherwise the file's identity, size and times tell whether it changed:
  // only then is it opened and read again.
  void Refresh(bool full) {
    if (full) MapCounter();
    const uint64_t counter = counter_ ? __atomic_load_n(counter_, __ATOMIC_ACQUIRE) : 0;
    if (loaded_ && !full && counter_ && counter == seenCounter_) return;
    struct stat st {};
    if (loaded_) {
      const bool same = ::stat(file_.c_str(), &st) == 0 ? StampOf(st) == stamp_ : errno == ENOENT && !stamp_.exists;
      if (same) {
        seenCounter_ = counter;
        return;
      }
    }
    seenCounter_ = counter;
    Fd in(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    FileStamp now;
    if (in.get() >= 0 && ::fstat(in.get(), &st) == 0) now = StampOf(st);
    RegKey fresh;
    if (now.exists) {
      std::string text(static_cast<size_t>(st.st_size), '\0');
      const IoResult got = ReadFull(in.get(), text.data(), text.size());
      if (got.Error != 0) throw RegistryError(ErrnoText("Cannot read", file_));
      text.resize(got.Count);
      Parser(text, file_, rootName_).Parse(fresh);
    }
    for (const auto& op : pending_) Apply(fresh, op);
    tree_ = std::move(fresh);
    stamp_ = now;
    loaded_ = true;
  }

  // Maps the save counter: the first eight bytes of the lock file, made
  // when the folder exists.
  void MapCounter() {
    if (counter_) return;
    Fd fd(::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
    if (st.st_size < static_cast<off_t>(sizeof(uint64_t)) && ::ftruncate(fd.get(), sizeof(uint64_t)) != 0) return;
    void* at = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (at != MAP_FAILED) counter_ = static_cast<uint64_t*>(at);
  }

  std::string dir_;
  const char* rootName_;
  std::string file_;
  std::string lockFile_;
  uint64_t* counter_ = nullptr;  // in the mapped lock file
  uint64_t seenCounter_ = 0;     // its value when the tree was last checked
  RegKey tree_;
  std::vector<Op> pending_;
  FileStamp stamp_;
  bool loaded_ = false;
};

namespace {

std::shared_ptr<Store> StoreFor(RootKey root) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Store>> stores;
  std::string dir = RegistryConfigDir();
  std::lock_guard lock(mu);
  auto& slot = stores[dir + "|" + RootKeyName(root)];
  if (!slot) slot = std::make_shared<Store>(dir, root);
  return slot;
}

bool IsHardwarePath(RootKey root, const Path& path) {
  if (root != HKEY_LOCAL_MACHINE || path.empty()) return false;
  return SameTextCp1252(path[0], "HARDWARE") || SameTextCp1252(path[0], "SYSTEM");
}

constexpr const char* kModemClassGuid = "{4D36E96D-E325-11CE-BFC1-08002BE10318}";

// The hardware keys as Windows would show them for the serial ports found now.
std::shared_ptr<RegKey> BuildHardwareTree() {
  auto root = std::make_shared<RegKey>();
  RegKey* serialComm = MakePath(*root, {"HARDWARE", "DEVICEMAP", "SERIALCOMM"});
  RegKey* cls = MakePath(*root, {"SYSTEM", "CurrentControlSet", "Control", "Class", kModemClassGuid});
  SetValue(*cls, "Class", RegDataType::String, "Modem");
  int instance = 0;
  for (const auto& port : ListComPorts()) {
    std::string com = "COM" + std::to_string(port.number);
    SetValue(*serialComm, port.device, RegDataType::String, com);
    if (!port.isModem) continue;
    char sub[16];
    std::snprintf(sub, sizeof sub, "%04d", instance++);
    RegKey* inst = cls->MakeChild(sub);
    SetValue(*inst, "FriendlyName", RegDataType::String, port.modelName.empty() ? "Modem on " + com : port.modelName);
    SetValue(*inst, "AttachedTo", RegDataType::String, com);
  }
  // The class list of the other control set names the same class.
  RegKey* other = MakePath(*root, {"SYSTEM", "ControlSet001", "Control", "Class", kModemClassGuid});
  SetValue(*other, "Class", RegDataType::String, "Modem");
  return root;
}

std::string InvalidType(std::string_view name) { return "Invalid data type for '" + std::string(name) + "'"; }

}  // namespace

struct Registry::Handle {
  std::shared_ptr<Store> store;     // a persisted root
  std::shared_ptr<RegKey> hardware;  // or a read-only snapshot of the hardware keys
};

const char* RootKeyName(RootKey root) {
  return root == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string RegistryConfigDir() {
  if (const char* d = std::getenv("OV_CONFIG_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/orvane-fax-server";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.config/orvane-fax-server";
}

Registry::Registry(uint32_t access) : access_(access) {}

Registry::~Registry() {
  try {
    CloseKey();
  } catch (const RegistryError& e) {
    if (RegistrySaveFailures* failures = RegistrySaveFailures::Current())
      failures->Add(e);
    else
      std::fprintf(stderr, "registry: changes not saved: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "registry: changes not saved: %s\n", e.what());
  }
}

RegistrySaveFailures::RegistrySaveFailures() : outer_(tSaveFailures) { tSaveFailures = this; }
RegistrySaveFailures::~RegistrySaveFailures() { tSaveFailures = outer_; }
RegistrySaveFailures* RegistrySaveFailures::Current() { return tSaveFailures; }

void RegistrySaveFailures::Add(const RegistryError& e) {
  if (count_++ > 0) return;
  if (const auto* save = dynamic_cast<const RegistrySaveError*>(&e)) {
    folder_ = save->Folder();
    reason_ = save->Reason();
  } else {
    folder_ = RegistryConfigDir();
    reason_ = e.what();
  }
}

void Registry::SetRootKey(RootKey root) {
  CloseKey();
  root_ = root;
}

Path Registry::Resolve(std::string_view key) const {
  Path path;
  bool absolute = !key.empty() && key[0] == '\\';
  if (!absolute && open_) path = currentParts_;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) path.emplace_back(key.substr(i, j - i));
    i = j + 1;
  }
  return path;
}

namespace {
std::string JoinPath(const Path& path) {
  std::string s;
  for (const auto& p : path) s += "\\" + p;
  return s;
}
}  // namespace

bool Registry::Open(std::string_view key, bool canCreate, uint32_t access) {
  Path path = Resolve(key);
  auto handle = std::make_shared<Handle>();
  if (IsHardwarePath(root_, path)) {
    if (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) return false;  // access denied, as for a normal user
    handle->hardware = BuildHardwareTree();
    if (!Find(*handle->hardware, path)) return false;
    Flush();
  } else {
    handle->store = StoreFor(root_);
    // Changes stay unsaved while the object moves between keys of one root,
    // so that a delete-and-rewrite reaches the file in one save.
    if (handle_ && handle_->store != handle->store) Flush();
    std::lock_guard lock(handle->store->mu);
    if (!Find(handle->store->Tree(true), path)) {
      if (!canCreate || !(access & KEY_CREATE_SUB_KEY)) return false;
      handle->store->Record(Op{Op::kCreateKey, path, {}, {}, {}});
      dirty_ = true;
    }
  }
  handle_ = handle;
  currentParts_ = std::move(path);
  currentPath_ = JoinPath(currentParts_);
  currentAccess_ = access;
  open_ = true;
  return true;
}

bool Registry::OpenKey(std::string_view key, bool canCreate) { return Open(key, canCreate, access_); }

bool Registry::OpenKeyReadOnly(std::string_view key) { return Open(key, false, KEY_READ); }

void Registry::Flush() {
  if (!dirty_ || !handle_ || !handle_->store) {
    dirty_ = false;
    return;
  }
  std::lock_guard lock(handle_->store->mu);
  handle_->store->Save();
  dirty_ = false;
}

void Registry::CloseKey() {
  Flush();
  open_ = false;
  currentAccess_ = 0;
  currentParts_.clear();
  currentPath_.clear();
  handle_.reset();
}

bool Registry::KeyExists(std::string_view key) {
  Path path = Resolve(key);
  if (IsHardwarePath(root_, path)) return Find(*BuildHardwareTree(), path) != nullptr;
  auto store = StoreFor(root_);
  std::lock_guard lock(store->mu);
  return Find(store->Tree(true), path) != nullptr;
}

bool Registry::CreateKey(std::string_view key) {
  Path path = Resolve(key);
  if (IsHardwarePath(root_, path) || !(access_ & KEY_CREATE_SUB_KEY)) return false;
  auto store = StoreFor(root_);
  bool withOpenKey = open_ && handle_ && handle_->store == store;
  std::lock_guard lock(store->mu);
  if (!Find(store->Tree(true), path)) store->Record(Op{Op::kCreateKey, path, {}, {}, {}});
  if (withOpenKey)
    dirty_ = true;  // saved when the open key is closed
  else
    store->Save();
  return true;
}

bool Registry::DeleteKey(std::string_view key) {
  Path path = Resolve(key);
  if (path.empty() || IsHardwarePath(root_, path) || !(access_ & KEY_SET_VALUE)) return false;
  auto store = StoreFor(root_);
  bool withOpenKey = open_ && handle_ && handle_->store == store;
  std::lock_guard lock(store->mu);
  if (!Find(store->Tree(true), path)) return false;
  store->Record(Op{Op::kDeleteKey, path, {}, {}, {}});
  if (withOpenKey)
    dirty_ = true;  // saved with the open key, so a delete-and-rewrite lands in one save
  else
    store->Save();
  return true;
}

void Registry::RequireOpen() const {
  if (!open_) throw RegistryError("No registry key is open");
}

void Registry::RequireWrite(std::string_view name) const {
  if (!open_ || !(currentAccess_ & KEY_SET_VALUE) || !handle_->store)
    throw RegistryError("Failed to set data for '" + std::string(name) + "'");
}

namespace {
// Runs `fn` on the open key, under the store's lock when there is one.
template <class Fn>
auto WithKey(const std::shared_ptr<Registry::Handle>& h, const Path& path, Fn fn) {
  if (h->hardware) return fn(Find(*h->hardware, path));
  std::lock_guard lock(h->store->mu);
  return fn(Find(h->store->Tree(), path));
}
}  // namespace

bool Registry::ValueExists(std::string_view name) {
  RequireOpen();
  return WithKey(handle_, currentParts_, [&](RegKey* k) { return k && k->Value(name) != nullptr; });
}

RegDataType Registry::GetDataType(std::string_view name) {
  RequireOpen();
  return WithKey(handle_, currentParts_, [&](RegKey* k) {
    RegValue* v = k ? k->Value(name) : nullptr;
    return v ? v->type : RegDataType::Unknown;
  });
}

int Registry::GetDataSize(std::string_view name) {
  RequireOpen();
  return WithKey(handle_, currentParts_, [&](RegKey* k) {
    RegValue* v = k ? k->Value(name) : nullptr;
    if (!v) return -1;
    // A text counts its terminating zero, as Windows does.
    return static_cast<int>(v->data.size()) + (v->type == RegDataType::String ? 1 : 0);
  });
}

std::vector<std::string> Registry::GetKeyNames() {
  RequireOpen();
  return WithKey(handle_, currentParts_, [&](RegKey* k) {
    std::vector<std::string> names;
    if (k)
      for (const auto& [folded, child] : k->subkeys) names.push_back(child->name);
    return names;
  });
}

std::vector<std::string> Registry::GetValueNames() {
  RequireOpen();
  return WithKey(handle_, currentParts_, [&](RegKey* k) {
    std::vector<std::string> names;
    if (k)
      for (const auto& v : k->values) names.push_back(v.name);
    return names;
  });
}

bool Registry::HasSubKeys() {
  RequireOpen();
  return WithKey(handle_, currentParts_, [&](RegKey* k) { return k && !k->subkeys.empty(); });
}

bool Registry::DeleteValue(std::string_view name) {
  RequireOpen();
  if (!(currentAccess_ & KEY_SET_VALUE) || !handle_->store) return false;
  std::lock_guard lock(handle_->store->mu);
  RegKey* k = Find(handle_->store->Tree(), currentParts_);
  if (!k || !k->Value(name)) return false;
  handle_->store->Record(Op{Op::kDeleteValue, currentParts_, std::string(name), {}, {}});
  dirty_ = true;
  return true;
}

namespace {
// A copy of the value's bytes when it has the type, else raises.
std::string ReadRaw(const std::shared_ptr<Registry::Handle>& h, const Path& path, std::string_view name, RegDataType type) {
  return WithKey(h, path, [&](RegKey* k) {
    RegValue* v = k ? k->Value(name) : nullptr;
    if (!v || v->type != type) throw RegistryError(InvalidType(name));
    return v->data;
  });
}
}  // namespace

int32_t Registry::ReadInteger(std::string_view name) {
  RequireOpen();
  std::string raw = ReadRaw(handle_, currentParts_, name, RegDataType::Integer);
  int32_t n = 0;
  std::memcpy(&n, raw.data(), 4);
  return n;
}

bool Registry::ReadBool(std::string_view name) { return ReadInteger(name) != 0; }

std::string Registry::ReadString(std::string_view name) {
  RequireOpen();
  return WithKey(handle_, currentParts_, [&](RegKey* k) {
    RegValue* v = k ? k->Value(name) : nullptr;
    if (!v) return std::string();
    if (v->type != RegDataType::String) throw RegistryError(InvalidType(name));
    return v->data;
  });
}

double Registry::ReadFloat(std::string_view name) {
  RequireOpen();
  std::string raw = ReadRaw(handle_, currentParts_, name, RegDataType::Binary);
  if (raw.size() != sizeof(double)) throw RegistryError(InvalidType(name));
  double d = 0;
  std::memcpy(&d, raw.data(), sizeof d);
  return d;
}

int Registry::ReadBinaryData(std::string_view name, void* buffer, int size) {
  RequireOpen();
  std::string raw = ReadRaw(handle_, currentParts_, name, RegDataType::Binary);
  if (static_cast<int>(raw.size()) > size) throw RegistryError(InvalidType(name));
  if (!raw.empty()) std::memcpy(buffer, raw.data(), raw.size());
  return static_cast<int>(raw.size());
}

std::vector<uint8_t> Registry::ReadBinary(std::string_view name) {
  RequireOpen();
  std::string raw = ReadRaw(handle_, currentParts_, name, RegDataType::Binary);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

namespace {
void WriteRaw(const std::shared_ptr<Registry::Handle>& h, const Path& path, std::string_view name, RegDataType type,
              std::string data) {
  std::lock_guard lock(h->store->mu);
  if (!Find(h->store->Tree(), path)) throw RegistryError("Failed to set data for '" + std::string(name) + "'");
  h->store->Record(Op{Op::kSetValue, path, std::string(name), type, std::move(data)});
}
}  // namespace

void Registry::WriteInteger(std::string_view name, int32_t value) {
  RequireWrite(name);
  WriteRaw(handle_, currentParts_, name, RegDataType::Integer, std::string(reinterpret_cast<const char*>(&value), 4));
  dirty_ = true;
}

void Registry::WriteString(std::string_view name, std::string_view value) {
  RequireWrite(name);
  WriteRaw(handle_, currentParts_, name, RegDataType::String, std::string(value));
  dirty_ = true;
}

void Registry::WriteFloat(std::string_view name, double value) {
  WriteBinaryData(name, &value, sizeof value);
}

void Registry::WriteBinaryData(std::string_view name, const void* buffer, int size) {
  RequireWrite(name);
  WriteRaw(handle_, currentParts_, name, RegDataType::Binary,
           std::string(static_cast<const char*>(buffer), static_cast<size_t>(size > 0 ? size : 0)));
  dirty_ = true;
}

}  // namespace ov::platform
