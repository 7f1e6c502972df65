// The printers of this computer, through CUPS.
//
// "Installed printers" are the queues of the CUPS server the user's client
// configuration names (CUPS_SERVER, ~/.cups/client.conf, else the local
// scheduler); printers that are merely discoverable on the network are not
// listed. The default printer is the user's (lpoptions "Default", the PRINTER
// and LPDEST variables), else the server's.
//
// Thread safety: every function may be called from any thread; CUPS keeps its
// connection state per thread.
#pragma once

#include <string>
#include <vector>

namespace ov::platform {

struct PrinterInfo {
  std::string name;          // queue name
  std::string description;   // printer-info
  std::string location;      // printer-location
  std::string deviceUri;     // device-uri, where the server tells it
  std::string makeAndModel;  // printer-make-and-model
};

// Every installed printer, in the server's order (by name); empty when the
// server cannot be reached.
std::vector<PrinterInfo> ListPrinters();
// True when an installed printer has exactly this name.
bool PrinterExists(const std::string& name);
// The default printer's name; empty when there is none or it cannot be read.
std::string DefaultPrinterName();
// Makes an installed printer the user's default (lpoptions), keeping the
// user's other printer options. False, and nothing changed, for a name that
// is not installed or when the options cannot be written.
bool SetDefaultPrinter(const std::string& name);

// The queue's default media keyword (IPP "media-default", for example
// "iso_a4_210x297mm"); empty when the printer is missing or the scheduler
// does not answer.
std::string PrinterMediaDefault(const std::string& name);
// Makes `media` the queue's default media (a CUPS-Add-Modify-Printer request
// to the scheduler). False, and nothing changed, when the printer is missing
// or the scheduler refuses the request (no right to manage the printer).
bool SetPrinterMediaDefault(const std::string& name, const std::string& media);

// Prints a file as one job of the installed printer `name`: the job gets
// `title` and the IPP job options given (for example "media"), the document
// goes as `mimeType` unchanged. The queue's own defaults are left as they
// are. True with the job's id when the scheduler took the whole document;
// false with the error text otherwise ("Printer not found: <name>" for a
// name the server does not know, "Print scheduler not available: ..." when
// the server does not answer).
struct PrintOption {
  std::string name;
  std::string value;
};
bool PrintFile(const std::string& name, const std::string& file, const std::string& title,
               const std::string& mimeType, const std::vector<PrintOption>& options, int& jobId, std::string& error);

}  // namespace ov::platform
