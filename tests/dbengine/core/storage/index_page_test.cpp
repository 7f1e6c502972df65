// Index pages against the golden pages of make_table_fixtures.py: every page
// form read as written, saved back byte for byte (also when built anew
// through the page operations, and enciphered), the page operations, and
// damaged images that must give 8965 without reading out of bounds.
#include "dbengine/core/storage/index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/dbengine/core/storage/index_fixture.h"

namespace ov::dbengine {
namespace {

using namespace std::string_literals;
using test::ErrorOf;
using test::FloatKey;
using test::Int32Part;
using test::IntKey;
using test::KeyOf;
using test::TextKey;

// One expected entry. d counts the leading bytes shared with the key before it, t the zero bytes
// cut from the key's end, and both are 0 on plain pages.
struct TEntry {
  std::string key;
  // A page number on branch pages, the record's number on leaves.
  int32_t pointer;
  int32_t subtree;  // what GetSubtreeKeyCount gives
  int d, t;
};

// Everything expected of one page of orders.idx. The loading test compares a page with it, and the
// saving test builds the page anew from it.
struct TGoldenPage {
  const char* what;
  int32_t page;
  int index;
  uint8_t type;
  // compressed is the stored size of all entries together, without the page header, and 0 where
  // the entries are plain.
  int32_t prior, next, compressed;
  std::vector<TEntry> entries;
};

// The compressed sizes can be added up from d and t. Duplicate-byte stores d, the rest of the key
// and the pointer: 1 + 5 + 4 and 1 + 2 + 4 give 17. Trailing-byte stores t likewise: 1 + 8 + 4 and
// 1 + 7 + 4 give 25. Full compression stores both d and t: 2 + 11 + 4, 2 + 1 + 4 and 2 + 10 + 4
// give 40.
const std::vector<TGoldenPage>& GoldenPages() {
  static const std::vector<TGoldenPage> pages = {
      {"plain root leaf, key length 5", test::kPagePrimary, 0, kRootLeafPage, 0, 0, 0,
       {{IntKey(1), 1, 1, 0, 0}, {IntKey(3), 3, 1, 0, 0}}},
      {"duplicate-byte, the d = 3 entry", test::kPageDup, 1, kRootLeafPage, 0, 0, 17,
       {{IntKey(5), 1, 1, 0, 0}, {IntKey(256), 3, 1, 3, 0}}},
      {"trailing-byte, key length 9, the RecordID kept when zero", test::kPageTrail, 2, kRootLeafPage, 0, 0, 25,
       {{IntKey(256) + Int32Part(3), 3, 1, 0, 1}, {IntKey(65536) + "\0\0\0\0"s, 1, 1, 0, 2}}},
      {"full compression, nothing cut behind a long prefix", test::kPageFull, 3, kRootLeafPage, 0, 0, 40,
       {{TextKey("Gadget") + Int32Part(1), 1, 1, 0, 15},
        {TextKey("Gadget") + Int32Part(3), 3, 1, 25, 0},
        {TextKey("Widget") + Int32Part(2), 2, 1, 1, 15}}},
      {"root branch with counts", test::kPageBranch, 4, kRootBranchPage, 0, 0, 0,
       {{FloatKey(-2.0) + Int32Part(2), 6, 2, 0, 0}, {FloatKey(12.5) + Int32Part(3), 7, 1, 0, 0}}},
      {"leaf linked forward", 6, 4, kLeafPage, 0, 7, 0,
       {{FloatKey(-2.0) + Int32Part(2), 2, 1, 0, 0}, {FloatKey(1.5) + Int32Part(1), 1, 1, 0, 0}}},
      {"leaf linked back", 7, 4, kLeafPage, 6, 0, 0, {{FloatKey(12.5) + Int32Part(3), 3, 1, 0, 0}}},
      {"root branch without counts", test::kPageNoStats, 5, kRootBranchPage, 0, 0, 0,
       {{TextKey("Gadget") + Int32Part(1), 9, 0, 0, 0}, {TextKey("Widget") + Int32Part(2), 10, 0, 0, 0}}},
      {"plain leaf, key length 26, linked forward", test::kPageNoStats + 1, 5, kLeafPage, 0, test::kPageNoStats + 2, 0,
       {{TextKey("Gadget") + Int32Part(1), 1, 1, 0, 0}, {TextKey("Gadget") + Int32Part(3), 3, 1, 0, 0}}},
      {"plain leaf, key length 26, linked back", test::kPageNoStats + 2, 5, kLeafPage, test::kPageNoStats + 1, 0, 0,
       {{TextKey("Widget") + Int32Part(2), 2, 1, 0, 0}}},
      {"free page", test::kPageFree, 0, kLeafPage, 0, 0, 0, {}},
  };
  return pages;
}

// Saves the page into a block filled with 0xAA, so a byte that SaveToDisk leaves unwritten stands
// out against the expected zeros instead of passing by luck.
std::string Image(TOVDBPage& page) {
  std::string out(test::kFixturePageSize, '\xAA');
  page.SaveToDisk(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

class IndexPageTest : public test::TIndexFixture {
 protected:
  // The base goes first: it writes orders.idx and opens the data file that OpenIndex hands to
  // file_.
  void SetUp() override {
    TIndexFixture::SetUp();
    OpenIndex(file_);
  }
  // Gives page n through the file's buffer cache. Loops over pages give it back with
  // ReleaseBuffer; tests that change a page work on a copy made with Assign, so the cached one
  // stays as read.
  TOVDBPage* Get(int index, int32_t n) {
    TOVDBBuffer* b = nullptr;
    EXPECT_TRUE(file_.GetBuffer(&cursor_, index, b, kDirectionNone, false, n));
    return static_cast<TOVDBPage*>(b);
  }

  // Built on the base's table_, and as a member of the derived class destroyed before it and
  // before data_.
  TOVDBIndexFile file_{&table_};
};

TEST_F(IndexPageTest, EveryPageFormLoadsAsWritten) {
  for (const TGoldenPage& g : GoldenPages()) {
    SCOPED_TRACE(g.what);
    TOVDBPage* p = Get(g.index, g.page);
    EXPECT_EQ(p->PageType(), g.type);
    EXPECT_EQ(p->PriorPage(), g.prior);
    EXPECT_EQ(p->NextPage(), g.next);
    EXPECT_EQ(p->CompressedSize(), g.compressed);
    // Stops here on a wrong count, as the loop below indexes the expected entries by the page's
    // own count.
    ASSERT_EQ(p->KeyCount(), static_cast<int32_t>(g.entries.size()));
    // In memory an entry takes its key length plus 10 bytes, however short its stored form: the
    // two duplicate-byte entries take 30 bytes here and 17 on disk.
    EXPECT_EQ(p->DataSize(), p->KeyCount() * (p->KeyLength() + 10));
    // Entries are numbered from 1, the expected vector from 0.
    for (int32_t n = 1; n <= p->KeyCount(); ++n) {
      const TEntry& e = g.entries[static_cast<size_t>(n - 1)];
      EXPECT_EQ(KeyOf(*p, n), e.key) << "entry " << n;
      EXPECT_EQ(p->GetKeyPointer(n), e.pointer);
      EXPECT_EQ(p->GetSubtreeKeyCount(n), e.subtree);
      EXPECT_EQ(p->GetDupCount(n), e.d);
      EXPECT_EQ(p->GetTrailCount(n), e.t);
    }
    file_.ReleaseBuffer(p);
  }
}

TEST_F(IndexPageTest, SavingGivesTheGoldenBytesLoadedOrBuiltAnew) {
  for (const TGoldenPage& g : GoldenPages()) {
    SCOPED_TRACE(g.what);
    TOVDBPage loaded(file_);
    TOVDBPage* cached = Get(g.index, g.page);
    loaded.Assign(*cached);
    file_.ReleaseBuffer(cached);
    EXPECT_EQ(test::FirstDifference(Image(loaded), GoldenPage(g.page)), -1);

    TOVDBPage built(file_);
    built.Clear(g.index);
    built.SetPageType(g.type);
    built.SetPriorPage(g.prior);
    built.SetNextPage(g.next);
    // No increment: InsertKey puts the key behind entry number position and moves position on to
    // the new entry. Before the call it therefore also serves as the 0-based index of the next
    // expected entry.
    for (int32_t position = 0; position < static_cast<int32_t>(g.entries.size());) {
      const TEntry& e = g.entries[static_cast<size_t>(position)];
      built.InsertKey(test::Bytes(e.key), position);
      built.SetKeyPointer(position, e.pointer);
      built.SetSubtreeKeyCount(position, e.subtree);
      // The expected d and t are not handed over. They must come out of the comparison with the
      // neighbouring keys, or the size and the image below differ.
      built.AdjustKeyCompression(position, true, false);
    }
    EXPECT_EQ(built.CompressedSize(), g.compressed);
    EXPECT_EQ(test::FirstDifference(Image(built), GoldenPage(g.page)), -1);
  }
}

// A split hands the upper entries of a page to a new one in one move: the
// same entries, counts, compression bytes and image as moving them one by
// one, onto an empty page or behind entries already there.
TEST_F(IndexPageTest, EntriesAppendedFromAnotherPageAreThoseMovedOneByOne) {
  struct TMove {
    int32_t already;  // source entries 1 to this on the target first
    int32_t first;    // then the source's entries from this one on
  };
  for (const TGoldenPage& g : GoldenPages()) {
    // A page of one entry has no upper part to hand over, and the free page has no entries.
    if (g.entries.size() < 2) continue;
    SCOPED_TRACE(g.what);
    TOVDBPage* source = Get(g.index, g.page);
    const int32_t count = source->KeyCount();
    // All entries, the upper ones onto an empty page, and the upper ones behind a first entry. The
    // second move puts an entry with a shared prefix, such as the d = 25 one, at the head of a
    // page, where it has no predecessor.
    for (const TMove m : {TMove{0, 1}, TMove{0, 2}, TMove{1, 2}}) {
      SCOPED_TRACE(testing::Message() << m.already << " there, from " << m.first);
      TOVDBPage bulk(file_), single(file_);
      // The reference way: appends source entries from to last, copying d and t as they stand.
      // InsertKey moves position on, so the loop counts only i.
      auto oneByOne = [&](TOVDBPage& to, int32_t from, int32_t last) {
        for (int32_t i = from, position = to.KeyCount(); i <= last; ++i) {
          to.InsertKey(std::as_const(*source).GetKeyData(i), position);
          to.SetKeyPointer(position, source->GetKeyPointer(i));
          to.SetSubtreeKeyCount(position, source->GetSubtreeKeyCount(i));
          to.SetDupCount(position, source->GetDupCount(i));
          to.SetTrailCount(position, source->GetTrailCount(i));
        }
      };
      for (TOVDBPage* p : {&bulk, &single}) {
        p->Clear(g.index);
        p->SetPageType(g.type);
        oneByOne(*p, 1, m.already);
      }
      bulk.AppendEntries(*source, m.first, count);
      oneByOne(single, m.first, count);
      // Only the first moved entry has got a new predecessor; those behind it still follow the
      // same key, so their copied d and t hold. Adjusting that one entry is enough before the
      // sizes are compared.
      for (TOVDBPage* p : {&bulk, &single}) {
        p->AdjustKeyCompression(m.already + 1, true, true);
        p->RecomputeCompressedSize();
      }
      ASSERT_EQ(bulk.KeyCount(), m.already + count - m.first + 1);
      ASSERT_EQ(bulk.DataSize(), single.DataSize());
      // Compares the entries in memory byte for byte, so a field the getters below do not read is
      // covered too.
      EXPECT_EQ(std::vector<uint8_t>(bulk.Data(), bulk.Data() + bulk.DataSize()),
                std::vector<uint8_t>(single.Data(), single.Data() + single.DataSize()));
      EXPECT_EQ(bulk.CompressedSize(), single.CompressedSize());
      EXPECT_EQ(test::FirstDifference(Image(bulk), Image(single)), -1);
      for (int32_t n = 1; n <= bulk.KeyCount(); ++n) {
        // Source number of target entry n. With one entry there and the move starting at 2, entry
        // 3 gives 2 + 3 - 1 - 1 = 3; with none there, entry 1 gives 2 + 1 - 0 - 1 = 2.
        const int32_t from = n <= m.already ? n : m.first + n - m.already - 1;
        EXPECT_EQ(KeyOf(bulk, n), KeyOf(*source, from)) << "entry " << n;
        EXPECT_EQ(bulk.GetSubtreeKeyCount(n), source->GetSubtreeKeyCount(from)) << "entry " << n;
      }
    }
    file_.ReleaseBuffer(source);
  }
}

TEST_F(IndexPageTest, EncipheredImagesAreTheGoldenOnesThroughTheTableCipher) {
  table_.UsePassword("secret");
  for (const TGoldenPage& g : GoldenPages()) {
    SCOPED_TRACE(g.what);
    std::string enciphered = GoldenPage(g.page);
    table_.Encrypt(enciphered.data(), test::kFixturePageSize);
    // Makes sure the password took effect; with a cipher that changed nothing the rest would pass
    // without testing it.
    ASSERT_NE(enciphered, GoldenPage(g.page));
    TOVDBPage page(file_);
    // The index has to be set before loading, because the key length and the form of compression
    // depend on it.
    page.Clear(g.index);
    // A copy, since LoadFromDisk takes a writable image and the enciphered bytes are needed again
    // for the last comparison.
    std::string image = enciphered;
    page.LoadFromDisk(reinterpret_cast<uint8_t*>(image.data()));
    ASSERT_EQ(page.KeyCount(), static_cast<int32_t>(g.entries.size()));
    if (!g.entries.empty()) {
      EXPECT_EQ(KeyOf(page, 1), g.entries[0].key);
    }
    EXPECT_EQ(Image(page), enciphered);
  }
}

TEST_F(IndexPageTest, DeletingAnEntryCompressesItsSuccessorAgainstItsPredecessor) {
  TOVDBPage page(file_);
  page.Assign(*Get(3, test::kPageFull));
  int32_t position = 2;
  // Called before DeleteKey, while the entry and both its neighbours are still in place; the false
  // marks a removal, where insertions pass true.
  page.AdjustKeyCompression(position, false, false);
  page.DeleteKey(position);
  // Position now names the entry that moved up, the former third.
  EXPECT_EQ(position, 2);
  ASSERT_EQ(page.KeyCount(), 2);
  // "Widget" shares only the null flag with the first "Gadget": 17 + 16 bytes.
  EXPECT_EQ(page.GetDupCount(2), 1);
  EXPECT_EQ(page.GetTrailCount(2), 15);
  EXPECT_EQ(page.CompressedSize(), 33);
  // The image is read into a fresh page, which shows that the shortened "Widget" can be rebuilt
  // from its new predecessor.
  TOVDBPage again(file_);
  again.Clear(3);
  std::string image = Image(page);
  again.LoadFromDisk(reinterpret_cast<uint8_t*>(image.data()));
  EXPECT_EQ(KeyOf(again, 2), TextKey("Widget") + Int32Part(2));
  EXPECT_EQ(again.GetKeyPointer(2), 2);

  // The last entry: Position comes back as the new count.
  position = 2;
  page.AdjustKeyCompression(position, false, false);
  page.DeleteKey(position);
  EXPECT_EQ(position, 1);
  // What is left is the first "Gadget": d and t, 11 key bytes and the pointer, 2 + 11 + 4.
  EXPECT_EQ(page.CompressedSize(), 17);
  // Position 0 inserts ahead of the first entry.
  position = 0;
  const std::string first = TextKey("Apple") + Int32Part(9);
  page.InsertKey(test::Bytes(first), position);
  EXPECT_EQ(position, 1);
  // Adjusting the new entry also renews its successor: "Gadget" was first with d = 0 and now
  // shares the null flag.
  page.AdjustKeyCompression(position, true, false);
  EXPECT_EQ(page.GetDupCount(2), 1);  // "Gadget" now follows "Apple"
  EXPECT_EQ(KeyOf(page, 1), first);
}

// Leaves filled up to their last bytes load as built: the entries at the
// image's end as those before them, nothing read past it.
TEST_F(IndexPageTest, AFullLeafLoadsAsBuilt) {
  struct TCase {
    const char* what;
    int index;
    std::string (*key)(int32_t n, int32_t step);
  };
  // The key lengths are 5, 9 and 26. In the trailing case the shift by 0, 8 or 16 bits makes the
  // zeros: n = 4 with step 3 gives 4 << 8 = 1024, whose last byte is zero.
  const TCase cases[] = {
      {"plain", 0, [](int32_t n, int32_t step) { return IntKey(n * step); }},
      // Zero bytes cut before the RecordID, some of them repeated.
      {"trailing", 2, [](int32_t n, int32_t step) { return IntKey((n * step / 3) << (8 * (n % 3))) + Int32Part(n); }},
      // Long shared prefixes and cut zeros of text keys.
      {"full", 3,
       [](int32_t n, int32_t step) { return TextKey("Widget" + std::to_string(n * step)) + Int32Part(n); }},
  };
  constexpr int32_t kPageData = test::kFixturePageSize - kPageHeaderSize;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t fullest = 0;
    // Key sets of other spacings end their pages at other distances from
    // the last byte.
    for (int32_t step = 1; step <= 40; ++step) {
      std::vector<std::string> keys;
      // More keys than fit: a plain entry takes 9 bytes, so 1011 bytes hold 112 of them. The loop
      // below therefore ends at a full page and not for want of keys.
      for (int32_t n = 1; n <= 400; ++n) keys.push_back(c.key(n, step));
      // std::string compares bytes as unsigned, which is the order of the encoded keys. Neighbours
      // then share long prefixes. Text keys leave the order of n here ("Widget10" before
      // "Widget2"), so the pointers below number the entries and not n.
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      TOVDBPage built(file_);
      built.Clear(c.index);
      built.SetPageType(kRootLeafPage);
      for (int32_t position = 0; position < static_cast<int32_t>(keys.size());) {
        const int32_t at = position;
        built.InsertKey(test::Bytes(keys[static_cast<size_t>(at)]), position);
        built.SetKeyPointer(position, at + 1);
        built.AdjustKeyCompression(position, true, false);
        // IsFull turns true once the entries no longer fit, so the last one is taken out again and
        // the page is left as full as these keys can make it.
        if (built.IsFull()) {
          built.AdjustKeyCompression(position, false, false);
          built.DeleteKey(position);
          break;
        }
      }
      // Uncompressed, a text entry would take 30 bytes and a page would hold 33, so this also
      // shows that the full case really compresses.
      ASSERT_GT(built.KeyCount(), 40);
      const bool compressed = built.CompressedSize() > 0;
      // A plain page reports a compressed size of 0, so its stored size is worked out from key and
      // pointer.
      fullest = std::max(fullest, compressed ? built.CompressedSize() : built.KeyCount() * (built.KeyLength() + 4));
      // Exactly the page's bytes: a read past them is caught.
      const std::string saved = Image(built);
      // A vector, because a std::string keeps a terminator behind its bytes and would hide a read
      // one byte too far.
      std::vector<uint8_t> image(saved.begin(), saved.end());
      TOVDBPage loaded(file_);
      loaded.Clear(c.index);
      loaded.LoadFromDisk(image.data());
      ASSERT_EQ(loaded.KeyCount(), built.KeyCount());
      for (int32_t n = 1; n <= loaded.KeyCount(); ++n) {
        EXPECT_EQ(KeyOf(loaded, n), KeyOf(built, n)) << "entry " << n << " step " << step;
        EXPECT_EQ(loaded.GetKeyPointer(n), n) << "entry " << n;
        EXPECT_EQ(loaded.GetDupCount(n), built.GetDupCount(n)) << "entry " << n;
        EXPECT_EQ(loaded.GetTrailCount(n), built.GetTrailCount(n)) << "entry " << n;
      }
      EXPECT_EQ(Image(loaded), saved);
    }
    // Some page's last entries end too near the image's end for word moves.
    EXPECT_GE(fullest, kPageData - 3);
  }
}

// A page without compressed entries is saved as key, pointer and (branch
// pages with key statistics) subtree count an entry, then zeros: for every
// entry size, from one entry to a full page.
TEST_F(IndexPageTest, PlainEntriesOfEverySizeAreSavedAsKeyPointerAndCount) {
  struct TCase {
    int index;
    uint8_t type;
    // Key length plus 4 for the pointer, and 4 more on branch pages with counts: 5 + 4 = 9 and 5 +
    // 4 + 4 = 13. Index 5 keeps no counts, so its branch entry takes 30 bytes like its leaf entry.
    // Branch entries of indexes 1 and 2 carry no d or t byte.
    int32_t diskEntry;
  };
  const TCase cases[] = {
      {0, kRootLeafPage, 9},    {4, kLeafPage, 17},       {5, kLeafPage, 30},       {0, kRootBranchPage, 13},
      {1, kBranchPage, 13},     {2, kRootBranchPage, 17}, {4, kRootBranchPage, 21}, {5, kBranchPage, 30},
  };
  // The low byte comes first: 0x01020304 gives 04 03 02 01. The pointers and counts below have
  // differing bytes, so a swapped order shows.
  const auto le32 = [](int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  for (const TCase& c : cases) {
    TOVDBPage page(file_);
    page.Clear(c.index);
    page.SetPageType(c.type);
    page.SetPriorPage(c.type == kLeafPage ? 3 : 0);
    const int32_t kl = page.KeyLength();
    const bool counts = page.IsBranch() && !page.NoKeyStatistics();
    ASSERT_EQ(page.DiskEntrySize(1), c.diskEntry);
    for (const int32_t count : {1, 7, page.Capacity()}) {
      SCOPED_TRACE("index " + std::to_string(c.index) + " type " + std::to_string(c.type) + ", " +
                   std::to_string(count) + " entries");
      // Empties the page for the next count while its index, type and links stay.
      page.SetKeyCount(0);
      std::string expected;
      for (int32_t position = 0; position < count;) {
        // These keys need not ascend: InsertKey goes by position, and without AdjustKeyCompression
        // no key is compared with another.
        std::string key(static_cast<size_t>(kl), '\0');
        for (int32_t i = 0; i < kl; ++i)
          key[static_cast<size_t>(i)] = static_cast<char>((position * 31 + i * 7 + 1) & 0xFF);
        const int32_t pointer = 0x01020304 + position, subtree = 0x0A0B0C00 + position;
        page.InsertKey(test::Bytes(key), position);
        page.SetKeyPointer(position, pointer);
        // Set on leaves too, where it has no effect; counts decides whether it is expected in the
        // image.
        page.SetSubtreeKeyCount(position, subtree);
        expected += key + le32(pointer) + (counts ? le32(subtree) : "");
      }
      const TOVDBPageHeader& h = page.Header();
      // The header is taken from the page itself, so this test is about the entries and the zeros
      // behind them, not the header's values.
      const std::string header(reinterpret_cast<const char*>(&h), kPageHeaderSize);
      // The subtraction cannot wrap, since count is at most Capacity. At 9 bytes an entry, 112
      // entries leave 3 zero bytes.
      expected = header + expected + std::string(test::kFixturePageSize - kPageHeaderSize - expected.size(), '\0');
      EXPECT_EQ(test::FirstDifference(Image(page), expected), -1);
    }
  }
}

TEST_F(IndexPageTest, CountsCapacityAndFullness) {
  TOVDBPage branch(file_), leaf(file_), bare(file_), compressed(file_);
  branch.Assign(*Get(4, test::kPageBranch));
  leaf.Assign(*Get(4, 6));
  bare.Assign(*Get(5, test::kPageNoStats));
  compressed.Assign(*Get(3, test::kPageFull));
  EXPECT_EQ(branch.TotalKeyCount(), 3);
  // On a branch this adds up the subtree counts of the entries before the given one, here 2 for
  // page 6. On a leaf each entry counts as one.
  EXPECT_EQ(branch.KeysBefore(2), 2);
  EXPECT_EQ(leaf.TotalKeyCount(), 2);
  EXPECT_EQ(leaf.KeysBefore(2), 1);
  // Subtree counts change only on branch pages with key statistics.
  leaf.SetSubtreeKeyCount(1, 7);
  bare.IncSubtreeKeyCount(1);
  branch.IncSubtreeKeyCount(2);
  EXPECT_EQ(leaf.GetSubtreeKeyCount(1), 1);
  EXPECT_EQ(bare.GetSubtreeKeyCount(1), 0);
  EXPECT_EQ(branch.GetSubtreeKeyCount(2), 2);
  // Page data 1011 bytes: (13 + 8), (26 + 4), (13 + 4) bytes an entry.
  EXPECT_EQ(branch.Capacity(), 48);
  EXPECT_EQ(bare.Capacity(), 33);
  EXPECT_EQ(leaf.Capacity(), 59);
  // SetKeyCount alone resizes the page. 59 entries of 17 bytes take 1003 bytes and fit; the 60th
  // would need 1020.
  leaf.SetKeyCount(59);
  EXPECT_FALSE(leaf.IsFull());
  leaf.SetKeyCount(60);
  EXPECT_TRUE(leaf.IsFull());
  EXPECT_EQ(leaf.DataSize(), 60 * 23);
  // A compressed leaf is full by its stored size: 40 bytes now.
  for (int32_t position = 3; compressed.CompressedSize() <= 1011;) {
    // Made before InsertKey moves position on: "Widget3" becomes entry 4. The loop ends with the
    // first entry that takes the size past 1011, so IsFull is checked on both sides of the limit.
    const std::string key = TextKey("Widget" + std::to_string(position)) + Int32Part(position);
    compressed.InsertKey(test::Bytes(key), position);
    compressed.AdjustKeyCompression(position, true, false);
    ASSERT_EQ(compressed.IsFull(), compressed.CompressedSize() > 1011);
  }
  TOVDBPage empty(file_);
  empty.Clear(0);
  // Reading an entry that does not exist gives 0, and setting one does nothing and leaves the page
  // unmodified.
  EXPECT_EQ(empty.GetKeyPointer(1), 0);
  EXPECT_EQ(empty.GetSubtreeKeyCount(1), 0);
  empty.SetKeyPointer(1, 5);
  EXPECT_FALSE(empty.Modified);
}

// A page filled key by key keeps one block for its whole room; the bytes
// past its size stay zero through every shrink and growth.
TEST_F(IndexPageTest, APageFilledKeyByKeyKeepsOneBlockAndZeroBytesPastItsSize) {
  TOVDBPage page(file_);
  page.Clear(4);
  page.SetPageType(kLeafPage);
  int32_t position = 0;
  page.InsertKey(test::Bytes(FloatKey(1.0) + Int32Part(1)), position);
  // The address is compared after each insertion; a change would mean that the block was moved to
  // grow.
  const uint8_t* block = page.Data();
  const int32_t entry = page.DataSize();
  for (int32_t n = 2; n <= page.Capacity(); ++n) {
    position = n - 1;
    page.InsertKey(test::Bytes(FloatKey(n) + Int32Part(n)), position);
    page.SetKeyPointer(position, n);
    ASSERT_EQ(page.Data(), block) << "entry " << n;
  }
  ASSERT_EQ(page.KeyCount(), page.Capacity());
  const std::vector<uint8_t> kept(page.Data(), page.Data() + 3 * entry);
  // The shrink leaves the bytes of 56 entries behind in the block. If they were not zeroed, the
  // growth on the next line would bring them back.
  page.SetKeyCount(3);
  page.SetDataSize(page.Capacity() * entry);
  EXPECT_EQ(std::vector<uint8_t>(page.Data(), page.Data() + 3 * entry), kept);
  for (int32_t i = 3 * entry; i < page.DataSize(); ++i) ASSERT_EQ(page.Data()[i], 0) << "byte " << i;
  // More room than the block has, so it may move; what must hold is the contents and the size, not
  // the address.
  page.ReserveData(4 * page.DataSize());
  EXPECT_EQ(std::vector<uint8_t>(page.Data(), page.Data() + 3 * entry), kept);
  EXPECT_EQ(page.DataSize(), page.Capacity() * entry);
}

// A leaf read from the file takes keys up to a full page in the block it
// was read into, the entries as inserted and the bytes past them zero.
TEST_F(IndexPageTest, ALeafReadInTakesKeysInTheBlockItWasReadInto) {
  const std::string golden = GoldenPage(test::kPagePrimary);
  std::vector<uint8_t> image(golden.begin(), golden.end());
  TOVDBPage read(file_);
  read.Clear(0);
  read.LoadFromDisk(image.data());
  TOVDBPage* page = &read;
  const uint8_t* block = page->Data();
  // One entry more than fits, because IsFull tells only after the insertion. The block has to hold
  // entry 113 as well.
  const int32_t room = page->Capacity() + 1;
  for (int32_t n = page->KeyCount() + 1; n <= room; ++n) {
    int32_t position = page->KeyCount();
    // Above the 1 and 3 already there, so the keys stay ascending.
    page->InsertKey(test::Bytes(IntKey(100 + n)), position);
    page->SetKeyPointer(position, n);
    ASSERT_EQ(page->Data(), block) << "entry " << n;
  }
  EXPECT_TRUE(page->IsFull());
  EXPECT_EQ(KeyOf(*page, 1), IntKey(1));
  EXPECT_EQ(KeyOf(*page, 2), IntKey(3));
  EXPECT_EQ(KeyOf(*page, room), IntKey(100 + room));
  EXPECT_EQ(page->GetKeyPointer(room), room);
  // Down to the two entries read from the file and up again: the inserted ones must not reappear.
  page->SetKeyCount(2);
  page->SetKeyCount(room);
  for (int32_t i = 2 * page->EntrySize(); i < page->DataSize(); ++i) ASSERT_EQ(page->Data()[i], 0) << "byte " << i;
}

TEST_F(IndexPageTest, DataPagesKeepTheirBytes) {
  TOVDBPage page(file_);
  page.Clear(kTextIndex);
  page.SetPageType(kDataPage);
  page.ResetToPageSize();
  ASSERT_EQ(page.DataSize(), 1011);
  for (int i = 0; i < 1011; ++i) page.Data()[i] = static_cast<uint8_t>(i * 7);
  std::string image = Image(page);
  // The page type is the first byte of the image. The page loaded below is given no type of its
  // own and has to take it from there.
  EXPECT_EQ(image[0], kDataPage);
  TOVDBPage back(file_);
  back.Clear(kTextIndex);
  back.LoadFromDisk(reinterpret_cast<uint8_t*>(image.data()));
  EXPECT_TRUE(back.SameAs(page));
}

// Single-byte changes of the golden pages.
TEST_F(IndexPageTest, DamagedPagesGive8965AndStayMarked) {
  struct TCase {
    const char* what;
    int32_t page;
    int index;
    // Offset in the page: type at 0, key count at 1, prior page at 3, next page at 7, compressed
    // size at 11, entries from 13. Numbers are stored low byte first, so 0x80 at 10 makes the next
    // page negative.
    size_t at;
    uint8_t value;
  };
  // The values lie just past a limit where there is one. The file ends at page 11, so prior page
  // 12 is outside. With key length 9 and a 4-byte RecordID, t may be at most 5, so 6 reaches into
  // it. The second duplicate-byte entry starts behind 1 + 5 + 4 bytes, and the third full one
  // behind 17 + 7.
  const TCase cases[] = {
      {"page type 5", test::kPagePrimary, 0, 0, 5},
      {"more keys than the page holds", test::kPagePrimary, 0, 1, 0xC0},
      {"compressed keys running past the page", test::kPageDup, 1, 1, 0xC0},
      {"prior page outside the file", 6, 4, 3, 12},
      {"next page negative", 6, 4, 10, 0x80},
      {"child page outside the file", test::kPageBranch, 4, 13 + 13, 99},
      {"child page 0", test::kPageBranch, 4, 13 + 13, 0},
      {"first entry sharing a prefix", test::kPageDup, 1, 13, 1},
      {"d above the key length", test::kPageDup, 1, 13 + 1 + 5 + 4, 6},
      {"t above the key length", test::kPageTrail, 2, 13, 10},
      {"t reaching into the RecordID", test::kPageTrail, 2, 13, 6},
      {"d above the key length in a full page", test::kPageFull, 3, 13 + 17, 27},
      {"t above the key length in a full page", test::kPageFull, 3, 13 + 17 + 7 + 1, 30},
      {"compressed size off by one", test::kPageFull, 3, 11, 41},
      {"compressed size on a plain page", test::kPagePrimary, 0, 11, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Closed before the file is replaced, so that the page is read from the new bytes.
    // InstallIndex starts from the golden file each time, so the changes do not add up.
    file_.Close();
    InstallIndex([&](std::string& bytes) { bytes[PageByte(c.page, c.at)] = static_cast<char>(c.value); });
    OpenIndex(file_);
    TOVDBBuffer* b = nullptr;
    EXPECT_EQ(ErrorOf([&] { file_.GetBuffer(&cursor_, c.index, b, kDirectionNone, false, c.page); }), OVDB_INDEXCORRUPT);
    // The page stays in the cache after the error, marked and with no keys, so that none of its
    // entries can be used.
    const auto* page = static_cast<const TOVDBPage*>(file_.CachedBuffer(c.page));
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->Damaged());
    EXPECT_EQ(page->KeyCount(), 0);
  }
}

TEST_F(IndexPageTest, EntriesThatDoNotFitAreNeverWritten) {
  TOVDBPage page(file_);
  page.Clear(0);
  page.SetPageType(kRootLeafPage);
  // SetKeyCount does not check the limit, which makes it the way to get one entry past the
  // capacity of 112.
  page.SetKeyCount(113);  // 113 * 9 bytes > 1011
  std::string image(test::kFixturePageSize, '\0');
  EXPECT_EQ(ErrorOf([&] { page.SaveToDisk(reinterpret_cast<uint8_t*>(image.data())); }), OVDB_INDEXCORRUPT);
}

#ifndef NDEBUG
// Built only without NDEBUG, since the check it waits for exists in debug builds alone.
TEST_F(IndexPageTest, TheDebugCheckCatchesAPrefixThatIsNotThere) {
  TOVDBPage page(file_);
  page.Assign(*Get(3, test::kPageFull));
  // SetDupCount takes the wrong value without complaint; it is SaveToDisk that compares the
  // prefix.
  page.SetDupCount(3, 5);  // "Widget" does not share 5 bytes with "Gadget"
  std::string image(test::kFixturePageSize, '\0');
  // The save runs in a child process, which is expected to die; the empty pattern accepts whatever
  // message it prints.
  EXPECT_DEATH(page.SaveToDisk(reinterpret_cast<uint8_t*>(image.data())), "");
}
#endif

}  // namespace
}  // namespace ov::dbengine
