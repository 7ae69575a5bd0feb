// Checks what went over a client connection against the protocol's JSON
// Schema (protocol::ProtocolSchema): every line the bridge sent must be a
// Response; an answer's result must fit its method's result, an error the
// Error record, an event's data its event's data. Requests are only read for
// their id and method (tests send malformed ones on purpose).
//
//   ProtocolCheck check;
//   check.Sent(R"({"id":"1","method":"ping"})");
//   check.Received(R"({"id":"1","result":{"ok":true,"version":4}})");
//   EXPECT_TRUE(check.Violations().empty());
//
// Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/mutex.h"

namespace dovrin::testkit {

class ProtocolCheck {
 public:
  // A line the client wrote (its ids name the methods of the answers).
  void Sent(std::string_view line);
  // A line the bridge wrote.
  void Received(std::string_view line);
  // One text per offending line: what is wrong, where, and the line itself.
  std::vector<std::string> Violations() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> methods_ DOVRIN_GUARDED_BY(mu_);  // request id -> method
  std::vector<std::string> violations_ DOVRIN_GUARDED_BY(mu_);
};

// Checks a dovrin-code-cli trace (DOVRIN_CODE_TRACE=1: "> " lines sent, "< "
// lines received, among other standard-error text) and returns the standard
// error without the trace lines. Violations are added to `check`.
std::string CheckTrace(std::string_view stderr_text, ProtocolCheck& check);

}  // namespace dovrin::testkit
