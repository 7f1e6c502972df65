// The read-only grids of the data store's dialogs: a table's rows shown
// under fixed captions, one column per table column.
#pragma once

#include <utility>
#include <vector>

#include "dbengine/components/datasets/table.h"

class QTableWidget;
class QWidget;

namespace ov::datastore::ui {

// Caption, table column.
using TGridColumns = std::vector<std::pair<const char*, const char*>>;

QTableWidget* NewTableGrid(QWidget* parent, const TGridColumns& columns);
// The grid refilled with the table's rows (as its filter lets them
// through); a value that cannot be read shows empty. The table is left on
// its first row; the rows shown.
int FillTableGrid(QTableWidget* grid, dbengine::TOVDBTable& table, const TGridColumns& columns);

}  // namespace ov::datastore::ui
