#include "bridge/server/request_line.h"

#include <gtest/gtest.h>

#include <string>

namespace dovrin::bridge {
namespace {

// What a connection makes of one line: an unreadable line is answered without
// an id; a request whose params hold a number no double can hold keeps its id
// and method, and fails on that parameter alone, when its method reads it (as
// reading the params whole shows).
TEST(RequestLine, NumbersAndIdsThatDecode) {
  const std::string kMillionDigits = "1" + std::string(1000000, '0');
  struct Case {
    std::string name, line;
    bool readable;
    std::string id, method;
    std::string params_error;  // reading the params whole; "" when they read
  } cases[] = {
      {"limit beyond the double range",
       R"({"id":"1","method":"chain.nodes","params":{"chain_id":"c","limit":1e400}})", true, "1",
       "chain.nodes", "json: number out of range in field limit"},
      {"config value of a million digits",
       R"({"id":"2","method":"config.update","params":{"key":"k","value":)" + kMillionDigits + "}}",
       true, "2", "config.update", "json: number out of range in field value"},
      {"exponent of ten digits, nested",
       R"({"id":"3","method":"m","params":{"a":[0,{"b":-9e9999999999}]}})", true, "3", "m",
       "json: number out of range in field a.1.b"},
      {"params themselves", R"({"id":"4","method":"m","params":1e400})", true, "4", "m",
       "json: number out of range"},
      {"lone surrogate id", R"({"id":"\ud800","method":"ping"})", true, "\xef\xbf\xbd", "ping", ""},
      {"lone low surrogate in params", R"({"id":"5","method":"m","params":{"t":"x\udc00"}})", true,
       "5", "m", ""},
      {"tiny numbers are zero", R"({"id":"6","method":"m","params":{"n":1e-400}})", true, "6", "m",
       ""},
      {"an unknown member is ignored", R"({"id":"7","method":"ping","extra":1e400})", true, "7",
       "ping", ""},
      {"an id that is a number", R"({"id":1e400,"method":"ping"})", false, "", "", ""},
      {"not JSON", R"({"id":"8","method":"ping")", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decodeRequestLine(c.line);
    ASSERT_EQ(static_cast<bool>(read), c.readable) << (read ? "" : read.error().message());
    if (!read) continue;
    EXPECT_EQ(read->request.ID, c.id);
    EXPECT_EQ(read->request.Method, c.method);
    json::Value whole;
    Status st = json::DecodeTextValue(read->request.Params, whole);
    EXPECT_EQ(st ? "" : st.error().message(), c.params_error);
  }
}

}  // namespace
}  // namespace dovrin::bridge
