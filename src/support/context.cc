#include "support/context.h"

#include <map>

#include "support/tasks.h"

namespace dovrin {

struct Context::State {
  std::stop_source src;
  mutable Mutex mu;
  std::optional<Error> err DOVRIN_GUARDED_BY(mu);  // set before src is stopped
  std::optional<Clock::time_point> deadline;
  // Propagates the parent's end to this node; destroyed with the node.
  std::optional<std::stop_callback<std::function<void()>>> parent_cb;
  std::shared_ptr<State> parent;  // keeps Err() of the parent reachable
  uint64_t timer_id = 0;

  void Cancel(const Error& why) {
    {
      MutexLock g(mu);
      if (err) return;
      err = why;
    }
    src.request_stop();
  }
};

namespace {

// How often the timer thread, with no deadline to watch, wakes to look again.
constexpr auto kTimerIdle = std::chrono::seconds(10);

// One thread fires every deadline. It is started by the first deadline added
// and stays until the process ends: a thread that ended when idle was left
// finished and unjoined until the next deadline came, and a process exiting
// in between left it so (a leaked thread to the thread checker).
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: contexts may outlive main
    return *t;
  }

  uint64_t Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    MutexLock g(mu_);
    uint64_t id = ++next_;
    auto it = entries_.emplace(Key{at, id}, std::move(s)).first;
    // Without a thread (a process or memory limit) the next Add tries again.
    if (!thread_.joinable()) {
      if (auto t = StartThread([this] { Run(); })) thread_ = std::move(*t);
    }
    // The timer thread sleeps until the earliest deadline; only a new
    // earliest one needs to wake it. Most deadlines (30-second call limits)
    // come after every one already waiting.
    if (it == entries_.begin()) cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point at, uint64_t id) {
    MutexLock g(mu_);
    entries_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  [[noreturn]] void Run() {
    MutexLock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait_for(lk.native(), kTimerIdle);
        continue;
      }
      auto it = entries_.begin();
      // Copy: the entry may be removed while we wait.
      const Clock::time_point at = it->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lk.native(), at);
        continue;
      }
      auto weak = std::move(it->second);
      entries_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->Cancel(kDeadlineExceeded);
      lk.lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_ DOVRIN_GUARDED_BY(mu_);
  uint64_t next_ DOVRIN_GUARDED_BY(mu_) = 0;
  std::thread thread_ DOVRIN_GUARDED_BY(mu_);  // started once, never joined
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent) {
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
      deadline = parent->deadline;
    }
    std::weak_ptr<Context::State> weak = s;
    std::weak_ptr<Context::State> pweak = parent;
    s->parent_cb.emplace(parent->src.get_token(), std::function<void()>([weak, pweak] {
                           auto self = weak.lock();
                           auto p = pweak.lock();
                           if (!self) return;
                           std::optional<Error> why;
                           if (p) {
                             MutexLock g(p->mu);
                             why = p->err;
                           }
                           self->Cancel(why ? *why : kCanceled);
                         }));
  }
  s->deadline = deadline;
  return s;
}

CancelFunc MakeCancel(const std::shared_ptr<Context::State>& s) {
  std::weak_ptr<Context::State> weak = s;
  return [weak] {
    if (auto self = weak.lock()) {
      self->Cancel(kCanceled);
      if (self->timer_id != 0 && self->deadline) {
        Timers::Get().Remove(*self->deadline, self->timer_id);
      }
    }
  };
}

}  // namespace

Context Context::Background() {
  static auto* bg = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*bg);
}

bool Context::Done() const { return s_->src.stop_requested(); }

std::optional<Error> Context::Err() const {
  if (!s_->src.stop_requested()) return std::nullopt;
  MutexLock g(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::Token() const { return s_->src.get_token(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  std::optional<Clock::time_point> dl;
  if (t != Clock::time_point::max()) dl = t;
  auto s = NewChild(parent.state(), dl);
  if (dl && s->deadline == dl) {
    // Only this node's own deadline needs a timer; an earlier parent deadline
    // reaches it through the parent.
    if (Clock::now() >= *dl) {
      s->Cancel(kDeadlineExceeded);
    } else {
      s->timer_id = Timers::Get().Add(*dl, s);
    }
  }
  return {Context(s), MakeCancel(s)};
}

Context WithoutCancel(const Context&) { return Context(NewChild(nullptr, std::nullopt)); }

bool SleepFor(const Context& ctx, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto until = Clock::now() + d;
  while (!ctx.Done()) {
    if (cv.wait_until(lk, ctx.Token(), until, [] { return false; })) return false;
    if (Clock::now() >= until) return !ctx.Done();
  }
  return false;
}

}  // namespace dovrin
