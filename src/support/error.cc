#include "support/error.h"

#include <string.h>

#include <cctype>

namespace dovrin {

// Never destroyed: tasks still running while the process exits (a reader
// blocked on a stream, a timer) may still hand these out.
const Error& kCanceled = *new Error("context canceled");
const Error& kDeadlineExceeded = *new Error("context deadline exceeded");
const Error& kEOF = *new Error("EOF");

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

bool Error::Is(const Error& target) const {
  const Error* e = this;
  while (e != nullptr) {
    if (e->rep_ == target.rep_) return true;
    e = e->rep_->cause.get();
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::make_shared<const Error::Rep>(
      Error::Rep{std::move(msg), std::make_shared<const Error>(cause)}));
}

Error ErrnoError(std::string_view context, int err, ErrnoCase text_case) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf; unlike
  // strerror it is safe to call from any thread.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (text_case == ErrnoCase::kLower && !text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  if (context.empty()) return Error(std::move(text));
  return Errorf("{}: {}", context, text);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace dovrin
