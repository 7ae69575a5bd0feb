#include "support/context.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/child_process.h"
#include "kit/wait.h"
#include "support/tasks.h"

namespace dovrin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grand, cancelGrand] = WithTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grand.Err());
  EXPECT_TRUE(grand.Err()->Is(kCanceled));
  cancelChild();  // twice is harmless
  cancelParent();
  cancelGrand();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  EXPECT_FALSE(WaitUntil(child, cv, lk, [] { return false; }));
  EXPECT_GE(Clock::now() - start, 30ms);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  cancel();
  cancelChild();
}

// The timer thread sleeps until the earliest deadline; deadlines added or
// removed in any order must each still fire when due.
TEST(Context, DeadlinesFireWhateverOrderTheyAreAddedIn) {
  enum Then { kWait, kCancelAtOnce, kLeave };  // kLeave: pending until the case ends
  struct Entry {
    Clock::duration timeout;
    Then then;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;  // added in this order
  } cases[] = {
      {"earlier after a later one", {{2s, kLeave}, {30ms, kWait}}},
      {"later after an earlier one", {{30ms, kWait}, {60ms, kWait}}},
      {"earliest cancelled", {{20ms, kCancelAtOnce}, {60ms, kWait}}},
      {"equal timeouts", {{40ms, kWait}, {40ms, kWait}}},
  };
  // The timer thread settles on what it has (asleep, every other thread too)
  // before each deadline is added, so that it is waiting when the next one
  // comes.
  auto settled = [] { return testkit::WaitIdle(::getpid(), 10s, static_cast<pid_t>(::gettid())); };
  EXPECT_FALSE(SleepFor(WithTimeout(Context::Background(), 1ms).first, 1s));
  ASSERT_TRUE(settled());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<Context, CancelFunc>> ctxs;
    std::vector<Clock::time_point> added;
    for (const auto& e : c.entries) {
      if (!ctxs.empty()) {
        ASSERT_TRUE(settled());
      }
      added.push_back(Clock::now());
      ctxs.push_back(WithTimeout(Context::Background(), e.timeout));
      if (e.then == kCancelAtOnce) ctxs.back().second();
    }
    for (size_t i = 0; i < ctxs.size(); ++i) {
      if (c.entries[i].then != kWait) continue;
      const Context& ctx = ctxs[i].first;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      EXPECT_FALSE(WaitUntil(ctx, cv, lk, [] { return false; }));
      auto waited = Clock::now() - added[i];
      EXPECT_GE(waited, c.entries[i].timeout);
      // Far below the 2-second deadline of the first case: a new earliest
      // deadline must not wait for an older, later one.
      EXPECT_LT(waited, c.entries[i].timeout + 1500ms);
      ASSERT_TRUE(ctx.Err());
      EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
    }
    for (size_t i = 0; i < ctxs.size(); ++i) {
      if (c.entries[i].then == kLeave) {
        EXPECT_FALSE(ctxs[i].first.Done());
      }
      ctxs[i].second();
    }
  }
}

TEST(Context, WithoutCancelIgnoresParentAndPastDeadlineIsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Done());
  auto [late, cancelLate] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Err()->Is(kDeadlineExceeded));
  cancelLate();
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    // Lets the wait below begin first, so the cancel ends a wait under way.
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(SleepFor(ctx, 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

TEST(WorkerPool, FloodReusesThreadsAndBlockedTaskDoesNotStallOthers) {
  // A blocked task must not keep the others from running.
  WorkerPool pool;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool finished = false;
  pool.Go([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    finished = true;
    cv.notify_all();
  });
  std::atomic<int> done{0};
  constexpr int kTasks = 10000;
  for (int i = 0; i < kTasks; ++i) pool.Go([&] { done.fetch_add(1); });
  testkit::WaitFor([&] { return done.load() == kTasks; }, 20s);
  EXPECT_EQ(done.load(), kTasks);
  {
    std::unique_lock lk(mu);
    release = true;
    cv.notify_all();
    // The blocked task reads this frame's locals: it must be gone before they are.
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return finished; }));
  }
  // Short tasks are picked up by idle workers rather than new threads.
  EXPECT_LT(pool.Stats().peak_threads, 1000u);
}

// Under a memory limit that leaves room for only a few thread stacks, tasks
// wait for a worker instead of the process ending on std::system_error.
// (The sanitizers reserve more address space than any such limit allows.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DOVRIN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DOVRIN_SANITIZED 1
#endif
#ifndef DOVRIN_SANITIZED
void RunTasksUnderAThreadShortage() {
  long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(2);
  std::fclose(statm);
  const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (24u << 20);
  rlimit lim{room, room};
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int done = 0;
  constexpr int kTasks = 32;  // far more than the stacks that fit
  WorkerPool pool;
  for (int i = 0; i < kTasks; ++i) {
    pool.Go([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock lk(mu);
  release = true;
  cv.notify_all();
  bool all = cv.wait_for(lk, 20s, [&] { return done == kTasks; });
  std::_Exit(all && pool.Stats().threads < kTasks ? 0 : 1);
}

TEST(WorkerPool, AThreadShortageQueuesTasksInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process for the limit
  EXPECT_EXIT(RunTasksUnderAThreadShortage(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(WorkerPool, WaitEndsWhenThePoolsTasksEndAndNotBefore) {
  auto group = std::make_unique<WorkerPool>();
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    group->Go([&] {
      testkit::WaitFor([&] { return release.load(); }, 20s);
      finished.fetch_add(1);
    });
  }
  // Another pool's task is not waited for.
  WorkerPool other;
  std::atomic<bool> other_release{false};
  other.Go([&] { testkit::WaitFor([&] { return other_release.load(); }, 20s); });

  // While the tasks are held, a wait runs out at its deadline.
  EXPECT_FALSE(group->Wait(Clock::now() + 30ms));
  EXPECT_EQ(group->Running(), 3u);
  release = true;
  EXPECT_TRUE(group->Wait(Clock::now() + 20s));
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(group->Running(), 0u);
  // Waiting again with nothing running returns at once, even past its deadline.
  EXPECT_TRUE(group->Wait(Clock::now() - 1s));

  other_release = true;
  EXPECT_TRUE(other.Wait(Clock::now() + 20s));
}

TEST(WorkerPool, ATaskWaitingForItsOwnPoolDoesNotWaitForItself) {
  WorkerPool group;
  std::atomic<bool> release{false};
  group.Go([&] { testkit::WaitFor([&] { return release.load(); }, 20s); });
  std::atomic<int> result{-1};
  group.Go([&] {
    // The first task still runs: this one waits for it, not for itself.
    bool ok = group.Wait(Clock::now() + 20s);
    result = ok ? 1 : 0;
  });
  // A wait that counted its own task would end within this window.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1);  // still waiting for the first task
  release = true;
  EXPECT_TRUE(group.Wait(Clock::now() + 20s));
  EXPECT_EQ(result.load(), 1);
}

TEST(WorkerPool, APoolMayGoAwayBeforeTheTasksItGaveUpOn) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    WorkerPool group;
    group.Go([&] {
      testkit::WaitFor([&] { return release.load(); }, 20s);
      finished = true;
    });
    EXPECT_FALSE(group.Wait(Clock::now() + 10ms));
  }
  release = true;
  EXPECT_TRUE(testkit::WaitFor([&] { return finished.load(); }, 20s));
}

TEST(WorkerPool, CloseWaitsForTheTasksJoinsTheWorkersAndRefusesMore) {
  WorkerPool pool;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    pool.Go([&] {
      std::this_thread::sleep_for(20ms);
      finished.fetch_add(1);
    });
  }
  EXPECT_TRUE(pool.Close(Clock::now() + 20s));
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(pool.Stats().threads, 0u);  // every worker joined
  EXPECT_FALSE(pool.Go([&] { finished.fetch_add(1); }));
  EXPECT_TRUE(pool.Close(Clock::now()));  // a second Close finds nothing to do
  EXPECT_EQ(finished.load(), 4);
}

TEST(WorkerPool, CloseFromInsideATaskWaitsForTheOthersNotItself) {
  auto pool = std::make_unique<WorkerPool>();
  std::atomic<bool> release{false};
  std::atomic<bool> other_done{false};
  std::atomic<int> closed{-1};
  pool->Go([&] {
    testkit::WaitFor([&] { return release.load(); }, 20s);
    other_done = true;
  });
  pool->Go([&] { closed = pool->Close(Clock::now() + 20s) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(closed.load(), -1);  // still waiting for the first task
  release = true;
  EXPECT_TRUE(testkit::WaitFor([&] { return closed.load() != -1; }, 20s));
  EXPECT_EQ(closed.load(), 1);
  EXPECT_TRUE(other_done.load());
  pool.reset();  // joins the worker that ran Close
}

TEST(WorkerPool, ATaskStuckPastTheDeadlineIsLetGoAndStillEnds) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  WorkerPool pool;
  pool.Go([&] {
    testkit::WaitFor([&] { return release.load(); }, 20s);
    finished = true;
  });
  EXPECT_FALSE(pool.Close(Clock::now() + 10ms));
  EXPECT_FALSE(finished.load());
  release = true;
  EXPECT_TRUE(testkit::WaitFor([&] { return finished.load(); }, 20s));
}

}  // namespace
}  // namespace dovrin
