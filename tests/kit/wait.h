// Waiting in tests: for a condition, with a deadline, never for a fixed time.
//
//   ASSERT_TRUE(WaitFor([&] { return store.Size() == 3; }));
//   EXPECT_TRUE(WaitFor([&] { return child.Exited(); }, 20s));
//
// A wait that hopes something happened after a fixed sleep either wastes time
// or fails under load; a condition polled until a deadline does neither.
#pragma once

#include <chrono>
#include <functional>

namespace dovrin::testkit {

using namespace std::chrono_literals;

// Calls pred until it returns true or `timeout` has passed, pausing between
// calls (longer for a condition that is costly to check, such as one that
// runs a program); whether it returned true. pred runs on the calling thread.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s,
             std::chrono::milliseconds pause = 1ms);

}  // namespace dovrin::testkit
