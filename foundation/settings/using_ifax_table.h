// The data store's table USINGIFAX, through which the network clients learn
// whether the server works through an online fax service. The data store
// installs its implementation at start; the settings object publishes the
// mode through it when it saves General.
#pragma once

namespace ov::foundation {

class TUsingIFaxTable {
 public:
  virtual ~TUsingIFaxTable() = default;
  // Sets IFAX_ENABLED in every row; raises on a connection or statement error.
  virtual void SetIFaxEnabled(bool enabled) = 0;
};

// The installed table, or null. The installer keeps it alive while installed.
TUsingIFaxTable* GetUsingIFaxTable();
void SetUsingIFaxTable(TUsingIFaxTable* table);

}  // namespace ov::foundation
