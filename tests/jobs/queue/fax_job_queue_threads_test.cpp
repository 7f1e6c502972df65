// Eight threads on the job queue at once, beside a walker that locks the
// list itself as the job pick-up does and adds dialling entries while it
// holds it. Run under ThreadSanitizer too (label `threads`).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "jobs/queue/fax_job_queue.h"
#include "tests/jobs/queue/queue_fixture.h"
#include "tests/support/test_thread.h"

namespace ov::jobs {
namespace {

constexpr int kThreads = 8;
constexpr int kJobsEach = 60;

TFaxJobRecord Job(int32_t index) {
  TFaxJobRecord r;
  r.JobIndex = index;
  r.Priority = index % 5;
  r.SubmitId = "S" + std::to_string(index);
  r.FaxNumber = "555-" + std::to_string(index);
  r.Submitter = "WS" + std::to_string(index);
  return r;
}

// A copy whose fields all belong to one job.
bool Whole(const TFaxJobRecord& r) {
  const std::string n = std::to_string(r.JobIndex);
  return r.SubmitId == "S" + n && r.FaxNumber == "555-" + n && r.Submitter == "WS" + n &&
         r.Priority == r.JobIndex % 5;
}

TEST_F(QueueTest, EightThreadsAndAPickUpWalkerLoseNothing) {
  std::mutex takenMu;
  std::vector<TFaxJobRecord> taken;
  std::atomic<int> done{0};
  std::atomic<bool> torn{false};

  auto worker = [&](int t) {
    for (int i = 0; i < kJobsEach; ++i) {
      const int32_t index = t * 1000 + i;
      EXPECT_TRUE(TFaxJobQueueClass::AddJob(Job(index)));
      if (i % 3 == 0) TFaxJobQueueClass::SetInProgress(index, i % 2 == 0);
      if (i % 7 == 0) TFaxJobQueueClass::RemoveJob(index);
      if (i % 5 == 0) TFaxJobQueueClass::SortQueue();
      if (i % 4 == 0) {
        if (auto r = TFaxJobQueueClass::TakeFirstJob()) {
          if (!Whole(*r)) torn = true;
          std::lock_guard guard(takenMu);
          taken.push_back(*r);
        }
      }
      std::vector<std::unique_ptr<TFaxJobRecord>> copies;
      TFaxJobQueueClass::CopyJobs(copies);
      for (const auto& c : copies)
        if (!Whole(*c)) torn = true;
      (void)TFaxJobQueueClass::WaitingCount();
      (void)TDialingQueue::IsNumberInProgress("555-" + std::to_string(index));
    }
    ++done;
  };
  // The pick-up's walk: the job list locked, a waiting job marked, its
  // number added to the dialling queue inside the job list's lock; the call
  // ends later, outside it.
  auto walker = [&] {
    while (done.load() < kThreads) {
      std::string number;
      {
        std::lock_guard guard(*foundation::FaxJobList);
        for (auto& r : foundation::FaxJobList->Items()) {
          if (!r->InProgress && !TDialingQueue::IsNumberInProgress(r->FaxNumber)) {
            r->InProgress = true;
            r->Modem = 9;
            number = r->FaxNumber;
            TDialingQueue::AddNumberInProgress(std::to_string(r->JobIndex), r->FaxNumber, 9);
            break;
          }
        }
      }
      if (!number.empty()) {
        TDialingQueue::RemoveNumberInProgress(number, 9);
        TFaxJobQueueClass::ReleaseModemJobs(9);
      }
    }
  };
  {
    std::vector<std::unique_ptr<test::TestThread>> threads;
    for (int t = 0; t < kThreads; ++t) threads.push_back(std::make_unique<test::TestThread>([&, t] { worker(t); }));
    threads.push_back(std::make_unique<test::TestThread>(walker));
    // The hub's thread keeps serving the posts meanwhile.
    platform::PumpMessagesUntil([&] { return done.load() == kThreads; }, 60000);
  }
  Posts();
  EXPECT_FALSE(torn);

  std::vector<std::unique_ptr<TFaxJobRecord>> remaining;
  TFaxJobQueueClass::CopyJobs(remaining);
  std::map<int32_t, int> seen;
  for (const auto& r : taken) ++seen[r.JobIndex];
  for (const auto& r : remaining) {
    EXPECT_TRUE(Whole(*r));
    ++seen[r->JobIndex];
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kJobsEach; ++i) {
      const int32_t index = t * 1000 + i;
      const int n = seen.count(index) ? seen[index] : 0;
      if (i % 7 == 0)
        EXPECT_LE(n, 1) << index << " removed or taken before";
      else
        EXPECT_EQ(n, 1) << index << " taken or still queued, once";
      seen.erase(index);
    }
  }
  EXPECT_TRUE(seen.empty()) << "nothing that was never added";
  std::lock_guard guard(*foundation::DialingQueueList);
  EXPECT_TRUE(foundation::DialingQueueList->Items().empty()) << "every dialling entry went again";
}

}  // namespace
}  // namespace ov::jobs
