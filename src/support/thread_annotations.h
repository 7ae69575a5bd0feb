// Clang thread-safety annotations.
//
// They state which lock guards which data, and which functions need a lock
// held or not held; a clang build with -Wthread-safety checks every access
// against them at compile time. Other compilers see nothing.
//
//   mutable Mutex mu_;
//   std::vector<Job> queue_ DOVRIN_GUARDED_BY(mu_);
//   void drainLocked() DOVRIN_REQUIRES(mu_);
//
// Locks are the annotated types of support/mutex.h: std::mutex and
// std::lock_guard carry no annotations, so the analysis cannot see them.
#pragma once

#if defined(__clang__)
#define DOVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DOVRIN_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability").
#define DOVRIN_CAPABILITY(name) DOVRIN_THREAD_ANNOTATION(capability(name))
// A type whose lifetime holds a lock (a scoped lock).
#define DOVRIN_SCOPED_CAPABILITY DOVRIN_THREAD_ANNOTATION(scoped_lockable)

// Data read or written only with the lock held.
#define DOVRIN_GUARDED_BY(x) DOVRIN_THREAD_ANNOTATION(guarded_by(x))
// Data behind a pointer read or written only with the lock held.
#define DOVRIN_PT_GUARDED_BY(x) DOVRIN_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the lock (exclusively, or at least shared).
#define DOVRIN_REQUIRES(...) DOVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DOVRIN_REQUIRES_SHARED(...) \
  DOVRIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define DOVRIN_EXCLUDES(...) DOVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes or lets go of the lock.
#define DOVRIN_ACQUIRE(...) DOVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DOVRIN_ACQUIRE_SHARED(...) DOVRIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define DOVRIN_RELEASE(...) DOVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DOVRIN_RELEASE_SHARED(...) DOVRIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define DOVRIN_RELEASE_GENERIC(...) \
  DOVRIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define DOVRIN_TRY_ACQUIRE(...) DOVRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The lock is held when this returns (tells the analysis what it cannot see).
#define DOVRIN_ASSERT_CAPABILITY(x) DOVRIN_THREAD_ANNOTATION(assert_capability(x))

// Turns the analysis off for one function; say why beside it.
#define DOVRIN_NO_THREAD_SAFETY_ANALYSIS DOVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)
