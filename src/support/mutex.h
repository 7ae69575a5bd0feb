// Annotated locks: std::mutex and std::shared_mutex under names the clang
// thread-safety analysis understands (see support/thread_annotations.h).
//
//   Mutex mu_;
//   int count_ DOVRIN_GUARDED_BY(mu_);
//
//   MutexLock lk(mu_);                      // held until the end of the scope
//   cv_.wait(lk.native(), [&] { mu_.AssertHeld(); return count_ > 0; });
//
// A wait's predicate runs as a function of its own, which the analysis looks
// at alone: AssertHeld says the wait holds the lock while it runs.
// At run time these cost what the std types cost.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "support/thread_annotations.h"

namespace dovrin {

class DOVRIN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() DOVRIN_ACQUIRE() { mu_.lock(); }
  void unlock() DOVRIN_RELEASE() { mu_.unlock(); }
  bool try_lock() DOVRIN_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held here; checks nothing at run time.
  void AssertHeld() const DOVRIN_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock and lock let it go and take it again
// inside the scope; native() is the underlying lock for condition variables,
// which let it go while they wait and hold it again when they return.
class DOVRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) DOVRIN_ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() DOVRIN_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() DOVRIN_ACQUIRE() { lk_.lock(); }
  void unlock() DOVRIN_RELEASE() { lk_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

class DOVRIN_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() DOVRIN_ACQUIRE() { mu_.lock(); }
  void unlock() DOVRIN_RELEASE() { mu_.unlock(); }
  void lock_shared() DOVRIN_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() DOVRIN_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class DOVRIN_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) DOVRIN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() DOVRIN_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class DOVRIN_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) DOVRIN_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() DOVRIN_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace dovrin
