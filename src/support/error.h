// Errors as values.
//
// An Error carries a lower-case message and, when it wraps another error, that
// cause, so callers can recognise well-known failures through any number of
// wraps:
//
//   Error err = Wrap(kDeadlineExceeded, "system.hello");
//   err.message();                  // "system.hello: context deadline exceeded"
//   if (err.Is(kDeadlineExceeded)) { ... }
//   if (::mkdir(dir, 0700) != 0) return Fail(ErrnoError("mkdir"));  // "mkdir: File exists"
//
// Result<T> is tl::expected<T, Error>; Status is Result<void>. Errors are
// immutable and cheap to copy; they are safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace dovrin {

class Error {
 public:
  // A new error with the given message and no cause.
  // (Errors are made on paths taken rarely: cold, so the compiler moves
  // those paths out of the way of the code around them.)
  [[gnu::cold]] explicit Error(std::string message);

  // The full text: for a wrap, "context: cause".
  const std::string& message() const { return rep_->message; }

  // True when this error, or any error it wraps, is `target` (identity, not
  // text: two errors made separately with the same text are different).
  bool Is(const Error& target) const;

  // The error this one wraps, if any.
  std::shared_ptr<const Error> cause() const { return rep_->cause; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  friend Error Wrap(const Error& cause, std::string_view context);
  Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// "context: cause", recognisable as `cause` through Is.
[[gnu::cold]] Error Wrap(const Error& cause, std::string_view context);

// An error from a fmt format string.
template <typename... Args>
[[gnu::cold]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap with a formatted context.
template <typename... Args>
[[gnu::cold]] Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// How the C library's description of an errno value is written.
enum class ErrnoCase {
  kAsIs,   // "No such file or directory"
  kLower,  // "no such file or directory", as file errors read where a path is named
};

// The error for a failed system call: "context: text", where text is the C
// library's description of err; the text alone when context is empty. err
// defaults to errno as the call finds it; when building the context may change
// errno first (any allocation can), save errno and pass it.
[[gnu::cold]] Error ErrnoError(std::string_view context, int err = errno,
                               ErrnoCase text_case = ErrnoCase::kAsIs);

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
template <typename... Args>
[[gnu::cold]] tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

// Well-known errors that keep their identity through wraps.
// They live until the process ends (never destroyed, so tasks still running
// at exit may use them).
extern const Error& kCanceled;          // "context canceled"
extern const Error& kDeadlineExceeded;  // "context deadline exceeded"
extern const Error& kEOF;               // "EOF": the orderly end of a stream

// Quotes a text the way "%q" does: double quotes, with backslash escapes for
// quotes, backslashes and control characters.
std::string Quote(std::string_view s);

}  // namespace dovrin
