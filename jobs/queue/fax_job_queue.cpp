/*
 * Keeps two shared lists: the fax jobs waiting or in progress, and the numbers being dialled with
 * their modems. Each operation does nothing, or returns its empty answer, while its list does not
 * exist, and the searches and edits written here hold the list's lock. Records belong to the list
 * until a job is taken, when ownership moves to the caller. Many changes also post a message to
 * the hub window, which carries no data about the change.
 */
#include "jobs/queue/fax_job_queue.h"

#include <mutex>

#include "foundation/settings/global_state.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/utils/file_name_templates.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/text_utils.h"
#include "platform/format.h"
#include "platform/registry.h"

namespace ov::jobs {

using foundation::DialingQueueList;
using foundation::FaxJobList;

namespace {

using JobList = foundation::TThreadList<TFaxJobRecord>;
using DialList = foundation::TThreadList<TFaxNumberInProgress>;
using JobItems = std::vector<std::unique_ptr<TFaxJobRecord>>;

// The last record of the index (searched from the tail), or end.
JobItems::iterator FindLast(JobItems& items, int32_t jobIndex, bool waitingOnly) {
  // The iterator steps back before it is read, so an empty list falls straight through to end. The
  // caller must hold the list's lock while it uses the result, since another thread's edit could
  // invalidate it.
  for (auto it = items.end(); it != items.begin();) {
    --it;
    if ((*it)->JobIndex == jobIndex && !(waitingOnly && (*it)->InProgress)) return it;
  }
  return items.end();
}

// Read afresh at each queue notification, so a changed setting counts from the next one. A missing
// key gives false.
bool UseIFax() {
  platform::Registry reg(platform::KEY_READ);
  if (!reg.OpenKeyReadOnly(foundation::SettingsKey("General"))) return false;
  try {
    return foundation::ReadRegBoolDef(reg, "Use iFax", false);
  } catch (const platform::RegistryError&) {
    return false;  // a value of another type: the default
  }
}

}  // namespace

bool TFaxJobQueueClass::AddJob(const TFaxJobRecord& job) {
  if (!FaxJobList) return false;
  {
    // The duplicate check and the insertion share one lock; otherwise two threads could both find
    // the index free and add it twice.
    std::lock_guard guard(*FaxJobList);
    JobItems& items = FaxJobList->Items();
    for (const auto& r : items)
      if (r->JobIndex == job.JobIndex) return false;
    // The list owns a copy, and the queue time is set on that copy, not on the caller's record.
    auto copy = std::make_unique<TFaxJobRecord>(job);
    copy->QueuedAt = platform::Now();
    items.push_back(std::move(copy));
  }
  // The lock has ended with the block above, so the registry read and the post do not hold up
  // other users of the list.
  NotifyQueueChanged();
  return true;
}

void TFaxJobQueueClass::SortQueue() {
  if (!FaxJobList) return;
  std::lock_guard guard(*FaxJobList);
  JobItems& items = FaxJobList->Items();
  // A bubble sort that ends each pass at its last exchange: stable, and
  // nearly free on the nearly sorted queues the scans leave.
  size_t limit = items.size();
  // Records from `limit` on are in their final places. Priorities 1, 3, 2 become 3, 2, 1 in the
  // first pass with the last exchange at 2; the second pass exchanges nothing, so the limit falls
  // to 0 and the loop ends.
  while (limit > 1) {
    size_t lastSwap = 0;
    for (size_t i = 1; i < limit; ++i) {
      const TFaxJobRecord& a = *items[i - 1];
      const TFaxJobRecord& b = *items[i];
      // Higher priority goes first, then the lower job index. Both tests are strict, so equal
      // records are not exchanged; with a non-strict test the passes would not end.
      if (b.Priority > a.Priority || (b.Priority == a.Priority && b.JobIndex < a.JobIndex)) {
        std::swap(items[i - 1], items[i]);
        lastSwap = i;
      }
    }
    limit = lastSwap;
  }
}

int TFaxJobQueueClass::Count() {
  if (!FaxJobList) return 0;
  std::lock_guard guard(*FaxJobList);
  return static_cast<int>(FaxJobList->Items().size());
}

int TFaxJobQueueClass::InProgressCount() {
  if (!FaxJobList) return 0;
  std::lock_guard guard(*FaxJobList);
  int n = 0;
  for (const auto& r : FaxJobList->Items()) n += r->InProgress ? 1 : 0;
  return n;
}

int TFaxJobQueueClass::WaitingCount() {
  if (!FaxJobList) return 0;
  std::lock_guard guard(*FaxJobList);
  int n = 0;
  for (const auto& r : FaxJobList->Items()) n += r->InProgress ? 0 : 1;
  return n;
}

bool TFaxJobQueueClass::JobExists(int32_t jobIndex) {
  if (!FaxJobList) return false;
  std::lock_guard guard(*FaxJobList);
  for (const auto& r : FaxJobList->Items())
    if (r->JobIndex == jobIndex) return true;
  return false;
}

// Appends to what the caller's list already holds. The copies can be used without the lock, but do
// not follow later changes to the queue.
void TFaxJobQueueClass::CopyJobs(std::vector<std::unique_ptr<TFaxJobRecord>>& list) {
  if (!FaxJobList) return;
  std::lock_guard guard(*FaxJobList);
  for (const auto& r : FaxJobList->Items()) list.push_back(std::make_unique<TFaxJobRecord>(*r));
}

void TFaxJobQueueClass::SetInProgress(int32_t jobIndex, bool inProgress) {
  if (!FaxJobList) return;
  std::lock_guard guard(*FaxJobList);
  JobItems& items = FaxJobList->Items();
  auto it = FindLast(items, jobIndex, false);
  if (it != items.end()) (*it)->InProgress = inProgress;
  // Posted even when no record has the index.
  NotifyQueueChanged();
}

std::unique_ptr<TFaxJobRecord> TFaxJobQueueClass::TakeFirstJob() {
  if (!FaxJobList) return nullptr;
  std::lock_guard guard(*FaxJobList);
  JobItems& items = FaxJobList->Items();
  std::unique_ptr<TFaxJobRecord> taken;
  if (!items.empty()) {
    // The record is moved out before its slot is erased, as erasing the slot first would destroy
    // it. An empty queue leaves the result null.
    taken = std::move(items.front());
    items.erase(items.begin());
    taken->TakenAt = platform::Now();
  }
  NotifyQueueChanged();
  return taken;
}

void TFaxJobQueueClass::RemoveJob(int32_t jobIndex) {
  if (!FaxJobList) return;
  {
    std::lock_guard guard(*FaxJobList);
    JobItems& items = FaxJobList->Items();
    // A job is removed whether or not it is in progress.
    auto it = FindLast(items, jobIndex, false);
    if (it != items.end()) items.erase(it);
  }
  NotifyQueueChanged();
}

bool TFaxJobQueueClass::RemoveIfWaiting(int32_t jobIndex) {
  if (!FaxJobList) return true;
  std::lock_guard guard(*FaxJobList);
  JobItems& items = FaxJobList->Items();
  // A record in progress is passed over and stays. Test and removal share one lock, so the job
  // cannot be marked as in progress between them.
  auto it = FindLast(items, jobIndex, true);
  if (it != items.end()) items.erase(it);
  return true;
}

void TFaxJobQueueClass::ReleaseModemJobs(int32_t modem) {
  if (!FaxJobList) return;
  std::lock_guard guard(*FaxJobList);
  // The modem's records stay in the queue at their places and count as waiting again.
  for (auto& r : FaxJobList->Items())
    if (r->Modem == modem) r->InProgress = false;
}

void TFaxJobQueueClass::NotifyQueueChanged() {
  platform::PostMessage(foundation::GetHubWindow(), UseIFax() ? WM_IFAX_QUEUE_CHANGED : WM_JOB_QUEUE_CHANGED, 0,
                        0);
}

void TFaxJobQueueClass::PostQueueStatus(std::string_view text) {
  auto block = std::make_unique<foundation::TLogLineBlock>();
  block->Text.Assign(text);
  // The block's ownership goes with the message, so it must not be used after this call.
  platform::PostMessageOwned(foundation::GetHubWindow(), WM_QUEUE_STATUS, 0, std::move(block));
}

// ---- dialling queue -----------------------------------------------------------------

std::string TDialingQueue::DialKey(std::string_view faxNumber) {
  // Upper case comes first, so numbers that differ just in the case of their letters give the same
  // key. Stored and requested numbers must both pass through here before they are compared.
  return foundation::DialStringChars(foundation::UpperCase(faxNumber));
}

void TDialingQueue::AddNumberInProgress(std::string_view jobKey, std::string_view faxNumber, int32_t modem) {
  if (!DialingQueueList) return;
  std::lock_guard guard(*DialingQueueList);
  auto entry = std::make_unique<TFaxNumberInProgress>();
  entry->JobId = std::string(jobKey);
  // The number is kept as given and reduced to its key at comparison. Repeats are not refused, so
  // the same number can stand here once for each modem dialling it.
  entry->FaxNumber = std::string(faxNumber);
  entry->Modem = modem;
  DialingQueueList->Items().push_back(std::move(entry));
  platform::PostMessage(foundation::GetHubWindow(), WM_DIAL_QUEUE_CHANGED, 0, 0);
}

void TDialingQueue::RemoveNumberInProgress(std::string_view faxNumber, int32_t modem) {
  if (!DialingQueueList) return;
  const std::string key = DialKey(faxNumber);
  std::lock_guard guard(*DialingQueueList);
  auto& items = DialingQueueList->Items();
  for (auto it = items.begin(); it != items.end(); ++it) {
    // Both modem and number must match, so another modem's entry for the same number stays. One
    // call removes one entry, and the hub is told just when one was found.
    if ((*it)->Modem == modem && DialKey((*it)->FaxNumber) == key) {
      items.erase(it);
      platform::PostMessage(foundation::GetHubWindow(), WM_DIAL_QUEUE_CHANGED, 0, 0);
      return;
    }
  }
}

bool TDialingQueue::IsNumberInProgress(std::string_view faxNumber) {
  if (!DialingQueueList) return false;
  const std::string key = DialKey(faxNumber);
  std::lock_guard guard(*DialingQueueList);
  // The modem is not compared: a number being dialled on any modem counts.
  for (const auto& e : DialingQueueList->Items())
    if (DialKey(e->FaxNumber) == key) return true;
  return false;
}

void TDialingQueue::ClearNumbers() {
  if (DialingQueueList) DialingQueueList->Clear();
}

}  // namespace ov::jobs
