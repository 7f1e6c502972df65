// The two in-memory registries of the sending road: the job queue (the due
// jobs the job manager found, from which modems and the online-service
// threads take their work) and the dialling queue (the numbers modems are
// dialling right now, so that two modems never call one number at once).
//
// Both operate on the global lists of the foundation (FaxJobList,
// DialingQueueList), which own their records: a record leaves a list only by
// being freed, and whatever an operation hands out is a copy. Every
// operation holds its list's lock for its whole run, on every path.
//
// Threads: any thread may call any operation. A caller that walks FaxJobList
// itself (job pick-up) may add a dialling entry while holding it; the lock
// order is job list, then dialling list, never the reverse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"
#include "platform/messages.h"

namespace ov::jobs {

using foundation::TFaxJobRecord;
using foundation::TFaxNumberInProgress;

// Messages to the hub window.
inline constexpr platform::UINT WM_JOB_QUEUE_CHANGED = 34809;    // the modem job-queue view
inline constexpr platform::UINT WM_DIAL_QUEUE_CHANGED = 34810;   // the dialling view
inline constexpr platform::UINT WM_IFAX_QUEUE_CHANGED = 34833;   // the online-service queue view
inline constexpr platform::UINT WM_QUEUE_STATUS = 34834;         // TLogLineBlock, the text in Text

class TFaxJobQueueClass {
 public:
  // False, changing nothing, when the job index is queued; otherwise appends
  // a copy stamped QueuedAt = now and notifies after unlocking.
  static bool AddJob(const TFaxJobRecord& job);
  // Priority descending, then job index ascending; a stable sort.
  static void SortQueue();
  static int Count();
  static int InProgressCount();
  static int WaitingCount();
  static bool JobExists(int32_t jobIndex);
  // Appends a copy of every record, in queue order.
  static void CopyJobs(std::vector<std::unique_ptr<TFaxJobRecord>>& list);
  // The last record of that index gets the flag; notifies in every case.
  static void SetInProgress(int32_t jobIndex, bool inProgress);
  // Removes the head whatever its marks; a copy stamped TakenAt = now, or
  // null on an empty queue. Notifies in both cases.
  static std::unique_ptr<TFaxJobRecord> TakeFirstJob();
  // Removes the last record of that index; notifies, also when none matched.
  static void RemoveJob(int32_t jobIndex);
  // Removes the last waiting record of that index. True in every case: a
  // job only present in progress stays queued. Does not notify.
  static bool RemoveIfWaiting(int32_t jobIndex);
  // Clears InProgress of every record the modem holds. Does not notify.
  static void ReleaseModemJobs(int32_t modem);
  // 34833 in online-service mode (General "Use iFax"), else 34809.
  static void NotifyQueueChanged();
  // 34834 with the text (cut to 255 characters).
  static void PostQueueStatus(std::string_view text);
};

class TDialingQueue {
 public:
  // Appends an entry and posts 34810 while holding the lock.
  static void AddNumberInProgress(std::string_view jobKey, std::string_view faxNumber, int32_t modem);
  // Removes the first entry of that modem whose number dials the same;
  // posts 34810 when one went.
  static void RemoveNumberInProgress(std::string_view faxNumber, int32_t modem);
  // Whether any modem dials the same number.
  static bool IsNumberInProgress(std::string_view faxNumber);
  static void ClearNumbers();
  // The form two numbers are compared in: the dial characters only, letters
  // folded ("555-1234" and "5551234" dial the same; so do "555w1234" and
  // "555W1234").
  static std::string DialKey(std::string_view faxNumber);
};

}  // namespace ov::jobs
