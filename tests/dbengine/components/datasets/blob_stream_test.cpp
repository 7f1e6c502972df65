// The BLOB stream: modes and their refusals, streams on a field already
// changed, Seek, SetSize and Truncate, the streambuf face, and BLOB fields
// to and from files.
#include "dbengine/components/datasets/blob_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>

#include "tests/dbengine/components/datasets/datasets_support.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;
using test::TTableDataSet;

// Every test works on one jobs table and its BLOB fields, opening streams on them through
// CreateBlobStream in a read, write or read-write mode. Changes made by a stream belong to the
// record being edited: Post keeps them and Cancel drops them. So the tests put Edit before the
// writing streams, and let those go out of scope before Post.
class BlobStreamTest : public test::DataSetTest {
 protected:
  void SetUp() override {
    test::DataSetTest::SetUp();
    CreateJobs();
    FillJobs(1);
    table_ = std::make_unique<TTableDataSet>(*db_, "jobs");
    table_->Open();
  }
  // The data set refers to the base fixture's database, so it must go before that is torn down.
  void TearDown() override {
    table_.reset();
    test::DataSetTest::TearDown();
  }
  TField& Image() { return table_->FieldByName("Image"); }
  // Moves the stream to its start and leaves it behind the bytes read, so callers must seek again
  // before relying on a position. The result is cut to the count Read reports, and zero bytes
  // inside it are kept.
  static std::string ReadAll(TOVDBBlobStream& s) {
    std::string out(static_cast<size_t>(s.GetBlobSize()), '\0');
    s.Seek(0, 0);
    out.resize(static_cast<size_t>(s.Read(out.data(), static_cast<int32_t>(out.size()))));
    return out;
  }
  std::unique_ptr<TTableDataSet> table_;
};

TEST_F(BlobStreamTest, WriteModesAreRefusedOutsideEditAndOnReadOnlyFields) {
  EXPECT_EQ(RefusalOf([&] { table_->CreateBlobStream(Image(), bmWrite); }), "Dataset is not in edit or insert mode");
  EXPECT_EQ(RefusalOf([&] { table_->CreateBlobStream(Image(), bmReadWrite); }),
            "Dataset is not in edit or insert mode");
  // Now both reasons to refuse hold at once, no edit mode and a read-only field, so the message
  // shows which is checked first.
  Image().SetReadOnly(true);
  EXPECT_EQ(RefusalOf([&] { table_->CreateBlobStream(Image(), bmWrite); }), "Field 'Image' cannot be modified")
      << "the read-only field is named first";
  Image().SetReadOnly(false);
  // Reading needs no edit mode.
  EXPECT_NO_THROW(table_->CreateBlobStream(Image(), bmRead));
  EXPECT_EQ(RefusalOf([&] { table_->CreateBlobStream(table_->FieldByName("Name"), bmRead); }),
            "Cannot access field 'Name' as type Blob");
}

TEST_F(BlobStreamTest, WritingSeekingSizingAndASecondStreamOnAChangedField) {
  table_->Edit();
  {
    // A write stream empties the BLOB even when nothing is written.
    auto s = table_->CreateBlobStream(Image(), bmWrite);
    EXPECT_TRUE(s->Opened());
  }
  EXPECT_TRUE(Image().Modified());
  EXPECT_TRUE(table_->Modified());
  {
    auto s = table_->CreateBlobStream(Image(), bmReadWrite);
    EXPECT_EQ(s->Write("abc", 3), 3);
    // Origin 1 counts from the current position: 3 + 5 = 8, while the BLOB ends at 3.
    EXPECT_EQ(s->Seek(5, 1), 8) << "beyond the end, no bounds";
    EXPECT_EQ(s->Write("XY", 2), 2);
    EXPECT_EQ(s->GetBlobSize(), 10);
    // The write at 8 fills bytes 3 to 7 with zeros. The explicit length is needed because a plain
    // literal would end at the first zero.
    EXPECT_EQ(ReadAll(*s), std::string("abc\0\0\0\0\0XY", 10));
    // Origin 2 counts from the end: 10 - 2 = 8. Two bytes are left there, so the next read returns
    // 2 and the one after it 0.
    EXPECT_EQ(s->Seek(-2, 2), 8);
    char two[2];
    EXPECT_EQ(s->Read(two, 5), 2) << "only what the BLOB holds";
    EXPECT_EQ(s->Read(two, 1), 0);
  }
  {
    // The BLOB the first stream changed is read as it stands, not reopened.
    auto s = table_->CreateBlobStream(Image(), bmRead);
    EXPECT_EQ(s->GetBlobSize(), 10);
    EXPECT_FALSE(s->Modified());
    s->SetSize(10);
    EXPECT_FALSE(s->Modified()) << "the same size changes nothing";
  }
  {
    auto s = table_->CreateBlobStream(Image(), bmReadWrite);
    s->SetSize(4);
    EXPECT_TRUE(s->Modified());
    // Cut to 4, the BLOB is "abc" and one zero; grown to 6 it gets zeros and not the old bytes
    // back.
    s->SetSize(6);
    EXPECT_EQ(ReadAll(*s), std::string("abc\0\0\0", 6));
    // Truncate cuts at the current position, so seeking to 2 first leaves "ab".
    s->Seek(2, 0);
    s->Truncate();
    EXPECT_EQ(s->GetBlobSize(), 2);
  }
  table_->Post();
  EXPECT_EQ(Image().AsString(), "ab");
  table_->Edit();
  Image().SetAsString("changed");
  table_->Cancel();
  EXPECT_EQ(Image().AsString(), "ab") << "Cancel drops the unsaved BLOB";
}

TEST_F(BlobStreamTest, StreamBufFace) {
  table_->Edit();
  {
    auto s = table_->CreateBlobStream(table_->FieldByName("Note"), bmWrite);
    TOVDBBlobStreamBuf buf(*s);
    std::ostream out(&buf);
    out << "line one\n" << 42 << '\n';
  }
  table_->Post();
  auto s = table_->CreateBlobStream(table_->FieldByName("Note"), bmRead);
  TOVDBBlobStreamBuf buf(*s);
  std::istream in(&buf);
  std::string first;
  int number = 0;
  std::getline(in, first);
  in >> number;
  EXPECT_EQ(first, "line one");
  EXPECT_EQ(number, 42);
  // Offset 5 is the "o" of "one" in the first line, so this goes back over text already read.
  in.seekg(5);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "one");
}

TEST_F(BlobStreamTest, AMegabyteFileIsSavedAndLoadedByteIdentical) {
  const std::string source = dir_.path() + "/page.tif", target = dir_.path() + "/back.tif";
  std::string bytes(1 << 20, '\0');
  // A fixed seed gives the same bytes in every run, and random ones include zeros and line ends
  // that a text conversion would spoil.
  std::mt19937 rng(7);
  for (char& c : bytes) c = static_cast<char>(rng());
  {
    std::ofstream f(source, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  table_->Edit();
  Image().LoadFromFile(source);
  table_->Post();
  table_->Close();

  // A second data set, opened after the first is closed, has to fetch the BLOB from the table.
  TTableDataSet again(*db_, "jobs");
  again.Open();
  again.FieldByName("Image").SaveToFile(target);
  std::ifstream f(target, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back.size(), bytes.size());
  // Compared as a truth value, so a mismatch does not print two megabytes.
  EXPECT_TRUE(back == bytes);
  EXPECT_EQ(RefusalOf([&] { again.FieldByName("Image").SaveToFile(dir_.path() + "/no/such/folder/x"); }),
            "Cannot create file \"" + dir_.path() + "/no/such/folder/x\"");
  // In edit mode, so that the refusal is about the missing file and not the state of the data set.
  again.Edit();
  EXPECT_EQ(RefusalOf([&] { again.FieldByName("Image").LoadFromFile(dir_.path() + "/missing"); }),
            "Cannot open file \"" + dir_.path() + "/missing\"");
  again.Cancel();
}

}  // namespace
}  // namespace ov::dbengine
