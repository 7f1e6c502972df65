/*
 * Turns a client object into the byte string that the client's component streaming reads.
 * StreamBytes makes the calls in stream order and the writer only appends, so the order of the
 * calls is the format. Each text picks its own value kind from its content and length.
 */
#include "datastore/server/client_object.h"

#include <cassert>
#include <string_view>

#include "platform/text.h"

namespace ov::datastore {

namespace {

class TComponentWriter {
 public:
  void Bytes(std::string_view bytes) { out_.append(bytes); }
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void Int32(uint32_t n) {
    // Lowest byte first: 300 is 0x12C and goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(n >> (8 * i)));
  }
  // Names of classes and properties: ASCII, at most 255 characters.
  void ShortString(std::string_view s) {
    assert(s.size() <= 255);
    Byte(static_cast<uint8_t>(s.size()));
    Bytes(s);
  }
  void Text(std::string_view cp1252) {
    const std::string utf8 = platform::Cp1252ToUtf8(cp1252);
    // ASCII is the same in both encodings, so a difference means that some character lies beyond
    // it: an e with an acute accent is the one byte E9 before and the two bytes C3 A9 after, and
    // the length written is 2.
    if (utf8 != cp1252) {
      Byte(kValueUtf8String);
      Int32(static_cast<uint32_t>(utf8.size()));
      Bytes(utf8);
    } else if (utf8.size() <= 255) {
      Byte(kValueString);
      ShortString(utf8);
    } else {
      Byte(kValueLString);
      Int32(static_cast<uint32_t>(utf8.size()));
      Bytes(utf8);
    }
  }
  void TextProperty(std::string_view name, std::string_view value) {
    if (value.empty()) return;
    ShortString(name);
    Text(value);
  }
  void ListProperty(std::string_view name, const foundation::StringList& lines) {
    if (lines.empty()) return;
    ShortString(std::string(name) + ".Strings");
    Byte(kValueList);
    // An empty line is still written, as 6 and 0, so the lines keep their positions; that matters
    // where lists run in parallel.
    for (const std::string& line : lines) Text(line);
    Byte(kValueNull);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string TClientObject::StreamBytes() const {
  TComponentWriter w;
  w.Bytes("TPF0");
  w.ShortString(kClassName);
  w.ShortString("");
  w.TextProperty("ClientName", ClientName);
  w.TextProperty("DataPath", DataPath);
  w.ListProperty("ModemList", ModemList);
  w.ListProperty("AdminList", AdminList);
  w.ListProperty("CheckInList", CheckInList);
  w.ListProperty("CanSendList", CanSendList);
  w.ListProperty("SeeAllSentList", SeeAllSentList);
  w.ListProperty("RecvVisibleList", RecvVisibleList);
  w.ListProperty("CanAutoImportList", CanAutoImportList);
  w.ListProperty("ILockedFolders", ILockedFolders);
  w.ListProperty("OLockedFolders", OLockedFolders);
  w.ListProperty("IRegistryFolders", IRegistryFolders);
  w.ListProperty("ORegistryFolders", ORegistryFolders);
  w.TextProperty("Password", Password);
  w.Byte(kValueNull);
  w.Byte(kValueNull);
  return w.Take();
}

}  // namespace ov::datastore
