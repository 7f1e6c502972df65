// USINGIFAX: the one row through which the network clients learn whether
// the server works through an online fax service.
#pragma once

#include "datastore/tables/table_schema.h"

namespace ov::datastore {

class TUsingIFaxTableClass : public TSchemaTableClass<TUsingIFaxTableClass> {
 public:
  static const TTableSchema& Schema();
  // Publishes the mode: IFAX_ENABLED of the single row, which is inserted
  // when the table is empty (it never gets a second one from here). Bound
  // with ConnectQueryToServerDB; exceptions reach the caller.
  static void SetIFaxEnabled(bool enabled);
};

}  // namespace ov::datastore
