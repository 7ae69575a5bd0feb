#include "support/error.h"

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
