/*
 * Checks the path helpers in two ways. The plain tests compare path texts, extensions and masks
 * against small tables and touch no files. The fixture tests build a real folder tree below the
 * fixture's temporary folder, call the helpers on it, and look at the result through stat or
 * through other helpers. Inside such a test the steps share that tree, so each expectation depends
 * on the files and modes the earlier steps left behind.
 */
#include "foundation/utils/path_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using test::WriteFile;

class PathUtilsTest : public test::TempEnvTest {
 protected:
  // The struct is zeroed first, so a path that stat cannot read gives mode 0 instead of stray
  // bits.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST(PathUtils, PathTexts) {
  struct {
    const char* in;
    const char* included;
    const char* excluded;
  } cases[] = {
      {"/data", "/data/", "/data"},
      {"/data/", "/data/", "/data"},
      {"", "/", ""},
      {"/", "/", ""},
  };
  for (auto c : cases) {
    EXPECT_EQ(IncludeBackslash(c.in), c.included) << c.in;
    EXPECT_EQ(ExcludeBackslash(c.in), c.excluded) << c.in;
  }
  // An empty part adds no separator of its own: "A", "", "B" gives "/x/A/B" and not "/x/A//B".
  EXPECT_EQ(BuildPath("/x", {"A", "", "B"}), "/x/A/B");
  EXPECT_EQ(BuildPath("/x", {}), "/x");
}

TEST(PathUtils, ChangeFileExt) {
  // Only a dot in the last path step starts an extension, so "/a.b/fax" gains ".tif" while its
  // folder keeps the dot. With two dots the last one counts, and an empty extension removes the
  // old one.
  struct Case {
    const char* file;
    const char* ext;
    const char* expected;
  } cases[] = {{"/a/fax.tif", ".ovx", "/a/fax.ovx"},     {"/a/fax.page.tif", ".pdf", "/a/fax.page.pdf"},
               {"/a.b/fax", ".tif", "/a.b/fax.tif"},       {"fax", ".tif", "fax.tif"},
               {"/a/FAX.OVX", "", "/a/FAX"}};
  for (const Case& c : cases) EXPECT_EQ(ChangeFileExt(c.file, c.ext), c.expected) << c.file;
}

TEST(PathUtils, Masks) {
  // Case is ignored, "*.*" also takes a name without a dot, and "?" stands for exactly one
  // character, so "fax12.ovx" fails against "fax?.ovx".
  struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"jobs.ovdata", "*.ovdata", true},  {"JOBS.OVDATA", "*.ovdata", true}, {"jobs.ovidx", "*.ovdata", false},
      {"README", "*.*", true},            {"a.b.c", "*.c", true},            {"fax1.ovx", "fax?.ovx", true},
      {"fax12.ovx", "fax?.ovx", false},   {"x", "", false},
  };
  for (auto c : cases) EXPECT_EQ(MatchesFileMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

TEST_F(PathUtilsTest, SpecialFolders) {
  EXPECT_EQ(GetDefaultDataPath(), tmp_ / "root/faxserver3/Data");
  EXPECT_EQ(GetTempFolder(), tmp_ / "tmp/");
  EXPECT_EQ(GetLocalAppDataFolder(), tmp_ / "data/");
}

TEST_F(PathUtilsTest, FoldersAndFiles) {
  std::string dir = tmp_ / "work";
  EXPECT_FALSE(SafeForceDirectories(""));
  ASSERT_TRUE(SafeForceDirectories(dir + "/a/b"));
  WriteFile(dir + "/one.txt", "12345");
  WriteFile(dir + "/.hidden", "x");
  WriteFile(dir + "/a/inner.txt", "inner");

  EXPECT_TRUE(FolderExists(dir));
  EXPECT_FALSE(FolderExists(dir + "/one.txt"));
  EXPECT_FALSE(FolderExists(""));
  EXPECT_EQ(FileSizeOf(dir + "/one.txt"), 5);
  // a/inner.txt also holds five bytes, so a total that went into subfolders would be 10 here.
  EXPECT_EQ(FileSizeOf(dir + "/*.txt"), 5);
  EXPECT_EQ(FileSizeOf(dir + "/none*"), 0);

  int count = 0;
  double size = 0;
  FolderFileStats(dir, count, size);
  // one.txt with 5 bytes and .hidden with 1 make two files and 6 bytes; the file below "a" is not
  // counted.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 6.0);

  StringList files, folders;
  ListFiles(files, dir, "*.*", true);
  // A folder is read in no fixed order, so the list is sorted before it is compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (StringList{dir + "/.hidden", dir + "/one.txt"}));
  ListSubfolders(folders, dir);
  EXPECT_EQ(folders, StringList{"a"});

  // Made read-only before the folder is emptied, which shows that EmptyFolder removes such files
  // too.
  SetFileReadOnly(dir + "/one.txt");
  EXPECT_EQ(Mode(dir + "/one.txt") & 0222, 0u);
  EmptyFolder(dir);
  files.clear();
  ListFiles(files, dir, "*.*", false);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(FolderExists(dir + "/a/b"));
  EXPECT_EQ(test::ReadFile(dir + "/a/inner.txt"), "inner");

  // Nothing raises for what is not there.
  files.clear();
  ListFiles(files, tmp_ / "missing", "*.*", false);
  EXPECT_TRUE(files.empty());
  // count still holds 2 from the earlier call, so the 0 shows that the output is reset even when
  // the folder is missing.
  FolderFileStats(tmp_ / "missing", count, size);
  EXPECT_EQ(count, 0);
  DeleteFileIfExists(tmp_ / "missing/file");
  ClearReadOnlyIfExists(tmp_ / "missing/file");
}

TEST_F(PathUtilsTest, NamesAreWindows1252AndUtf8OnTheFileSystem) {
  // "Müller" in the code page; the file system holds the UTF-8 name, as the
  // TIFF routines write it.
  const std::string dir = tmp_ / "M\xFCller";
  ASSERT_TRUE(SafeForceDirectories(dir));
  struct stat st {};
  EXPECT_EQ(::stat((tmp_ / "M\xC3\xBCller").c_str(), &st), 0);
  EXPECT_TRUE(FolderExists(dir));
  WriteFile(tmp_ / "M\xC3\xBCller/f\xC3\xBC.txt", "12");
  EXPECT_TRUE(FileExists(dir + "/f\xFC.txt"));
  // DC is the capital of FC in Windows-1252, so the mask has to ignore case beyond ASCII to find
  // the two-byte file.
  EXPECT_EQ(FileSizeOf(dir + "/F\xDC*"), 2);
  StringList files, folders;
  ListFiles(files, dir, "*.txt", true);
  EXPECT_EQ(files, StringList{dir + "/f\xFC.txt"});
  ListSubfolders(folders, tmp_.path());
  EXPECT_NE(std::find(folders.begin(), folders.end(), "M\xFCller"), folders.end());
  DeleteFileIfExists(dir + "/f\xFC.txt");
  EXPECT_FALSE(FileExists(dir + "/f\xFC.txt"));
}

TEST_F(PathUtilsTest, ReadOnlyAttributes) {
  std::string dir = tmp_ / "tree";
  ASSERT_TRUE(SafeForceDirectories(dir + "/one/two"));
  WriteFile(dir + "/one/file.txt", "x");
  WriteFile(dir + "/jobs.ovdata", "x");
  WriteFile(dir + "/jobs.OVIDX", "x");
  WriteFile(dir + "/notes.txt", "x");
  for (const char* f : {"/one/file.txt", "/jobs.ovdata", "/jobs.OVIDX", "/notes.txt"}) SetFileReadOnly(dir + f);
  ::chmod((dir + "/one/two").c_str(), 0555);

  EXPECT_TRUE(FileExists(dir + "/notes.txt"));
  EXPECT_FALSE(FileExists(dir + "/one")) << "a folder is no file";
  EXPECT_FALSE(FileExists(dir + "/missing"));

  ClearFolderTreeReadOnly(dir);
  EXPECT_NE(Mode(dir + "/one/two") & 0200, 0u);
  EXPECT_EQ(Mode(dir + "/one/file.txt") & 0222, 0u);  // files are not touched

  // Table files are picked by extension in either case, so jobs.OVIDX becomes writable and
  // notes.txt stays read-only.
  ClearTableFilesReadOnly(dir);
  EXPECT_NE(Mode(dir + "/jobs.ovdata") & 0200, 0u);
  EXPECT_NE(Mode(dir + "/jobs.OVIDX") & 0200, 0u);
  EXPECT_EQ(Mode(dir + "/notes.txt") & 0222, 0u);

  // Clearing gives write to the owner and to a group that may read, never to others.
  ::chmod((dir + "/notes.txt").c_str(), 0444);
  ClearFileReadOnly(dir + "/notes.txt");
  // Owner and group go from 4 to 6 and others stay at 4.
  EXPECT_EQ(Mode(dir + "/notes.txt"), 0664u);
}

}  // namespace
}  // namespace ov::foundation
