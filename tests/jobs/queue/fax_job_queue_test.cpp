/*
 * Checks the job queue and the dialling queue by running the same random operations on the real
 * queue and on a simple model. After a step, the contents and the messages posted to the hub
 * window must both agree, so a missing or surplus notification fails just as a wrong entry does.
 * Fixed scenarios then pin the sort order, refused duplicates, held jobs, empty takes and number
 * spellings. The tests share the global lists and the hub window that the fixture makes fresh, and
 * reading the posts also empties them.
 */
#include "jobs/queue/fax_job_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/jobs/queue/queue_fixture.h"

namespace ov::jobs {
namespace {

using platform::UINT;

constexpr UINT kModemView = 34809;
constexpr UINT kIFaxView = 34833;
constexpr UINT kDialView = 34810;

// The text fields derive from the index and the priority, so a record that mixes fields of two
// jobs shows up in the comparison.
TFaxJobRecord Job(int32_t index, int32_t priority, bool inProgress = false, int32_t modem = 0) {
  TFaxJobRecord r;
  r.JobIndex = index;
  r.Priority = priority;
  r.InProgress = inProgress;
  r.Modem = modem;
  r.SubmitId = "S" + std::to_string(index);
  r.FaxNumber = "555-" + std::to_string(index);
  r.Submitter = "WS" + std::to_string(priority);
  // Sets one bit from 1 to 3 and leaves bit 0 clear: index 7 gives 1 + 7 % 3 = 2.
  r.AllowedModems.set(static_cast<size_t>(1 + index % 3));
  return r;
}

// Everything but the two time stamps.
std::string Describe(const TFaxJobRecord& r) {
  // The time stamps are left out because the model does not set them. The tests check them
  // separately for being nonzero.
  return std::to_string(r.JobIndex) + "/" + r.SubmitId + "/" + (r.InProgress ? "P" : "W") + "/" +
         r.AllowedModems.to_string() + "/" + std::to_string(r.Priority) + "/" + r.FaxNumber + "/" + r.Submitter +
         "/" + (r.Held ? "H" : "-") + "/" + std::to_string(r.Modem);
}

std::vector<std::string> QueueNow() {
  std::vector<std::unique_ptr<TFaxJobRecord>> copies;
  // Works on copies, so the comparison holds no pointers into the live list.
  TFaxJobQueueClass::CopyJobs(copies);
  std::vector<std::string> out;
  for (const auto& c : copies) {
    EXPECT_NE(c->QueuedAt, 0) << "stamped when added";
    out.push_back(Describe(*c));
  }
  return out;
}

// The job queue as its operation table reads, over a plain vector.
struct QueueModel {
  std::vector<TFaxJobRecord> items;
  UINT view = kModemView;

  bool Exists(int32_t index) const {
    return std::any_of(items.begin(), items.end(), [&](const auto& r) { return r.JobIndex == index; });
  }
  // Searches from the back and returns -1 when nothing matches. With waitingOnly, entries in
  // progress are passed over.
  int Last(int32_t index, bool waitingOnly) const {
    for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i)
      if (items[i].JobIndex == index && !(waitingOnly && items[i].InProgress)) return i;
    return -1;
  }
  bool Add(const TFaxJobRecord& r, std::vector<UINT>& posts) {
    // A refused duplicate posts nothing; the post belongs to a successful add.
    if (Exists(r.JobIndex)) return false;
    items.push_back(r);
    posts.push_back(view);
    return true;
  }
  void Sort() {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      // Higher priority comes first and equal priorities go by lower index. Add refuses repeated
      // indexes, so no two entries tie and the order is fully determined.
      return a.Priority != b.Priority ? a.Priority > b.Priority : a.JobIndex < b.JobIndex;
    });
  }
  void SetInProgress(int32_t index, bool flag, std::vector<UINT>& posts) {
    int i = Last(index, false);
    if (i >= 0) items[i].InProgress = flag;
    // The post is made even when no entry has this index. Remove follows the same rule.
    posts.push_back(view);
  }
  std::optional<TFaxJobRecord> Take(std::vector<UINT>& posts) {
    // The post comes before the check for an empty list, so a take that yields nothing still
    // notifies.
    posts.push_back(view);
    if (items.empty()) return std::nullopt;
    TFaxJobRecord r = items.front();
    items.erase(items.begin());
    return r;
  }
  void Remove(int32_t index, std::vector<UINT>& posts) {
    int i = Last(index, false);
    if (i >= 0) items.erase(items.begin() + i);
    posts.push_back(view);
  }
  // Differs from Remove in three ways: a job in progress is left alone, no message is posted, and
  // the answer is true whether or not anything was erased.
  bool RemoveIfWaiting(int32_t index) {
    int i = Last(index, true);
    if (i >= 0) items.erase(items.begin() + i);
    return true;
  }
  // Clears the flag on every job of this modem, not just the first, and leaves the Modem field as
  // it was. It posts nothing.
  void Release(int32_t modem) {
    for (auto& r : items)
      if (r.Modem == modem) r.InProgress = false;
  }
  std::vector<std::string> Describe() const {
    std::vector<std::string> out;
    for (const auto& r : items) out.push_back(ov::jobs::Describe(r));
    return out;
  }
};

TEST_F(QueueTest, RandomSequencesMatchTheModel) {
  // The fixed seed makes the generator give the same numbers on each run, so a reported sequence
  // and step can be reached again.
  std::mt19937 rng(20261218);
  for (int sequence = 0; sequence < 24; ++sequence) {
    // Even sequences run with iFax off and expect 34809, odd ones with it on and expect 34833. The
    // setting and the model's view must change together.
    const bool online = sequence % 2 == 1;
    SetUseIFax(online);
    foundation::FaxJobList->Clear();
    QueueModel model;
    model.view = online ? kIFaxView : kModemView;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 60; ++step) {
      const int32_t index = 1 + pick(8);  // few indexes: repeats are common
      // Starts empty at each step, because Posts() below returns just what arrived since the
      // previous step.
      std::vector<UINT> expected;
      // Numbers 0 and 1 both add and 9 and 10 split between notifying and counting, so adds come
      // up more often than takes or removals and the queue does not stay empty.
      const int op = pick(11);
      SCOPED_TRACE("sequence " + std::to_string(sequence) + " step " + std::to_string(step) + " op " +
                   std::to_string(op) + " index " + std::to_string(index));
      switch (op) {
        case 0:
        case 1: {
          TFaxJobRecord r = Job(index, pick(3), pick(4) == 0, pick(3));
          EXPECT_EQ(TFaxJobQueueClass::AddJob(r), model.Add(r, expected));
          break;
        }
        case 2:
          TFaxJobQueueClass::SortQueue();
          model.Sort();
          break;
        case 3: {
          const bool flag = pick(2) == 0;
          TFaxJobQueueClass::SetInProgress(index, flag);
          model.SetInProgress(index, flag, expected);
          break;
        }
        case 4: {
          auto got = TFaxJobQueueClass::TakeFirstJob();
          auto want = model.Take(expected);
          // This has to be an ASSERT: the code below dereferences both results after testing only
          // got.
          ASSERT_EQ(got != nullptr, want.has_value());
          if (got) {
            EXPECT_EQ(Describe(*got), Describe(*want));
            EXPECT_NE(got->TakenAt, 0);
          }
          break;
        }
        case 5:
          TFaxJobQueueClass::RemoveJob(index);
          model.Remove(index, expected);
          break;
        case 6:
          EXPECT_TRUE(TFaxJobQueueClass::RemoveIfWaiting(index));
          model.RemoveIfWaiting(index);
          break;
        case 7: {
          const int32_t modem = pick(3);
          TFaxJobQueueClass::ReleaseModemJobs(modem);
          model.Release(modem);
          break;
        }
        case 8:
          EXPECT_EQ(TFaxJobQueueClass::JobExists(index), model.Exists(index));
          break;
        case 9:
          TFaxJobQueueClass::NotifyQueueChanged();
          expected.push_back(model.view);
          break;
        default: {
          int progress = 0;
          for (const auto& r : model.items) progress += r.InProgress ? 1 : 0;
          EXPECT_EQ(TFaxJobQueueClass::Count(), static_cast<int>(model.items.size()));
          EXPECT_EQ(TFaxJobQueueClass::InProgressCount(), progress);
          EXPECT_EQ(TFaxJobQueueClass::WaitingCount(), static_cast<int>(model.items.size()) - progress);
          break;
        }
      }
      // ASSERT stops at the first difference, since after one the model and the queue would
      // disagree at later steps too.
      ASSERT_EQ(QueueNow(), model.Describe());
      ASSERT_EQ(Posts(), expected);
    }
  }
}

TEST_F(QueueTest, EdgeCases) {
  // Sorting: priority first, then the lower job index.
  ASSERT_TRUE(TFaxJobQueueClass::AddJob(Job(12, 5)));
  // Job 7 is added after job 12 with the same priority, so the sort must move it ahead by index
  // and not keep the order of arrival.
  ASSERT_TRUE(TFaxJobQueueClass::AddJob(Job(7, 5)));
  ASSERT_TRUE(TFaxJobQueueClass::AddJob(Job(30, 9)));
  TFaxJobQueueClass::SortQueue();
  std::vector<std::unique_ptr<TFaxJobRecord>> copies;
  TFaxJobQueueClass::CopyJobs(copies);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0]->JobIndex, 30);
  EXPECT_EQ(copies[1]->JobIndex, 7);
  EXPECT_EQ(copies[2]->JobIndex, 12);

  // A queued index is refused whatever the other fields hold.
  const auto before = QueueNow();
  EXPECT_FALSE(TFaxJobQueueClass::AddJob(Job(7, 99, true, 4)));
  EXPECT_EQ(QueueNow(), before);
  // Drops the posts of the adds so far, so that the next check sees only what follows.
  Posts();

  // A job a modem holds stays, and the answer is still True.
  TFaxJobQueueClass::SetInProgress(7, true);
  EXPECT_TRUE(TFaxJobQueueClass::RemoveIfWaiting(7));
  EXPECT_TRUE(TFaxJobQueueClass::JobExists(7));
  EXPECT_EQ(TFaxJobQueueClass::InProgressCount(), 1);
  EXPECT_EQ(Posts(), std::vector<UINT>{kModemView}) << "only SetInProgress notifies";

  // A take from an empty queue gives nothing and still posts.
  foundation::FaxJobList->Clear();
  EXPECT_EQ(TFaxJobQueueClass::TakeFirstJob(), nullptr);
  EXPECT_EQ(Posts(), std::vector<UINT>{kModemView});

  // The status line travels in the text place of a log-line block.
  TFaxJobQueueClass::PostQueueStatus(std::string(300, 'x'));
  // The 300 characters sent must arrive as 255: the text is cut to fit the block, not refused.
  EXPECT_EQ(Posts(), std::vector<UINT>{34834});
  ASSERT_EQ(texts_.size(), 1u);
  EXPECT_EQ(texts_[0], std::string(255, 'x'));
}

// ---- dialling queue ---------------------------------------------------------------

struct DialEntry {
  std::string number;
  int32_t modem;
};

TEST_F(QueueTest, DiallingQueueMatchesTheModelOverSpellings) {
  const std::vector<std::string> spellings = {"555-1234", "5551234", "555w1234", "555W1234", "(555) 1234", "5559999"};
  // The model borrows the queue's own DialKey, so this test covers the list handling. Which
  // spellings count as equal is pinned by the next test.
  auto same = [](const std::string& a, const std::string& b) {
    return TDialingQueue::DialKey(a) == TDialingQueue::DialKey(b);
  };
  std::mt19937 rng(85);
  std::vector<DialEntry> model;
  for (int step = 0; step < 400; ++step) {
    const std::string& number = spellings[rng() % spellings.size()];
    const int32_t modem = 1 + static_cast<int32_t>(rng() % 3);
    SCOPED_TRACE("step " + std::to_string(step) + " " + number + " modem " + std::to_string(modem));
    std::vector<UINT> expected;
    switch (rng() % 4) {
      case 0:
        TDialingQueue::AddNumberInProgress(std::to_string(step), number, modem);
        // Nothing is refused here: the same number and modem may be entered twice, and each add
        // posts.
        model.push_back({number, modem});
        expected.push_back(kDialView);
        break;
      case 1: {
        TDialingQueue::RemoveNumberInProgress(number, modem);
        // Takes out just the first entry whose modem and dial key both match, and a post is
        // expected only if there was one. RemoveJob on the job queue, by contrast, posts either
        // way.
        auto it = std::find_if(model.begin(), model.end(),
                               [&](const DialEntry& e) { return e.modem == modem && same(e.number, number); });
        if (it != model.end()) {
          model.erase(it);
          expected.push_back(kDialView);
        }
        break;
      }
      case 2: {
        const bool busy =
            std::any_of(model.begin(), model.end(), [&](const DialEntry& e) { return same(e.number, number); });
        EXPECT_EQ(TDialingQueue::IsNumberInProgress(number), busy);
        break;
      }
      default:
        // Clearing happens in about one step of 32, a quarter times an eighth, so the list has
        // time to grow. No post is expected for it.
        if (rng() % 8 == 0) {
          TDialingQueue::ClearNumbers();
          model.clear();
        }
        break;
    }
    ASSERT_EQ(Posts(), expected);
    // The list serves as its own lock and must be held while Items() is read. The guard ends with
    // the step, before the next queue call.
    std::lock_guard guard(*foundation::DialingQueueList);
    const auto& items = foundation::DialingQueueList->Items();
    ASSERT_EQ(items.size(), model.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // The number is kept as it was spelled when added; the key matters just for comparing.
      EXPECT_EQ(items[i]->FaxNumber, model[i].number);
      EXPECT_EQ(items[i]->Modem, model[i].modem);
    }
  }
}

TEST_F(QueueTest, OneNumberInTwoSpellingsIsOneCallInProgress) {
  TDialingQueue::AddNumberInProgress("41", "555-1234", 1);
  TDialingQueue::AddNumberInProgress("42", "555-1234", 2);
  EXPECT_TRUE(TDialingQueue::IsNumberInProgress("555-1234"));
  EXPECT_TRUE(TDialingQueue::IsNumberInProgress("5551234")) << "the same line, dialled without the dash";
  EXPECT_FALSE(TDialingQueue::IsNumberInProgress("555w1234")) << "a wait for dial tone is another dial string";
  TDialingQueue::RemoveNumberInProgress("555-1234", 1);
  EXPECT_TRUE(TDialingQueue::IsNumberInProgress("5551234")) << "modem 2's entry stays";
  {
    std::lock_guard guard(*foundation::DialingQueueList);
    ASSERT_EQ(foundation::DialingQueueList->Items().size(), 1u);
    EXPECT_EQ(foundation::DialingQueueList->Items()[0]->Modem, 2);
    EXPECT_EQ(foundation::DialingQueueList->Items()[0]->JobId, "42");
  }
  // The entry was added as 555-1234 and goes under the other spelling, so removal compares dial
  // keys too.
  TDialingQueue::RemoveNumberInProgress("5551234", 2);
  EXPECT_FALSE(TDialingQueue::IsNumberInProgress("555-1234"));
  // Two adds and two removals that found their entry make four posts; the lookups between them add
  // none.
  EXPECT_EQ(Posts(), (std::vector<UINT>{kDialView, kDialView, kDialView, kDialView}));
}

}  // namespace
}  // namespace ov::jobs
