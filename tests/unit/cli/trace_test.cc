// The wire trace (DOVRIN_CODE_TRACE=1) shows no secret: a key the user sends,
// a token the bridge answers with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/trace_redact.h"
#include "fake_bridge.h"
#include "kit/child_process.h"

namespace dovrin::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A line is shown as it came but for its secrets' values.
TEST(TraceTest, SecretMembersAreMasked) {
  struct Case {
    std::string name, line, shown;
  } cases[] = {
      {"a request's api key",
       R"({"id":"1","method":"provider.add","params":{"name":"n","api_key":"s3cret"}})",
       R"({"id":"1","method":"provider.add","params":{"name":"n","api_key":"***"}})"},
      {"a token in an answer", R"({"id":"2","result":{"token":"tok-1","token_preview":"tok…"}})",
       R"({"id":"2","result":{"token":"***","token_preview":"tok…"}})"},
      {"names ending in _token and _api_key, nested in lists",
       R"({"data":[{"model_api_key":"b","max_tokens":5,"access_token":"a"}]})",
       R"({"data":[{"model_api_key":"***","max_tokens":5,"access_token":"***"}]})"},
      {"the value of a field marked secret",
       R"({"fields":[{"key":"k","secret":true,"value":"v"},{"key":"p","secret":false,"value":"w"}]})",
       R"({"fields":[{"key":"k","secret":true,"value":"***"},{"key":"p","secret":false,"value":"w"}]})"},
      {"a secret that is not a string", R"({"api_key":{"raw":"x"},"password":12})",
       R"({"api_key":"***","password":"***"})"},
      {"unset secrets are shown as they are", R"({"api_key":"","token":null})",
       R"({"api_key":"","token":null})"},
      // Spacing, number forms and a number no double holds stay as they came.
      {"the rest of a line with a secret",
       R"({"n": 1.50, "params": {"api_key" : "s3cret", "big": 1e400, "password": "p"}})",
       R"({"n": 1.50, "params": {"api_key" : "***", "big": 1e400, "password": "***"}})"},
      {"a key given twice is masked each time", R"({"token":"a","token":"b"})",
       R"({"token":"***","token":"***"})"},
      // Without a secret the bytes are those of the wire, spacing included.
      {"a line without secrets", R"({"id":"3", "result": {"ok":true,"n":1.50}})",
       R"({"id":"3", "result": {"ok":true,"n":1.50}})"},
      {"not JSON", R"({"api_key":"s3cret")", "(not JSON, 19 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactSecrets(c.line), c.shown);
  }
}

// The real client, traced, adding a provider with its key from standard
// input and asking for the host's token: neither reaches standard error.
TEST(TraceTest, TheClientsTraceShowsNoSecret) {
  fake::FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    if (json::StringAt(req.get_object(), "method") == "auth.token.status") {
      return {fake::Answer(req, R"({"configured":true,"required":true,"token":"tok-secret-9"})")};
    }
    return {fake::Answer(req, R"({"id":5,"provider_id":2,"display_name":"m"})")};
  });
  const std::string cli = testkit::BuiltProgram("dovrin-code-cli");
  const std::map<std::string, std::string> env{{"DOVRIN_CODE_TRACE", "1"}};
  auto add = testkit::Run({"/bin/sh", "-c",
                           "printf 'key-s3cret\\n' | \"$0\" --socket \"$1\" provider-add --name n "
                           "--type openai --api-base u --model-id m --api-key-stdin",
                           cli, bridge.socket()},
                          env);
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_THAT(add.err, HasSubstr(R"("api_key":"***")"));
  EXPECT_THAT(add.err, Not(HasSubstr("key-s3cret")));

  auto token = testkit::Run({cli, "--socket", bridge.socket(), "token", "--reveal"}, env);
  EXPECT_EQ(token.status, 0) << token.err;
  EXPECT_THAT(token.err, HasSubstr(R"("token":"***")"));
  EXPECT_THAT(token.err, Not(HasSubstr("tok-secret-9")));
  // The user asked to see it: the answer itself still shows it.
  EXPECT_THAT(token.out, HasSubstr("tok-secret-9"));

  // The bridge did get the key.
  auto reqs = bridge.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(json::StringAt(reqs[0].at("params").get_object(), "api_key"), "key-s3cret");
}

}  // namespace
}  // namespace dovrin::cli
