// The message codec against frames built byte by byte from the message
// layout, then checked once more by an independent script (struct, zlib,
// hashlib and openssl's Blowfish): sizes, compression bytes, the enciphered
// run, blocks and their bounds, the error context and the trace record.
#include "dbengine/core/remote/remote_message.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/text/field_types.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first by shifting, so the expected bytes do not depend on the byte order of
// the machine that runs the test.
void Append32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// A message laid out by hand: digest, total, compression byte, code,
// payload size, payload, zero padding to a multiple of 8.
Bytes HandFrame(const TOVDBDigest& digest, uint8_t compression, uint16_t code, const Bytes& payload) {
  Bytes b(digest.begin(), digest.end());
  // Integer division rounds the sum up to a multiple of 8: an empty payload gives 34 / 8 * 8 = 32,
  // and 13 bytes give 47 / 8 * 8 = 40. The payload size field keeps the real length, so a reader
  // can tell payload from padding.
  const uint32_t total = static_cast<uint32_t>((27 + payload.size() + 7) / 8 * 8);
  Append32(b, total);
  b.push_back(compression);
  Append16(b, code);
  Append32(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  b.resize(total, 0);
  return b;
}

Bytes Deflate(const Bytes& data, int level) {
  // compress2 reads the capacity from this variable and writes the packed size back, so the buffer
  // is cut to it.
  uLongf size = compressBound(data.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), level), Z_OK);
  out.resize(size);
  return out;
}

// A block payload: length then bytes.
Bytes Block(const Bytes& data) {
  Bytes b;
  Append32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The 15-character text repeats with each round shifted by 0 to 6, so byte 15 is 's' where byte 0
// is 'r'. The data packs well but is not constant, and a misplaced run of bytes would be noticed.
Bytes Patterned(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("remote message "[i % 15] + i / 15 % 7);
  return b;
}

void WriteFile(const std::string& path, const Bytes& data) {
  // Binary mode keeps each byte as it is. The stream closes on return, so the file is complete
  // before the script reads it.
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Builds a message with one block in the order the writer needs: code, Begin, block, Finish. The
// bytes are copied out because the writer's buffer goes away with it.
Bytes Finished(TOVDBEngineManager& engine, uint16_t code, const Bytes& blockData, TOVDBMessageForm form) {
  TOVDBMessageWriter w;
  w.SetCode(code);
  w.Begin();
  w.PutBuffer(blockData.data(), static_cast<uint32_t>(blockData.size()));
  w.Finish(engine, form);
  return Bytes(w.Data(), w.Data() + w.Size());
}

// Each test writes its frames under fixed names into its own temporary folder. The script reports
// on the files it finds there, so a test looks only for the "ok" line of its own kind.
class RemoteMessageTest : public ::testing::Test {
 protected:
  // Runs the checking script on the frames written to the folder; its
  // output ends in "ok" when every check passed.
  std::string RunChecker() {
    // The script gets the folder and the engine's signature, from which it can work out the digest
    // for itself. Error output is merged in, so a failing check shows its reason in the assertion.
    const std::string command = std::string(OV_PYTHON) + " " + OV_REMOTE_FRAME_CHECKER + " " + tmp_.path() +
                                " '" + engine_.EngineSignature() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char line[1024];
    while (pipe && std::fgets(line, sizeof line, pipe)) out += line;
    if (pipe) {
      EXPECT_EQ(::pclose(pipe), 0) << out;
    }
    return out;
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
};

TEST_F(RemoteMessageTest, EmptyRequestIs32BytesLaidOutByHand) {
  TOVDBMessageWriter w;
  w.SetCode(REQUEST_PING);
  w.Begin();
  w.Finish(engine_, {});
  const Bytes got(w.Data(), w.Data() + w.Size());
  EXPECT_EQ(got.size(), 32u);
  EXPECT_EQ(got, HandFrame(engine_.SignatureDigest(), 0, REQUEST_PING, {}));
  EXPECT_EQ(+w.LastHeader().TotalSize, 32u);
  EXPECT_EQ(+w.LastHeader().Code, REQUEST_PING);
  WriteFile(tmp_ / "empty.bin", got);
  const std::string out = RunChecker();
  EXPECT_NE(out.find("empty ok"), std::string::npos) << out;
}

TEST_F(RemoteMessageTest, CompressionLevelsFollowPayloadSizeAndServerVersion) {
  struct Case {
    const char* name;
    int64_t version;
    size_t data;  // bytes of the one block; the payload is 4 more
    uint8_t byte;
  };
  // The payload is the data plus 4. From 4.11 on, up to 16 bytes stay plain (byte 60), 17 to 1024
  // are packed at level 1 (byte 61), and larger ones at the configured level 6. The v445 rows
  // stand on both sides of each limit: 12 + 4 = 16 and 13 + 4 = 17, 1020 + 4 = 1024 and 1021 + 4 =
  // 1025. Version 4.10 uses level 6 for every size.
  const Case cases[] = {
      {"v411_10", 41100, 6, 60},     {"v411_500", 41100, 496, 61},  {"v411_5000", 41100, 4996, 6},
      {"v410_10", 41000, 6, 6},      {"v410_500", 41000, 496, 6},   {"v410_5000", 41000, 4996, 6},
      {"v445_16", 44500, 12, 60},    {"v445_17", 44500, 13, 61},    {"v445_1024", 44500, 1020, 61},
      {"v445_1025", 44500, 1021, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = Patterned(c.data);
    const Bytes payload = Block(data);
    TOVDBMessageForm form;
    form.PeerVersion = c.version;
    form.Compression = 6;
    const Bytes got = Finished(engine_, REQUEST_FIND, data, form);
    // The last digit is the level really used: 60 gives 0, so the payload goes out as it is, and
    // 61 gives 1.
    const int level = c.byte % 10;
    const Bytes sent = level ? Deflate(payload, level) : payload;
    EXPECT_EQ(got, HandFrame(engine_.SignatureDigest(), c.byte, REQUEST_FIND, sent));
    WriteFile(tmp_ / (std::string("comp_") + c.name + ".bin"), got);
    WriteFile(tmp_ / (std::string("comp_") + c.name + ".payload"), payload);

    TOVDBMessageReader r;
    ASSERT_EQ(r.Load(engine_, got.data(), got.size(), nullptr), TOVDBMessageFault::None);
    // The frame's own header holds the packed size; once loaded, the reader's header gives the
    // size after inflation.
    EXPECT_EQ(+r.Header().PayloadSize, payload.size());
    Bytes back(c.data);
    EXPECT_EQ(r.GetBuffer(back.data(), static_cast<uint32_t>(back.size())), c.data);
    EXPECT_EQ(back, data);
  }
  const std::string out = RunChecker();
  EXPECT_NE(out.find("compression ok 10"), std::string::npos) << out;
}

TEST_F(RemoteMessageTest, EncipheredRunMatchesOpensslAndLeavesEdgesPlain) {
  const TOVDBDigest key = Md5OfText("quorndimple");
  uint32_t size = 0;
  // The caller owns the cipher state and releases it with std::free, after the last message that
  // uses it.
  void* cipher = engine_.CryptoInit(key.data(), 16, size);
  const Bytes data = Patterned(37);
  TOVDBMessageForm plainForm;
  const Bytes plain = Finished(engine_, REQUEST_LOCATE, data, plainForm);
  TOVDBMessageForm form;
  form.Cipher = cipher;
  const Bytes enc = Finished(engine_, REQUEST_LOCATE, data, form);
  ASSERT_EQ(enc.size(), plain.size());
  // 37 data bytes make a payload of 41, and 27 + 41 = 68 is padded to 72. After the 20 plain bytes
  // of digest and total, 52 remain: six cipher blocks of 8 and a rest of 4. So bytes 20 to 67 are
  // enciphered and the last four stay plain.
  ASSERT_EQ((enc.size() - 20) % 8, 4u);
  EXPECT_TRUE(std::equal(enc.begin(), enc.begin() + 20, plain.begin()));
  EXPECT_TRUE(std::equal(enc.end() - 4, enc.end(), plain.end() - 4));
  EXPECT_FALSE(std::equal(enc.begin() + 20, enc.end() - 4, plain.begin() + 20));
  // A second message starts from the same initial vector.
  EXPECT_EQ(Finished(engine_, REQUEST_LOCATE, data, form), enc);

  TOVDBMessageReader r;
  ASSERT_EQ(r.Load(engine_, enc.data(), enc.size(), cipher), TOVDBMessageFault::None);
  Bytes back(37);
  r.GetBuffer(back.data(), 37);
  EXPECT_EQ(back, data);
  std::free(cipher);

  WriteFile(tmp_ / "enc.bin", enc);
  WriteFile(tmp_ / "enc.plain", plain);
  WriteFile(tmp_ / "enc.key", Bytes(key.begin(), key.end()));
  const std::string out = RunChecker();
  EXPECT_NE(out.find("encryption ok"), std::string::npos) << out;
}

TEST_F(RemoteMessageTest, TraceRecordOffsetsMatchTheScript) {
  // Zeroed first, so that the text left over in each field and the fields not set here have known
  // bytes in the file.
  TTraceRecord t{};
  t.Time = 46000.5;
  t.Event = TRACE_REPLY;
  // Four different bytes show the byte order at once; a value such as 0 or 1 in every byte could
  // not.
  t.Elapsed = 0x01020304;
  t.Encrypted = 1;
  t.Compression = 7;
  SetTraceText(t.Host, "host");
  SetTraceText(t.Address, "127.0.0.2");
  t.Port = 12005;
  SetTraceText(t.Service, "svc");
  SetTraceText(t.User, "user");
  t.RequestCode = 350;
  SetTraceText(t.RequestName, "REQUEST_FIND");
  t.RequestSize = 77;
  t.ReplyCode = 11276;
  // A text longer than its field is cut: 300 characters go in and 255 come back.
  SetTraceText(t.ReplyName, std::string(300, 'n'));
  // The top bit is set, so a script or field that took the size as signed would read it as
  // negative.
  t.ReplySize = 0xA0B0C0D0;
  EXPECT_EQ(TraceText(t.ReplyName).size(), 255u);
  Bytes raw(sizeof t);
  std::memcpy(raw.data(), &t, sizeof t);
  WriteFile(tmp_ / "trace.bin", raw);
  const std::string out = RunChecker();
  EXPECT_NE(out.find("trace ok"), std::string::npos) << out;
}

TEST_F(RemoteMessageTest, CompressionByteRule) {
  // The arguments are the level used and the level configured. When both agree the byte is the
  // level alone; when they differ it is the configured level times ten plus the level used, so 1
  // under 6 gives 61.
  EXPECT_EQ(CompressionByte(6, 6), 6);
  EXPECT_EQ(CompressionByte(0, 6), 60);
  EXPECT_EQ(CompressionByte(1, 6), 61);
  EXPECT_EQ(CompressionByte(0, 0), 0);
  EXPECT_EQ(CompressionLevelOf(61), 1);
  EXPECT_EQ(CompressionLevelOf(60), 0);
  EXPECT_EQ(ChooseCompressionLevel(41100, 0, 5000), 0);  // nothing configured: nothing compressed
}

TEST_F(RemoteMessageTest, RepliesOfEachCompressionByteUnpack) {
  const Bytes data = Patterned(300);
  const Bytes payload = Block(data);
  // Only the last digit decides how a reply is unpacked: 0 and 60 are plain, 1 and 61 are level 1,
  // 6 and 96 are level 6. The tens digit must not disturb the reader.
  for (uint8_t byte : std::initializer_list<uint8_t>{0, 1, 60, 61, 6, 96}) {
    SCOPED_TRACE(byte);
    const int level = byte % 10;
    const Bytes frame = HandFrame(engine_.SignatureDigest(), byte, 0, level ? Deflate(payload, level) : payload);
    TOVDBMessageReader r;
    ASSERT_EQ(r.Load(engine_, frame.data(), frame.size(), nullptr), TOVDBMessageFault::None);
    // Remaining counts unpacked bytes, 300 + 4 for the block length, whichever way the payload
    // travelled.
    EXPECT_EQ(r.Remaining(), payload.size());
    Bytes back(300);
    EXPECT_EQ(r.GetBuffer(back.data(), 300), 300u);
    EXPECT_EQ(back, data);
  }
}

TEST_F(RemoteMessageTest, HostileFramesAreRefusedBeforeAllocation) {
  struct Case {
    const char* name;
    Bytes frame;
    TOVDBMessageFault fault;
  };
  const TOVDBDigest sig = engine_.SignatureDigest();
  // Overwrites only the total at byte 16; the frame itself remains 32 bytes long, so the reader
  // must judge the number and not the data.
  auto withTotal = [&](uint32_t total) {
    Bytes f = HandFrame(sig, 0, 0, {});
    std::memcpy(f.data() + 16, &total, 4);
    return f;
  };
  Bytes payloadTooBig = HandFrame(sig, 0, 0, Bytes(13, 1));
  const uint32_t claimed = 14;  // total 40 holds 13 at most
  // The payload size sits at byte 23, after the digest, total, compression byte and code.
  std::memcpy(payloadTooBig.data() + 23, &claimed, 4);
  Bytes foreign = HandFrame(sig, 0, 0, {});
  foreign[3] ^= 0x55;
  // Compression byte 1 announces a zlib stream, but 0x77 cannot begin one: its low four bits are
  // 7, and deflate is 8.
  Bytes notZlib = HandFrame(sig, 1, 0, Bytes(40, 0x77));
  const Case cases[] = {
      {"total 2^31", withTotal(0x80000000u), TOVDBMessageFault::BadTotal},
      {"total 20", withTotal(20), TOVDBMessageFault::BadTotal},
      {"payload beyond the total", payloadTooBig, TOVDBMessageFault::BadPayload},
      {"foreign digest", foreign, TOVDBMessageFault::ForeignDigest},
      {"not a zlib stream", notZlib, TOVDBMessageFault::BadInflate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOVDBMessageReader r(1u << 20);
    EXPECT_EQ(r.Load(engine_, c.frame.data(), c.frame.size(), nullptr), c.fault);
    // No more than the one chunk may be held after a refusal, even for a claimed total of 2^31.
    EXPECT_LE(r.Capacity(), size_t{kMessageChunkSize});
  }
  // The default digest is accepted beside the engine's own.
  engine_.SetEngineSignature("another signature");
  const Bytes byDefault = HandFrame(TOVDBEngineManager::DefaultSignatureDigest(), 0, 0, {});
  TOVDBMessageReader r;
  EXPECT_EQ(r.Load(engine_, byDefault.data(), byDefault.size(), nullptr), TOVDBMessageFault::None);
}

TEST_F(RemoteMessageTest, InflationStopsAtTheCap) {
  // 8 MiB of zeros in about 8 KiB; the reader's cap is 1 MiB.
  const Bytes zeros(8u << 20, 0);
  const Bytes packed = Deflate(zeros, 9);
  // Keeps the frame small, so its total and payload size lie well under the cap and only inflation
  // can reach it.
  ASSERT_LT(packed.size(), 16u * 1024);
  const Bytes frame = HandFrame(engine_.SignatureDigest(), 9, 0, packed);
  TOVDBMessageReader r(1u << 20);
  EXPECT_EQ(r.Load(engine_, frame.data(), frame.size(), nullptr), TOVDBMessageFault::BadInflate);
  // The output that was already inflated is given up too: after the refusal the reader holds no
  // more than one chunk.
  EXPECT_LE(r.Capacity(), size_t{kMessageChunkSize});
}

TEST_F(RemoteMessageTest, BlocksAreBoundedByDataAndWidth) {
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t width;
    bool raises;
  };
  Bytes shortLength = {1, 0};
  // The block claims 10 bytes and 3 follow. The width of 16 used below would hold 10, so the lack
  // of data is the only cause of the refusal.
  Bytes longerThanData = {10, 0, 0, 0, 1, 2, 3};
  const Case cases[] = {
      {"fewer than 4 bytes for the length", shortLength, 8, true},
      {"a block longer than the data", longerThanData, 16, true},
      {"an 8-byte block into a 4-byte value", Block(Bytes(8, 9)), 4, true},
      {"a 4-byte block into a 4-byte value", Block({1, 2, 3, 4}), 4, false},
      {"a shorter block fits", Block({5}), 4, false},
  };
  // The frames themselves are sound and load without a fault. The bounds are checked when a block
  // is read, against the data left and against the caller's width.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = HandFrame(engine_.SignatureDigest(), 0, 0, c.payload);
    TOVDBMessageReader r;
    ASSERT_EQ(r.Load(engine_, frame.data(), frame.size(), nullptr), TOVDBMessageFault::None);
    uint8_t value[32];
    std::memset(value, 0xEE, sizeof value);
    if (c.raises) {
      try {
        r.GetBuffer(value, c.width);
        ADD_FAILURE() << "no error";
      } catch (const EOVDBEngineError& e) {
        EXPECT_EQ(e.Code(), OVDB_UNCOMPRESS);
      }
    } else {
      EXPECT_NO_THROW(r.GetBuffer(value, c.width));
    }
    // Bytes from the width on must keep the filler, whether the read raised or not.
    for (size_t i = c.width; i < sizeof value; ++i) ASSERT_EQ(value[i], 0xEE) << "written past the value at " << i;
  }
  // GetString on data shorter than the string's length.
  const Bytes frame = HandFrame(engine_.SignatureDigest(), 0, 0, {20, 0, 0, 0, 'a', 'b'});
  TOVDBMessageReader r;
  ASSERT_EQ(r.Load(engine_, frame.data(), frame.size(), nullptr), TOVDBMessageFault::None);
  std::string text;
  EXPECT_THROW(r.GetString(text), EOVDBEngineError);
}

TEST_F(RemoteMessageTest, StringsListsParamsAndErrorContextRoundTrip) {
  TOVDBMessageWriter w;
  w.SetCode(0);
  w.Begin();
  w.PutString("");
  w.PutString("orders");
  w.PutStringList({"a", "bc", ""});
  TOVDBFieldDescriptor d[2]{};
  d[0].DataType = FIELD_INTEGER;
  d[0].StoredSize = 4;
  d[0].Offset = 0;
  d[1].DataType = FIELD_BLOB;
  d[1].StoredSize = 8;
  d[1].Offset = 5;
  // Each field takes one leading byte plus its stored size. The integer fills bytes 0 to 4 with
  // the value 7, and the BLOB starts at 5, its length at 6 and its reference at 10, which makes 14
  // bytes.
  uint8_t record[14] = {1, 7, 0, 0, 0, 1};
  const uint32_t blobLength = 3, blobRef = 42;
  std::memcpy(record + 6, &blobLength, 4);
  std::memcpy(record + 10, &blobRef, 4);
  // The writer passes the reference and length it found in the record and sends the bytes it gets
  // back. The view points into a string literal, so it stays valid after the return.
  w.PutParams(2, d, record, [](uint32_t ref, uint32_t length) {
    EXPECT_EQ(ref, 42u);
    return std::string_view("xyz").substr(0, length);
  });
  w.Finish(engine_, {});

  // The parameter list as laid out: count, descriptors, values, BLOB bytes.
  Bytes params = Block({2, 0});
  // Each descriptor travels as one block of 768 raw bytes.
  for (const auto& one : d) {
    const auto* p = reinterpret_cast<const uint8_t*>(&one);
    const Bytes b = Block(Bytes(p, p + 768));
    params.insert(params.end(), b.begin(), b.end());
  }
  // The values follow in field order, each with its leading byte: 1 + 4 for the integer and 1 + 8
  // for the BLOB field. The BLOB's own bytes come after them as a block of their own.
  for (const Bytes& b : {Block(Bytes(record, record + 5)), Block(Bytes(record + 5, record + 14)), Block({'x', 'y', 'z'})})
    params.insert(params.end(), b.begin(), b.end());
  // The header is 27 bytes, the empty string 4 and "orders" 4 + 6. The list takes 4 + 4 for its
  // count, three lengths of 4 and the 3 characters of its items. Together that is 64.
  const uint32_t paramsStart = 27 + 4 + 4 + 6 + 4 + 4 * 4 + 1 + 2;
  ASSERT_EQ(w.PayloadSize() + 27, paramsStart + params.size());
  EXPECT_TRUE(std::equal(params.begin(), params.end(), w.Data() + paramsStart));

  TOVDBMessageReader r;
  ASSERT_EQ(r.Load(engine_, w.Data(), w.Size(), nullptr), TOVDBMessageFault::None);
  EXPECT_EQ(r.GetString(), "");
  EXPECT_EQ(r.GetString(), "orders");
  // GetStringList adds to the list it is given; the entry already there must survive.
  std::vector<std::string> list{"kept"};
  r.GetStringList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "bc", ""}));

  // An error reply: eight texts, then line and column from 4.09 on.
  TOVDBMessageWriter e;
  e.SetCode(OVDB_REMOTECOMMLOST);
  e.Begin();
  for (const char* s : {"u", "d", "t", "f", "i", "m", "p", "e"}) e.PutString(s);
  e.PutValue<uint32_t>(12);
  e.PutValue<uint32_t>(34);
  e.Finish(engine_, {});
  // The same reply is read twice. For a 4.08 server the reader leaves line and column at 0, even
  // though the bytes are present.
  for (int64_t version : {40900, 40800}) {
    TOVDBMessageReader er;
    ASSERT_EQ(er.Load(engine_, e.Data(), e.Size(), nullptr), TOVDBMessageFault::None);
    const TOVDBErrorContext c = er.GetErrorContext(version);
    // One different letter for each text, so joining the fields in the order of the wire shows any
    // two that were swapped.
    EXPECT_EQ(c.UserName + c.DatabaseName + c.TableName + c.FieldName + c.IndexName + c.Message +
                  c.ProcedureName + c.EventName,
              "udtfimpe");
    EXPECT_EQ(c.Line, version >= 40900 ? 12u : 0u);
    EXPECT_EQ(c.Column, version >= 40900 ? 34u : 0u);
  }
}

TEST_F(RemoteMessageTest, PaddingCarriesNothingOfAnEarlierMessage) {
  TOVDBMessageWriter w;
  w.Begin();
  // The long first message fills the writer's buffer with 0xAB. The second, shorter one reuses the
  // buffer, and its padding must be written as zeros instead of showing what lay there.
  const Bytes secret(200, 0xAB);
  w.PutBuffer(secret.data(), 200);
  w.Finish(engine_, {});
  w.Begin();
  w.PutBuffer("x", 1);
  w.PutBuffer("yz", 2);  // 27 + 11 bytes: two bytes of padding
  w.Finish(engine_, {});
  ASSERT_EQ(w.Size(), 40u);
  for (uint32_t i = 27 + 11; i < 40; ++i) EXPECT_EQ(w.Data()[i], 0) << i;
}

TEST_F(RemoteMessageTest, BuffersShrinkBackToOneChunk) {
  TOVDBMessageWriter w;
  w.Begin();
  const Bytes big(200000, 1);
  w.PutBuffer(big.data(), static_cast<uint32_t>(big.size()));
  w.Finish(engine_, {});
  // The buffer grows in whole chunks, and Shrink gives back all but the first.
  EXPECT_EQ(w.Capacity() % kMessageChunkSize, 0u);
  EXPECT_GT(w.Capacity(), size_t{kMessageChunkSize});
  w.Shrink();
  EXPECT_EQ(w.Capacity(), size_t{kMessageChunkSize});
}

// A seed that cannot be opened gives an empty result, which the caller must test for, as the loop
// below does before loading.
Bytes ReadSeed(const std::string& name) {
  std::ifstream f(std::string(OV_REMOTE_SEEDS) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The fuzz target's seeds were written by a script from the layout (the
// enciphered one by openssl): the reader takes them as the script meant.
TEST_F(RemoteMessageTest, ScriptWrittenRepliesReadBack) {
  // The key must come from the same text the script used for the enciphered seed, or that reply
  // would not load.
  const TOVDBDigest key = Md5OfText("quorndimple");
  uint32_t size = 0;
  void* cipher = engine_.CryptoInit(key.data(), 16, size);
  struct Case {
    const char* seed;
    bool enciphered;
    uint16_t code;
    std::vector<std::string> strings;  // the payload read as string blocks
  };
  // A string list is a 4-byte count block followed by its strings, so read as plain strings the
  // count 3 comes first. Texts with zero bytes are built with an explicit length, because a bare
  // literal would stop at the first zero. The password callback is just its two-byte kind, 0.
  const Case cases[] = {
      {"empty.bin", false, 0, {}},
      {"strings_level1.bin", false, 0, {std::string("\3\0\0\0", 4), "a", "bc", ""}},
      {"small_level0.bin", false, 0, {std::string(10, 'x')}},
      {"enciphered.bin", true, 0, {"secret reply"}},
      {"callback_password.bin", false, OVDB_REMOTECALLBACK, {std::string(2, '\0')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Bytes seed = ReadSeed(c.seed);
    ASSERT_FALSE(seed.empty());
    TOVDBMessageReader r;
    ASSERT_EQ(r.Load(engine_, seed.data(), seed.size(), c.enciphered ? cipher : nullptr), TOVDBMessageFault::None);
    EXPECT_EQ(r.Code(), c.code);
    std::vector<std::string> got;
    while (r.Remaining() > 0) got.push_back(r.GetString());
    EXPECT_EQ(got, c.strings);
  }
  const Bytes errorSeed = ReadSeed("error_context.bin");
  TOVDBMessageReader r;
  ASSERT_EQ(r.Load(engine_, errorSeed.data(), errorSeed.size(), nullptr), TOVDBMessageFault::None);
  // Read with the client's own version, which is past 4.09, so the position is taken from the
  // reply as well.
  const TOVDBErrorContext context = r.GetErrorContext(kRemoteEngineVersion);
  EXPECT_EQ(context.TableName, "orders");
  EXPECT_EQ(context.Message, "no such table");
  EXPECT_EQ(context.Column, 9u);
  std::free(cipher);
}

TEST_F(RemoteMessageTest, EveryVersionGateIsDecidedInOnePlace) {
  // Each pair takes the last version without a feature and the first one with it, so a limit moved
  // by one fails here. UserMaxConnections is the exception: it is only shown to be off at 4.08 and
  // on for this engine's version.
  EXPECT_FALSE(PeerHas(41099, TOVDBRemoteGate::SmallPayloadLevels));
  EXPECT_TRUE(PeerHas(41100, TOVDBRemoteGate::SmallPayloadLevels));
  EXPECT_FALSE(PeerHas(40899, TOVDBRemoteGate::ErrorPosition));
  EXPECT_TRUE(PeerHas(40900, TOVDBRemoteGate::ErrorPosition));
  EXPECT_FALSE(PeerHas(42299, TOVDBRemoteGate::ConnectReplyValue));
  EXPECT_TRUE(PeerHas(42300, TOVDBRemoteGate::ConnectReplyValue));
  EXPECT_FALSE(PeerHas(43799, TOVDBRemoteGate::ServerSessionName));
  EXPECT_TRUE(PeerHas(43800, TOVDBRemoteGate::ServerSessionName));
  EXPECT_FALSE(PeerHas(40800, TOVDBRemoteGate::UserMaxConnections));
  EXPECT_TRUE(PeerHas(kRemoteEngineVersion, TOVDBRemoteGate::UserMaxConnections));
}

}  // namespace
}  // namespace ov::dbengine
