// The printers of this computer, through CUPS.
//
// The printer list asks the server for its queues with one CUPS-Get-Printers
// request, so nothing is looked for on the network. The default printer is
// set the way lpoptions -d sets it: the user's destinations are read, the
// default mark moves, and the destinations with their options are written back.
#include "platform/printing.h"

#include <cups/cups.h>

#include <cstdio>

namespace ov::platform {
namespace {

// Reads only the first value of the attribute; one that yields no string gives an empty result.
std::string TextOf(ipp_attribute_t* attr) {
  const char* s = ippGetString(attr, 0, nullptr);
  return s ? std::string(s) : std::string();
}

}  // namespace

// Returns the queues in the order of the response. The list is also empty when the request fails,
// so a caller that must tell the two apart has to look at cupsLastError() straight afterwards, as
// PrintFile does.
std::vector<PrinterInfo> ListPrinters() {
  static const char* const kAttributes[] = {"printer-name", "printer-info", "printer-location", "device-uri",
                                            "printer-make-and-model"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof kAttributes / sizeof kAttributes[0]), nullptr, kAttributes);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");  // frees the request
  std::vector<PrinterInfo> printers;
  if (!response) return printers;
  // The response holds one printer group per queue; a group ends at a
  // separator (no name) or where the next group begins.
  PrinterInfo current;
  // Stores the printer gathered so far and starts a blank one. Without a name nothing is stored,
  // so calling it twice in a row, or before the first group, adds no entry.
  auto finish = [&] {
    if (!current.name.empty()) printers.push_back(current);
    current = PrinterInfo{};
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER || !name) {
      finish();
      continue;
    }
    std::string n = name;
    if (n == "printer-name") {
      // A second name without a separator before it also starts a new printer. For the names "a",
      // separator, "b", the separator stores "a", this test finds no name and does nothing, and
      // the call after the loop stores "b".
      if (!current.name.empty()) finish();
      current.name = TextOf(attr);
    } else if (n == "printer-info") {
      current.description = TextOf(attr);
    } else if (n == "printer-location") {
      current.location = TextOf(attr);
    } else if (n == "device-uri") {
      current.deviceUri = TextOf(attr);
    } else if (n == "printer-make-and-model") {
      current.makeAndModel = TextOf(attr);
    }
  }
  // No separator need follow the last group, so the last printer is stored here.
  finish();
  ippDelete(response);
  return printers;
}

// Asks the server anew on each call with a non-empty name, and compares names exactly, including
// case. A failed request counts as "does not exist".
bool PrinterExists(const std::string& name) {
  if (name.empty()) return false;
  for (const auto& p : ListPrinters())
    if (p.name == name) return true;
  return false;
}

std::string DefaultPrinterName() {
  // A null name asks CUPS for the default destination; null comes back when there is none.
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (!dest) return {};
  std::string name = dest->name ? dest->name : "";
  cupsFreeDests(1, dest);
  return name;
}

// The name must be a queue the server lists. The whole destination array is written back, because
// cupsSetDests2 saves the list it is given and not a single change.
bool SetDefaultPrinter(const std::string& name) {
  if (!PrinterExists(name)) return false;
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // A queue may lack an entry without instance in the list, so one is added to carry the mark.
  // cupsAddDest may move the array and returns the new count, so both are taken over before the
  // loop.
  if (!cupsGetDest(name.c_str(), nullptr, count, dests)) count = cupsAddDest(name.c_str(), nullptr, count, &dests);
  // Clears the mark on all others, so at most the plain entry has it: for "office", the entry
  // "office" gets 1 and its instance "office/draft" gets 0.
  for (int i = 0; i < count; ++i) dests[i].is_default = (!dests[i].instance && name == dests[i].name) ? 1 : 0;
  bool ok = cupsSetDests2(CUPS_HTTP_DEFAULT, count, dests) == 0;
  cupsFreeDests(count, dests);
  return ok;
}

namespace {

// A request about one queue, addressed by its printer-uri.
ipp_t* PrinterRequest(ipp_op_t op, const std::string& name) {
  char uri[1024];
  // The coding flag percent-encodes the name, so "a b" ends the path as "a%20b". Port 0 leaves the
  // port out of the URI.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   name.c_str());
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// A server program never asks for a password on a terminal: a request that
// needs one is refused.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

}  // namespace

// Empty for an empty name, for a failed request and for a queue that reports no such default, so
// the caller cannot tell these apart.
std::string PrinterMediaDefault(const std::string& name) {
  if (name.empty()) return {};
  ipp_t* request = PrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, name);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "media-default");
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (!response) return {};
  std::string media;
  // IPP success codes lie at the low end of the range, so one comparison accepts them all,
  // including those that carry a warning.
  if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE)
    if (ipp_attribute_t* attr = ippFindAttribute(response, "media-default", IPP_TAG_ZERO)) media = TextOf(attr);
  ippDelete(response);
  return media;
}

// The existence test matters because the operation used here adds a queue when the name is
// unknown; without it a mistyped name could create a printer.
bool SetPrinterMediaDefault(const std::string& name, const std::string& media) {
  if (media.empty() || !PrinterExists(name)) return false;
  cupsSetPasswordCB2(NoPassword, nullptr);  // this thread's setting
  ipp_t* request = PrinterRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, name);
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-default", nullptr, media.c_str());
  // Changes to queues go to the "/admin/" resource, unlike the queries, which use "/".
  // cupsDoRequest frees the request here too.
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/");
  if (!response) return false;
  const bool ok = ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
  ippDelete(response);
  return ok;
}

// Creates a job, streams the file as its single document and finishes it. The early returns come
// before anything is allocated; after that each failure sets `error` and falls through to the
// shared cleanup at the end. `jobId` stays 0 unless the whole document was accepted.
bool PrintFile(const std::string& name, const std::string& file, const std::string& title,
               const std::string& mimeType, const std::vector<PrintOption>& options, int& jobId, std::string& error) {
  jobId = 0;
  error.clear();
  cupsSetPasswordCB2(NoPassword, nullptr);
  // Only a queue of the server: never one found on the network.
  bool known = false;
  for (const auto& p : ListPrinters()) known = known || p.name == name;
  if (!known) {
    // Reads the status left by the request in ListPrinters, so no other CUPS call may come
    // between. An error status means the list could not be had, except "not found", which is
    // reported like a list without this name.
    error = cupsLastError() > IPP_STATUS_OK_CONFLICTING && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND
                ? std::string("Print scheduler not available: ") + cupsLastErrorString()
                : "Printer not found: " + name;
    return false;
  }
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
  if (!dest) {
    error = "Printer not found: " + name;
    return false;
  }
  cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  cups_option_t* jobOptions = nullptr;
  int count = 0;
  // cupsAddOption returns the new count and may move the array. A repeated name replaces the
  // earlier value, so the last one wins and the count does not grow.
  for (const PrintOption& o : options) count = cupsAddOption(o.name.c_str(), o.value.c_str(), count, &jobOptions);
  bool ok = false;
  int id = 0;
  if (!info) {
    error = std::string("Printer ") + name + " does not answer: " + cupsLastErrorString();
  } else if (cupsCreateDestJob(CUPS_HTTP_DEFAULT, dest, info, &id, title.c_str(), count, jobOptions) > IPP_STATUS_OK_CONFLICTING) {
    error = std::string("Print job not created: ") + cupsLastErrorString();
  } else {
    const size_t slash = file.rfind('/');
    // "/a/b.pdf" has its last slash at 2, so the document is named "b.pdf"; a path without a slash
    // is used whole.
    const std::string docName = slash == std::string::npos ? file : file.substr(slash + 1);
    FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) {
      error = "Cannot read " + file;
    } else if (cupsStartDestDocument(CUPS_HTTP_DEFAULT, dest, info, id, docName.c_str(), mimeType.c_str(), 0, nullptr,
                                     1) != HTTP_STATUS_CONTINUE) {
      error = std::string("Print document not started: ") + cupsLastErrorString();
    } else {
      char buffer[65536];
      bool sent = true;
      // fread gives 0 both at the end of the file and on a read error; the ferror test after the
      // loop separates them, so a partly read file is not reported as printed.
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, buffer, n) != HTTP_STATUS_CONTINUE) {
          sent = false;
          break;
        }
      sent = sent && !std::ferror(in);
      // Called even when sending broke off, to end the document request; `sent` still keeps such a
      // job from counting as a success.
      const ipp_status_t finished = cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest, info);
      ok = sent && finished <= IPP_STATUS_OK_CONFLICTING;
      if (!ok) error = std::string("Print document not sent: ") + cupsLastErrorString();
    }
    if (in) std::fclose(in);
    // The job already exists on the server by now, so an unreadable file, a refused document or a
    // broken transfer must cancel it, or it would be left behind.
    if (!ok) cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest, id);
  }
  if (ok) jobId = id;
  cupsFreeOptions(count, jobOptions);
  if (info) cupsFreeDestInfo(info);
  cupsFreeDests(1, dest);
  return ok;
}

}  // namespace ov::platform
