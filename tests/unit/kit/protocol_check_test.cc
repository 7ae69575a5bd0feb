// The traffic check the process and end-to-end tests rely on: lines that fit
// the protocol schema pass, and each kind of misfit is caught with the path of
// the offending value.
#include "kit/protocol_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrin::testkit {
namespace {

// Protocol lines are fed in as sent or received, and misfits are collected as text to be read at
// the end. A response carries no method, so its result is judged by the request sent earlier with
// the same id; events and errors are judged on their own. Feed a request before its answer.
// CheckTrace does the same feeding from a printed trace.
TEST(ProtocolCheck, LinesThatFitPass) {
  ProtocolCheck c;
  c.Sent(R"({"id":"1","method":"ping"})");
  c.Received(R"({"id":"1","result":{"ok":true,"version":4}})");
  c.Sent(R"({"id":"2","method":"chain.stop","params":{"chain_id":"c1"}})");
  c.Received(R"({"id":"2","result":{"stopped_chain_ids":[]}})");
  c.Received(R"({"id":"3","error":{"code":"method_not_found","message":"unknown method x"}})");
  c.Received(R"({"error":{"code":"invalid_json","message":"syntax error"}})");
  c.Received(R"({"event":"model.selected","data":{"purpose":"brain_thinking",)"
             R"("model":{"id":1,"supports_tools":true,"supports_vision":false,)"
             R"("supports_streaming":true,"enabled":true,"selected":true}}})");
  // The streamed message is evaluated just on failure, so front() is not reached on an empty list.
  EXPECT_TRUE(c.Violations().empty()) << c.Violations().front();
}

TEST(ProtocolCheck, MisfitsAreNamedWithTheirPath) {
  struct Case {
    const char* sent;  // may be empty
    const char* received;
    const char* want;  // in the violation's text
  };
  // The first row's method appears in the request alone, so finding "chain.stop" in the violation
  // proves the two lines were paired by id.
  const std::vector<Case> cases = {
      {R"({"id":"1","method":"chain.stop"})", R"({"id":"1","result":{"stopped_chain_ids":"c1"}})",
       "chain.stop result.stopped_chain_ids"},
      {R"({"id":"1","method":"ping"})", R"({"id":"1","result":{"version":4}})", "ok"},
      {"", R"({"event":"node.appended","data":{"id":"n1","sequence":"7"}})", "data"},
      {"", R"({"event":"no.such.event","data":{}})", "unknown event"},
      {"", R"({"id":"1","error":{"code":"oops","message":"m"}})", "line.error.code"},
      {"", R"({"id":7,"result":{}})", "line.id"},
      {"", R"(not json)", "not a JSON object"},
  };
  for (const auto& k : cases) {
    ProtocolCheck c;
    if (*k.sent != '\0') c.Sent(k.sent);
    c.Received(k.received);
    auto v = c.Violations();
    // One misfit must give one violation, and the assertion also guards v[0] below.
    ASSERT_EQ(v.size(), 1u) << k.received;
    EXPECT_NE(v[0].find(k.want), std::string::npos) << v[0];
    EXPECT_NE(v[0].find(k.received), std::string::npos) << "the line itself is shown: " << v[0];
  }
}

TEST(ProtocolCheck, TraceLinesAreCheckedAndTakenOut) {
  ProtocolCheck c;
  // Lines starting "> " count as sent and "< " as received; the other two come back in order with
  // their newlines. The string "yes" where a boolean belongs is the one misfit.
  std::string rest = CheckTrace(
      "> {\"id\":\"1\",\"method\":\"ping\"}\n"
      "watching /tmp/s.sock\n"
      "< {\"id\":\"1\",\"result\":{\"ok\":\"yes\",\"version\":4}}\n"
      "dovrin-code-cli: done\n",
      c);
  EXPECT_EQ(rest, "watching /tmp/s.sock\ndovrin-code-cli: done\n");
  auto v = c.Violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("ping result.ok"), std::string::npos) << v[0];
}

}  // namespace
}  // namespace dovrin::testkit
