// The replay of the failover copies: every row of the failover ovsrecv or
// ovssent moved into the main table, as the operator asks through the
// recovery dialog (and, later, the storing classes of the job road).
//
// The move is idempotent, so a replay cut short at any point (a crash, a
// kill) and run again leaves each row in the main table exactly once:
//   - a row's identity is RF_UNIQUEID for a received fax (a row without one
//     is given one in the failover copy first), and SUBMIT_ID with
//     FS_JOB_KEY, FS_DATESENT and FS_TIMESENT for a sent one;
//   - a main row of that identity counts only when its BLOBs read back
//     equal to the failover row's; any other (an append cut short leaves a
//     row whose BLOB cannot be read) is deleted and the row copied again;
//   - the failover row is deleted only once the main table holds it, both
//     written with a forced flush.
// A failover row whose BLOB cannot be read stays where it is, and so does
// one whose main row cannot be deleted (a BLOB chain that the engine
// cannot free waits for the table's repair); the others are still moved,
// and the replay answers false with the message. BLOBs are copied in
// memory, through no work file.
//
// One replay at a time per table; main thread (or a storing thread), each
// replay on sessions of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ov::datastore {

enum class TFailoverBox { InBox, OutBox };

// A percentage, count x 100 div rows, after each row.
using TReplayProgress = std::function<void(int32_t percent)>;

class TFailoverReplay {
 public:
  explicit TFailoverReplay(TFailoverBox box) : box_(box) {}

  // Rows of the failover copy.
  int32_t FailoverRowCount() const;
  // True when every row the failover copy held at the start now stands in
  // the main table and is gone from the copy; false with ErrorText when a
  // table could not be opened or written (the rows not yet moved stay) or
  // a row could not be moved (that row stays).
  bool ReplayFailoverRows();

  // Rows this replay appended to the main table (a row found there already
  // is only removed from the copy, and not counted).
  int32_t CopiedRows() const { return copied_; }
  const std::string& ErrorText() const { return error_; }
  TReplayProgress OnProgress;

 private:
  TFailoverBox box_;
  int32_t copied_ = 0;
  std::string error_;
};

}  // namespace ov::datastore
