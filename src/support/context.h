// Cancellation contexts.
//
// A Context is a node in a tree: it ends when it is cancelled, when its
// deadline passes, or when its parent ends. Blocking waits take a Context so
// that every wait can be cut short:
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
//   MutexLock lk(mu);
//   if (!WaitUntil(ctx, cv, lk, [&] { mu.AssertHeld(); return ready; })) return Fail(*ctx.Err());
//
// Contexts are cheap handles to shared state and safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "support/error.h"
#include "support/mutex.h"

namespace dovrin {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // True once the context has ended.
  bool Done() const;
  // Why it ended: kCanceled or kDeadlineExceeded (possibly the parent's); none
  // while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // A token that is stopped when the context ends; use with
  // std::condition_variable_any or std::stop_callback.
  std::stop_token Token() const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// Ends a context made by WithCancel/WithTimeout. Calling it again, or after the
// context ended, does nothing. Safe to call from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
// A context that never ends because of `parent` (keeps nothing else of it).
Context WithoutCancel(const Context& parent);

// Waits on `cv` (with `lk` held) until pred() holds or ctx ends. Returns
// pred()'s final value.
template <typename Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, MutexLock& lk, Pred pred) {
  return cv.wait(lk.native(), ctx.Token(), std::move(pred));
}
template <typename Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
               Pred pred) {
  return cv.wait(lk, ctx.Token(), std::move(pred));
}

// Sleeps for d or until ctx ends. Returns false when ctx ended first.
bool SleepFor(const Context& ctx, Clock::duration d);

}  // namespace dovrin
