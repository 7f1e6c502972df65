/*
 * Holds one process-wide table pointer in an atomic, so threads can install and fetch it without a
 * lock.
 */
#include "foundation/settings/using_ifax_table.h"

#include <atomic>

namespace ov::foundation {

namespace {
std::atomic<TUsingIFaxTable*> installed{nullptr};
}

TUsingIFaxTable* GetUsingIFaxTable() { return installed.load(); }
void SetUsingIFaxTable(TUsingIFaxTable* table) { installed.store(table); }

}  // namespace ov::foundation
