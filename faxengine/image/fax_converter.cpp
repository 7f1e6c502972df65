// The converter engine's loop and its OVX output.
//
// ConvertRows asks the reader for rows page by page, codes each row into the
// state's coded-row buffer and passes it on; the reader is closed on every
// path once it was opened, and a status end report always precedes the
// close. ConvertFaxFile wraps the loop with the OVX writer and deletes the
// output on any failure, so a failed conversion leaves no file behind.
#include "faxengine/image/fax_converter.h"

#include <algorithm>
#include <cstring>

#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/base/fx_utils.h"

namespace ov::faxengine {

// Builds and configures a conversion state, then runs it from reader to output. The stored reader
// procedures are called back with the state itself: a row goes into RasterRow, the coder leaves
// its code in CodedRow with the length in CodeByte, and the output procedure must consume that
// before the next row is coded. The setters belong before the run, because the loop reads width,
// margins and options from the state while it works. ConvertFaxFile opens the output before
// ConvertRows opens the input.
std::unique_ptr<TFaxConverterData> CreateConverterState(std::unique_ptr<TConverterReaderData> readerData,
                                                        TReadRowProc readRow, TOpenInputProc open,
                                                        TCloseInputProc close, std::string defaultExt) {
  auto state = std::make_unique<TFaxConverterData>();
  state->ReaderData = std::move(readerData);
  state->ReadRowProc = std::move(readRow);
  state->OpenProc = std::move(open);
  state->CloseProc = std::move(close);
  state->DefaultExt = std::move(defaultExt);
  state->Coder.RowWidth = kNarrowRowWidth;
  state->Coder.LeftMargin = kDefaultLeftMargin;
  return state;
}

void SetConverterOwner(TFaxConverterData& state, TFxBaseComponent* owner) { state.Owner = owner; }
void SetConverterFlags(TFaxConverterData& state, uint16_t bits) { state.OptionBits |= bits; }
void ClearConverterFlags(TFaxConverterData& state, uint16_t bits) {
  // The complement is computed as an int, hence the cast back. Clearing coYield (8) from the
  // default 13 leaves 5.
  state.OptionBits = static_cast<uint16_t>(state.OptionBits & ~bits);
}
void SetConverterMargins(TFaxConverterData& state, int32_t left, int32_t top) {
  state.Coder.LeftMargin = left;
  state.TopMargin = top;
}
void SetConverterFine(TFaxConverterData& state, bool fine) { state.FineRes = fine; }
void SetConverterWidth(TFaxConverterData& state, int code) {
  state.Coder.RowWidth = code == 2 ? kWideRowWidth : kNarrowRowWidth;
}
void SetConverterStationID(TFaxConverterData& state, std::string_view id) {
  // The view is copied because its text need not outlive the call; a longer ID is cut, not
  // refused.
  state.StationID = std::string(id.substr(0, kMaxSenderId));
}
void SetConverterStatusProc(TFaxConverterData& state, TConvertStatusProc proc) {
  if (proc) state.StatusProc = std::move(proc);
}

void ShiftRasterRight(uint8_t* raster, int bytes, int shift) {
  // A shift that does not fit is refused whole, not shortened. Adding as size_t keeps the sum from
  // overflowing int.
  if (shift <= 0 || bytes <= 0 || size_t(shift) + size_t(bytes) > kRasterBufferSize) return;
  // Source and target may overlap, hence memmove, and the clearing must follow it or it would wipe
  // bytes not yet moved.
  std::memmove(raster + shift, raster, size_t(bytes));
  std::memset(raster, 0, size_t(shift));
}

namespace {

// -8003 when the status procedure asks to abort.
int ReportStatus(TFaxConverterData& state, int flag) {
  if (state.StatusProc && state.StatusProc(state, flag, state.InputDone, state.InputTotal)) return ecConvertAbort;
  return 0;
}

// Lets one message of the calling thread through; a quit message stays posted.
int LetMessageThrough() { return PumpOneMessage() == kPumpedQuit ? ecGotQuitMsg : 0; }

// 216 bytes for 1728 pixels, 256 for 2048.
int RowBytes(const TFaxConverterData& state) { return state.Coder.RowWidth / 8; }

int GetRow(TFaxConverterData& state, int& length, bool& endOfPage, bool& morePages) {
  // Counted before the call, so the reader sees the number of the row it is to fill. The
  // end-of-page call counts too: a page of 3 rows ends with RowNo 4.
  ++state.RowNo;
  int rc = state.ReadRowProc(state, state.RasterRow.data(), length, endOfPage, morePages);
  if (rc == 0) rc = ReportStatus(state, kStatusRow);
  return rc;
}

int ConvertPages(TFaxConverterData& state, const TCodedRowProc& output) {
  const bool wide = state.Coder.RowWidth == kWideRowWidth;
  bool morePages = true;
  while (morePages) {
    ++state.PageNo;
    state.RowNo = 0;
    // Margin rows go out ready coded, past the reader, the status report and SkipEvenRows, and
    // RowNo stays 0 meanwhile.
    for (int32_t i = 0; i < state.TopMargin; ++i) {
      const auto& blank = wide ? WideBlankRowCode : BlankRowCode;
      if (int rc = output(state, blank.data(), int(blank.size()), false, true); rc != 0) return rc;
    }
    // Zero bits are white, so whatever the reader leaves unwritten is white instead of a remnant
    // of the previous row.
    std::memset(state.RasterRow.data(), 0, size_t(RowBytes(state)));
    int length = 0;
    bool endOfPage = false;
    morePages = false;
    if (int rc = GetRow(state, length, endOfPage, morePages); rc != 0) return rc;
    while (!endOfPage) {
      // A skipped row has still been read and reported; of 5 rows, 1, 3 and 5 are coded.
      if (!(state.SkipEvenRows && state.RowNo % 2 == 0)) {
        CodeRasterRow(state.Coder, state.RasterRow.data());
        if (int rc = output(state, state.Coder.CodedRow.data(), state.Coder.CodeByte, false, true); rc != 0)
          return rc;
      }
      std::memset(state.RasterRow.data(), 0, size_t(RowBytes(state)));
      // Reset before each read, so only the answer given with the page end decides whether another
      // page follows.
      morePages = false;
      if (int rc = GetRow(state, length, endOfPage, morePages); rc != 0) return rc;
      // This also runs after the end-of-page call: a page of 15 rows ends on call 16 and lets a
      // message through here and again below.
      if ((state.OptionBits & coYield) && (state.OptionBits & coYieldOften) && state.RowNo % 16 == 0) {
        if (int rc = LetMessageThrough(); rc != 0) return rc;
      }
    }
    // The data pointer is null here, so an output procedure must test endOfPage before using it.
    if (int rc = output(state, nullptr, 0, true, morePages); rc != 0) return rc;
    if (state.OptionBits & coYield) {
      if (int rc = LetMessageThrough(); rc != 0) return rc;
    }
  }
  return 0;
}

uint16_t PageFlagsOf(const TFaxConverterData& state) {
  return static_cast<uint16_t>((state.FineRes ? pfFine : 0) | (state.Coder.RowWidth == kWideRowWidth ? pfWide : 0));
}

}  // namespace

int ConvertRows(TFaxConverterData& state, const std::string& inName, const TCodedRowProc& output) {
  state.PageNo = 0;
  state.RowNo = 0;
  state.InFileName = state.DefaultExt.empty() ? inName : EnsureExtension(inName, state.DefaultExt);
  // An abort here, or a failed open below, returns with neither an end report nor a call to
  // CloseProc.
  if (int rc = ReportStatus(state, kStatusStart); rc != 0) return rc;
  if (state.OpenProc) {
    if (int rc = state.OpenProc(state, state.InFileName); rc != 0) return rc;
  }
  int rc;
  // Caught only to report the end and close the reader; the exception then goes on to the caller.
  try {
    rc = ConvertPages(state, output);
  } catch (...) {
    ReportStatus(state, kStatusEnd);
    if (state.CloseProc) state.CloseProc(state);
    throw;
  }
  ReportStatus(state, kStatusEnd);  // its answer no longer matters
  if (state.CloseProc) state.CloseProc(state);
  return rc;
}

int WriteRowToOvx(TFaxConverterData& state, const uint8_t* data, int length, bool endOfPage, bool /*morePages*/) {
  if (!endOfPage) return state.OutputFile.WriteRow(PageFlagsOf(state), data, size_t(length));
  return state.OutputFile.EndPage(PageFlagsOf(state));
}

int ConvertFaxFile(TFaxConverterData& state, const std::string& inName, const std::string& outName) {
  state.OutFileName = outName.empty() ? ChangeExtension(inName, "OVX") : EnsureExtension(outName, "OVX");
  // A file that could not be created is not ours to delete.
  if (int rc = state.OutputFile.WriteOvxHeader(state.OutFileName); rc != 0) return rc;
  int rc;
  try {
    rc = ConvertRows(state, inName, WriteRowToOvx);
  } catch (...) {
    state.OutputFile.Discard();
    throw;
  }
  // Reached only after every page was converted and the reader closed. A failure while finishing
  // the file falls into the same discard as a failed conversion.
  if (rc == 0) rc = state.OutputFile.CloseOvxOutput(state.StationID);
  if (rc != 0) state.OutputFile.Discard();
  return rc;
}

}  // namespace ov::faxengine
