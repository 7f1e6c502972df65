// Fuzz target of the unpacker on page data alone. The first byte chooses how
// the rest becomes a one-page OVX file: as a received page (stored by the
// receiving engine's writer), as one coded stream, or as length-prefixed
// rows, normal or fine, narrow or wide. The second byte chooses the unpacker's options. The page is decoded
// to rows and into a bitmap; rows never exceed the row buffer and the
// reported progress never passes the page.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faxengine/image/fax_unpacker.h"
#include "faxengine/image/ovx_file.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::faxengine;
using ov::fuzz::Check;

namespace {

enum Form { kReceived, kStream, kRows };

// The bytes as the receiving engine stores a page.
void WriteReceived(const std::string& path, std::string_view bytes, bool fine, bool wide) {
  OvxReceivedFileWriter file;
  Check(file.Create(path, "FUZZ") == 0 && file.StartPage(fine, wide) == 0 &&
            file.WriteData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == 0 &&
            file.EndPage(1, "FUZZ") == 0,
        "cannot write the received file");
  file.Close();
}

// A file header and one page of the given data as it stands.
void WritePlain(std::string_view bytes, uint16_t flags) {
  TOvxFileHeader header = NewOvxFileHeader();
  header.PageCount = 1;
  TOvxPageHeader page{};
  page.ImgLength = static_cast<uint32_t>(bytes.size());
  page.PageFlags = flags;
  std::string file(reinterpret_cast<const char*>(&header), sizeof header);
  file.append(reinterpret_cast<const char*>(&page), sizeof page);
  file.append(bytes);
  ov::fuzz::WriteScratchFile("page.ovx", file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t layout = in.Byte();
  const uint8_t options = in.Byte();
  const std::string_view page = in.Rest();
  const Form form = static_cast<Form>(layout % 3);
  const bool fine = layout & 0x10, wide = layout & 0x20;
  const std::string path = ov::fuzz::ScratchFolder() + "/page.ovx";
  if (form == kReceived) {
    WriteReceived(path, page, fine, wide);
  } else {
    const uint16_t flags = static_cast<uint16_t>((fine ? pfFine : 0) | (wide ? pfWide : 0) |
                                                 (form == kRows ? pfRowLengths : 0));
    WritePlain(page, flags);
  }

  std::unique_ptr<TUnpackerData> state;
  int rows = 0;
  Check(CreateUnpackerState(state, nullptr,
                            [&rows](TUnpackerData&, int flags, const uint8_t* row, int length, int) {
                              Check(flags >= kRowData && flags <= kRowEnd, "an unknown row flag");
                              Check(length >= 0 && length <= 512, "a row longer than the row buffer");
                              Check(length == 0 || row != nullptr, "a row without its bytes");
                              ++rows;
                              return 0;
                            }) == 0,
        "no unpacker state");
  ClearUnpackerFlags(*state, ufYield | ufDoubleHeight | ufHalfWidth);
  SetUnpackerFlags(*state, static_cast<uint16_t>(options & (ufDoubleHeight | ufHalfWidth)));
  if (options & 0x10) SetBlankRowCompression(*state, 1 + (options >> 5), 1);
  state->ProgressProc = [](TUnpackerData&, const std::string&, int, int done, int all) {
    Check(done >= 0 && done <= all, "progress beyond the page");
  };
  Check(DecodeOvxPage(*state, path, 1) <= 0, "a positive result");

  SetUnpackerScaling(*state, 1 + (options & 1), 1 + ((options >> 1) & 1), 1, 1 + ((options >> 2) & 1));
  int width = 0, height = 0;
  std::unique_ptr<MonoBitmap> bitmap;
  const int rc = DecodePageToBitmap(*state, path, 1, (options & 0x80) != 0, width, height, bitmap);
  Check(rc <= 0, "a positive result");
  Check(rc != 0 || (height > 0) == (bitmap != nullptr), "a bitmap without rows, or rows without a bitmap");
  Check(!bitmap || (bitmap->Width == width && bitmap->Height == height), "a bitmap of another size");
  return 0;
}
