/*
 * Makes a read-only grid from a list of captions and column names, and refills it by walking a
 * table from first row to last. NewTableGrid and FillTableGrid must be given the same column list,
 * since cells are placed by its order.
 */
#include "datastore/ui/table_grid.h"

#include <QHeaderView>
#include <QTableWidget>
#include <exception>

#include "datastore/ui/ui_text.h"

namespace ov::datastore::ui {

QTableWidget* NewTableGrid(QWidget* parent, const TGridColumns& columns) {
  auto* grid = new QTableWidget(0, static_cast<int>(columns.size()), parent);
  QStringList captions;
  for (const auto& [caption, column] : columns) captions << Q(caption);
  grid->setHorizontalHeaderLabels(captions);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->verticalHeader()->setVisible(false);
  return grid;
}

int FillTableGrid(QTableWidget* grid, dbengine::TOVDBTable& table, const TGridColumns& columns) {
  // Drops the old rows and their items, while the captions stay.
  grid->setRowCount(0);
  int row = 0;
  for (table.First(); !table.Eof(); table.Next(), ++row) {
    grid->insertRow(row);
    for (size_t c = 0; c < columns.size(); ++c) {
      QString text;
      // Guarded cell by cell, so one unreadable value does not lose the rest of its row.
      try {
        text = Q(table.FieldByName(columns[c].second).AsString());
      } catch (const std::exception&) {
        // a BLOB or memo that cannot be read
      }
      // The grid takes ownership of the item.
      grid->setItem(row, static_cast<int>(c), new QTableWidgetItem(text));
    }
  }
  table.First();
  return row;
}

}  // namespace ov::datastore::ui
