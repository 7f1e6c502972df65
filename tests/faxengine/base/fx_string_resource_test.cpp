/*
 * Tests numbered texts looked up by id. The first suite goes through TAdStringResource, which
 * opens a named resource in a module. The second works on the raw blob made by BuildStringTable.
 * An unknown id gives an empty text or no value, while a resource that cannot be opened raises
 * ETpsStringResourceError, whose wording ErrorOf hands to the failure cases.
 */
#include "faxengine/base/fx_string_resource.h"

#include <gtest/gtest.h>

#include <vector>

#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_string_table.h"

namespace ov::faxengine {
namespace {

// Only ETpsStringResourceError is turned into text; an exception of another type leaves the
// function and fails the calling test.
std::string ErrorOf(const ResourceModule* module, const char* name) {
  try {
    TAdStringResource r(module, name);
  } catch (const ETpsStringResourceError& e) {
    return e.what();
  }
  return "no error";
}

TEST(StringResource, ReaderTextsAndMissingIds) {
  TAdStringResource r(nullptr, "FXSRMGR_STRINGS");
  EXPECT_EQ(r.GetString(1), "String not found: %d");
  EXPECT_EQ(r.GetString(5), "Invalid TPString resource");
  EXPECT_EQ(r.GetString(6), "");
  EXPECT_EQ(r.GetString(0), "");
}

TEST(StringResource, EngineTextsMatchTheMessageTable) {
  TAdStringResource r(nullptr, "fxeng_error_strings_english");  // names ignore case
  for (const auto& e : MessageTable) ASSERT_EQ(r.GetString(e.Id), e.Text) << e.Id;
  EXPECT_EQ(r.GetString(15742), "");
  EngineStringResources startup;  // both open and validate
}

TEST(StringResource, OpeningFailuresRaiseTheReaderTexts) {
  const std::vector<uint8_t> good = BuildStringTable({{7, "own"}});
  const uint8_t badSignature[] = {'S', 'T', 'R', '1', 0, 0, 0, 0};
  // The signature is right, but two entries are announced and only four bytes follow.
  const uint8_t entriesPastTheEnd[] = {'S', 'T', 'R', '0', 2, 0, 0, 0, 1, 0, 0, 0};
  const RcDataResource resources[] = {
      {"GOOD", good.data(), good.size()},
      {"BADSIG", badSignature, sizeof badSignature},
      {"SHORT", entriesPastTheEnd, sizeof entriesPastTheEnd},
  };
  const ResourceModule module{resources};
  EXPECT_EQ(ErrorOf(&module, "NOPE"), "String resource not found: NOPE");
  EXPECT_EQ(ErrorOf(&module, "BADSIG"), "Invalid TPString resource");
  EXPECT_EQ(ErrorOf(&module, "SHORT"), "Invalid TPString resource");

  TAdStringResource r(&module, "GOOD");
  EXPECT_EQ(r.GetString(7), "own");
  // A name the module lacks is found in the program module.
  r.ChangeResource(&module, "FXSRMGR_STRINGS");
  EXPECT_EQ(r.GetString(2), "Cannot lock resource");
  // ChangeResource raises nothing here; the error comes with the GetString after it, so only that
  // call stands in the try block.
  r.ChangeResource(nullptr, "");
  try {
    r.GetString(1);
    ADD_FAILURE();
  } catch (const ETpsStringResourceError& e) {
    EXPECT_STREQ(e.what(), "Cannot lock resource");
  }
}

TEST(StringTable, KeepsWindows1252TextsAndRefusesTextsOutsideTheBlob) {
  std::vector<uint8_t> blob = BuildStringTable({{3, "three"}, {-1, "\x80 \xE9t\xE9"}, {10, "ten"}});
  ASSERT_TRUE(IsStringTable(blob.data(), blob.size()));
  EXPECT_EQ(FindStringTableText(blob.data(), blob.size(), -1).value(), "\x80 \xE9t\xE9");
  EXPECT_EQ(FindStringTableText(blob.data(), blob.size(), 10).value(), "ten");
  EXPECT_FALSE(FindStringTableText(blob.data(), blob.size(), 4).has_value());
  // The euro sign is stored as U+20AC, little-endian.
  const std::size_t firstText = kStringTableHeaderSize + 3 * kStringTableEntrySize;
  // Texts lie in id order, not in the order given: the euro sign belongs to id -1, passed second
  // but stored first. Id 10 therefore comes last and is the text lost when one byte is cut off.
  EXPECT_EQ(blob[firstText], 0xAC);
  EXPECT_EQ(blob[firstText + 1], 0x20);
  blob.resize(blob.size() - 1);  // the last text now runs past the end
  EXPECT_FALSE(FindStringTableText(blob.data(), blob.size(), 10).has_value());
}

}  // namespace
}  // namespace ov::faxengine
