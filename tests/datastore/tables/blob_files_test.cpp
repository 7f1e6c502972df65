// The BLOB file operations of the jobs, sent and received tables as one
// table of cases: each class and column with its extension, null BLOBs,
// missing rows, archives that are refused or unreadable, a failure after
// the zip was written, empty and bare target names; then the fax as a TIFF
// and the log as text. After every case the work folder holds exactly the
// files the case may leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "datastore/tables/blob_files.h"
#include "datastore/tables/jobs_table.h"
#include "datastore/tables/main_tables.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "foundation/conversions/ovx_manager.h"
#include "foundation/conversions/tiff_pages.h"
#include "foundation/utils/path_utils.h"
#include "tests/datastore/tables/job_tables_support.h"
#include "tests/support/child_process.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;

enum class TBox { Jobs, OutBox, InBox };

std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.insert(e.path().string());
  return names;
}

class BlobFilesTest : public test::JobTablesTest {
 protected:
  void SetUp() override {
    JobTablesTest::SetUp();
    work_ = DataStoreWorkFolder();
    ASSERT_EQ(work_, tmp_ / "data/Orvane Fax Server Version 3/Work");
    // Job 1: a real fax and a cover; job 2: a zip of two entries and a
    // cover that is no zip; job 3: an entry named with a path, no cover.
    TResubmitRecord job;
    job.DocumentFile = SourceZip("fax.ovx", test::ReadFile(MakeOvx()));
    job.CoverFile = SourceZip("cover.fct", "cover template");
    ASSERT_TRUE(TJobsTableClass::AddJob(job));
    job.DocumentFile = SourceZip("one.ovx", "first entry");
    ASSERT_EQ(foundation::ZipOneFile(Source("two.ovx", "second entry"), job.DocumentFile, false, error_), 1);
    job.CoverFile = Source("junk.zip", "PK this is no archive");
    ASSERT_TRUE(TJobsTableClass::AddJob(job));
    job.DocumentFile = PythonZip("../escaped.ovx", "not an image");
    job.CoverFile.clear();
    ASSERT_TRUE(TJobsTableClass::AddJob(job));
    Insert("ovssent", {{"FS_OVXBLOB", SourceZip("sent.ovx", "sent image")}, {"FS_LOG", SourceZip("sent.log", "sent log")}});
    Insert("ovsrecv", {{"RF_OVXBLOB", SourceZip("recv.ovx", "received image")},
                       {"RF_RECEIPTBLOB", SourceZip("receipt.tif", "receipt page")},
                       {"RF_LOG", SourceZip("recv.log", "received log")}});
  }

  std::string MakeOvx() {
    foundation::TiffPage page;
    page.Width = 1728;
    page.Height = 120;
    page.Pixels.assign(page.RowBytes() * page.Height, 0);
    for (size_t i = 0; i < page.Pixels.size(); i += 7) page.Pixels[i] = 0xF0;
    const std::string tiff = tmp_ / "src/page.tif", ovx = tmp_ / "src/page.ovx";
    EXPECT_TRUE(foundation::WriteTiffPages(tiff, {page}));
    EXPECT_TRUE(foundation::TOVXManager::ConvertTifToOvx(tiff, ovx, false, error_)) << error_;
    return ovx;
  }

  // A zip of one entry with a stored name the foundation never writes.
  std::string PythonZip(const std::string& entry, const std::string& content) {
    const std::string zip = tmp_ / "src/python.zip";
    test::ChildProcess python({OV_PYTHON, "-c",
                               "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr(sys.argv[2], sys.argv[3])",
                               zip, entry, content},
                              tmp_ / "python.log");
    python.Start();
    EXPECT_TRUE(python.Wait(std::chrono::seconds(30)));
    EXPECT_EQ(python.ExitCode(), 0) << python.Log();
    return zip;
  }

  void Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& blobs) {
    dbengine::TOVDBSession session;
    session.SetAutoSessionName(true);
    session.SetActive(true);
    dbengine::TOVDBTable t;
    t.SetSessionName(session.SessionName());
    t.SetDatabaseName(data_);
    t.SetTableName(table);
    t.Open();
    t.Append();
    for (const auto& [column, file] : blobs) t.FieldByName(column).LoadFromFile(file);
    t.Post();
  }

  static bool Extract(TBox box, int32_t key, const std::string& column, std::string& error, std::string& file) {
    switch (box) {
      case TBox::Jobs: return TJobsTableClass::ExtractBlobToFile(key, column, error, file);
      case TBox::OutBox: return TOutBoxClass::ExtractBlobToFile(key, column, error, file);
      case TBox::InBox: return TInBoxClass::ExtractBlobToFile(key, column, error, file);
    }
    return false;
  }

  std::string work_;
  std::string error_;
};

TEST_F(BlobFilesTest, EachColumnOfEachTableAndEachFailure) {
  fs::create_directories(work_ + "/taken.ovx");  // the unzipped file cannot be written there
  struct TCase {
    const char* Name;
    TBox Box;
    int32_t Key;
    std::string Column;
    std::string Target;      // in: empty, a bare name or a path ("W/" is the work folder)
    bool Ok;
    std::string Error;       // exact, or the start of it when it ends with "*"
    std::string Content = "";    // of the target when Ok
    std::string Extension = "";  // of the target when Ok
  };
  const std::vector<TCase> cases = {
      {"job cover", TBox::Jobs, 1, "JOB_COVERBLOB", "", true, "", "cover template", ".fct"},
      {"job document by path", TBox::Jobs, 3, "JOB_OVXBLOB", "W/doc.ovx", true, "", "not an image", ".ovx"},
      {"sent image", TBox::OutBox, 1, "FS_OVXBLOB", "", true, "", "sent image", ".ovx"},
      {"sent log", TBox::OutBox, 1, "FS_LOG", "", true, "", "sent log", ".txt"},
      {"received image", TBox::InBox, 1, "RF_OVXBLOB", "", true, "", "received image", ".ovx"},
      {"received receipt", TBox::InBox, 1, "RF_RECEIPTBLOB", "", true, "", "receipt page", ".tif"},
      {"received log, bare name", TBox::InBox, 1, "RF_LOG", "mine.txt", true, "", "received log", ".txt"},
      {"null job cover", TBox::Jobs, 3, "JOB_COVERBLOB", "", false, "Blob Field: JOB_COVERBLOB is empty"},
      {"null sent receipt", TBox::OutBox, 1, "FS_RECEIPTBLOB", "", false, "Blob Field: FS_RECEIPTBLOB is empty"},
      {"missing job", TBox::Jobs, 9, "JOB_OVXBLOB", "", false, "9 Key not found in Jobs"},
      {"missing sent fax", TBox::OutBox, 9, "FS_OVXBLOB", "", false, "9 Key not found in OutBox"},
      {"missing received fax", TBox::InBox, 9, "RF_OVXBLOB", "", false, "9 Key not found in InBox"},
      {"two entries", TBox::Jobs, 2, "JOB_OVXBLOB", "", false, "Unzip File Failed"},
      {"no archive", TBox::Jobs, 2, "JOB_COVERBLOB", "", false, "Unzip File Failed"},
      {"target cannot be written", TBox::Jobs, 1, "JOB_OVXBLOB", "W/taken.ovx", false, "UnzipFile: CopyFile Failed*"},
      {"unknown column", TBox::OutBox, 1, "FS_NONE", "", false, "Field 'FS_NONE' not found"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::set<std::string> before = FilesIn(tmp_.path());
    std::string file = c.Target.rfind("W/", 0) == 0 ? work_ + "/" + c.Target.substr(2) : c.Target;
    const std::string given = file;
    std::string error = "stale";
    ASSERT_EQ(Extract(c.Box, c.Key, c.Column, error, file), c.Ok) << error;
    std::set<std::string> left = FilesIn(tmp_.path());
    for (const std::string& f : before) left.erase(f);
    if (!c.Ok) {
      if (c.Error.back() == '*')
        EXPECT_EQ(error.rfind(c.Error.substr(0, c.Error.size() - 1), 0), 0u) << error;
      else
        EXPECT_EQ(error, c.Error);
      EXPECT_EQ(file, given) << "the target is not returned";
      EXPECT_TRUE(left.empty()) << *left.begin();
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(fs::path(file).parent_path(), work_);
    EXPECT_EQ(fs::path(file).extension(), c.Extension);
    if (given.empty()) {
      EXPECT_EQ(fs::path(file).stem().string().size(), 32u) << file;
    } else if (given.find('/') == std::string::npos) {
      EXPECT_EQ(fs::path(file).filename(), given);
    }
    EXPECT_EQ(test::ReadFile(file), c.Content);
    // The target and its zip, nothing else; nothing by the entry's own name.
    EXPECT_EQ(left, (std::set<std::string>{file, foundation::ChangeFileExt(file, ".zip")}));
    fs::remove(file);
    fs::remove(foundation::ChangeFileExt(file, ".zip"));
  }
  EXPECT_FALSE(fs::exists(tmp_ / "data/Orvane Fax Server Version 3/escaped.ovx"));
}

TEST_F(BlobFilesTest, TheFaxAsATiffLeavesNoImageInTheWorkFolder) {
  std::string tiff, error;
  ASSERT_TRUE(TJobsTableClass::ExtractFaxToTif(1, tiff, error)) << error;
  EXPECT_EQ(fs::path(tiff).parent_path(), work_);
  EXPECT_EQ(fs::path(tiff).extension(), ".tif");
  std::vector<foundation::TiffPage> pages;
  ASSERT_TRUE(foundation::LoadTiffPages(tiff, pages));
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(FilesIn(work_), std::set<std::string>{tiff});

  // A given name is kept; an image that does not convert gives false and
  // the converter's text, and its work file goes too.
  std::string named = work_ + "/named.tif";
  ASSERT_TRUE(TOutBoxClass::ExtractFaxToTif(7, named, error) == false);
  EXPECT_EQ(error, "7 Key not found in OutBox");
  EXPECT_FALSE(TJobsTableClass::ExtractFaxToTif(3, named, error));
  EXPECT_NE(error, "");
  EXPECT_EQ(named, work_ + "/named.tif");
  EXPECT_EQ(FilesIn(work_), std::set<std::string>{tiff});
}

TEST_F(BlobFilesTest, TheLogAsTextGoesToTheWorkFolderAndItsPathIsReturned) {
  for (const auto box : {TBox::OutBox, TBox::InBox}) {
    for (const std::string& name : {std::string(), std::string("log.txt")}) {
      std::string text = name, error;
      const bool ok = box == TBox::OutBox ? TOutBoxClass::ExtractLogToText(1, text, error)
                                          : TInBoxClass::ExtractLogToText(1, text, error);
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(fs::path(text).parent_path(), work_);
      EXPECT_EQ(fs::path(text).extension(), ".txt");
      if (!name.empty()) {
        EXPECT_EQ(text, work_ + "/log.txt");
      }
      EXPECT_EQ(test::ReadFile(text), box == TBox::OutBox ? "sent log" : "received log");
    }
  }
  std::string text, error;
  EXPECT_FALSE(TInBoxClass::ExtractLogToText(5, text, error));
  EXPECT_EQ(error, "5 Key not found in InBox");
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace ov::datastore
