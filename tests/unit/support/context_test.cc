#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/context.h"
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
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(SleepFor(ctx, 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

TEST(Tasks, FloodReusesThreadsAndBlockedTaskDoesNotStallOthers) {
  // A blocked task must not keep the others from running.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Go([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  std::atomic<int> done{0};
  constexpr int kTasks = 10000;
  for (int i = 0; i < kTasks; ++i) Go([&] { done.fetch_add(1); });
  auto deadline = Clock::now() + 20s;
  while (done.load() < kTasks && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), kTasks);
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  // Short tasks are picked up by idle workers rather than new threads.
  EXPECT_LT(GetTaskStats().peak_threads, 1000u);
}

}  // namespace
}  // namespace dovrin
