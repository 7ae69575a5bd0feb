// "hello", "chain.list", "session.resume" and "chain.stop" against an
// in-process host and a fake control API.
#include "bridge/operations/hello.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "bus_host.h"

namespace dovrin::bridge {
namespace {

using protocol::HelloResult;
using protocol::Session;
using testkit::Reply;
using viewtest::IDsOf;
using viewtest::J;
using viewtest::KeysOf;
using viewtest::ViewHost;

// Fixes the order of the top-level keys, and which unset fields are written as null, as an empty
// list, or not at all.
TEST(HelloResultEncoding, KeyOrder) {
  HelloResult r;
  r.PluginID = "dovrin-code";
  EXPECT_EQ(
      KeysOf(json::Encode(r)),
      (std::vector<std::string>{"version", "plugin_id", "cwd", "workspace_context", "sessions",
                                "chains", "models", "model_purposes", "providers"}));
  // An unset current model leaves its key out, so setting it adds a tenth key at the end.
  r.CurrentModel = Model{};
  // An empty list that is present encodes as [], while the purposes and providers left unset
  // encode as null.
  r.Models.emplace();
  const std::string text = json::Encode(r);
  EXPECT_EQ(KeysOf(text), (std::vector<std::string>{
                              "version", "plugin_id", "cwd", "workspace_context", "sessions",
                              "chains", "models", "model_purposes", "providers", "current_model"}));
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind(R"({"version":4,"plugin_id":"dovrin-code","cwd":"",)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("sessions":[],"chains":null,"models":[],"model_purposes":null,)"
                      R"("providers":null,"current_model":{)"),
            std::string::npos)
      << text;
}

// A value that is not a string becomes "?", so a wrong type fails the comparison instead of
// throwing.
std::string Str(const json::Value& v) { return v.is_string() ? std::string(v.get_string()) : "?"; }

// The times stay at zero, so age cannot decide the order of sessions made here.
Session titledSession(std::string id, std::string chain_id, std::string cwd) {
  Session s;
  s.ID = std::move(id);
  s.ChainID = std::move(chain_id);
  s.CWD = std::move(cwd);
  s.Title = "t";
  return s;
}

// The snapshot holds main and a tree in which A has the children B and C, and B has the child D; C
// is closed. Session s-here owns A and lives in dir_. Session s-else owns a chain named
// "elsewhere" that the snapshot does not contain. Tests replace the scripted answer where they
// need another one.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path().string();
    h_.api.Script("GET", "/api/chains",
                  {200, R"([{"id":"A","is_main":false,"status":"active"},)"
                        R"({"id":"main","is_main":true,"status":"active"},)"
                        R"({"id":"B","parent_chain_id":"A","is_main":false,"status":"active"},)"
                        R"({"id":"D","parent_chain_id":"B","is_main":false,"status":"active"},)"
                        R"({"id":"C","parent_chain_id":"A","is_main":false,"status":"closed"}])"});
    h_.PutSession(titledSession("s-here", "A", dir_));
    h_.PutSession(titledSession("s-else", "elsewhere", "/nonexistent/else"));
  }

  // Gives the requests as "METHOD target" in the order the fake API recorded them.
  std::vector<std::string> APICalls() const {
    std::vector<std::string> out;
    for (const auto& r : h_.api.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  ViewHost h_;
  std::string dir_;
};

TEST_F(ViewsTest, HelloGathersEverything) {
  h_.api.Script("GET", "/api/llm/models",
                {200, R"([{"id":5,"channel_id":1,"model_key":"k","enabled":true}])"});
  h_.api.Script("GET", "/api/llm/routes",
                {200, R"([{"purpose":"brain_thinking","candidates":[{"channel_model_id":5}]}])"});
  h_.api.Script("GET", "/api/llm/channels",
                {200, R"([{"id":1,"name":"local","protocol":"openai","enabled":true}])"});

  // The added "/." must be gone from the answer, which shows that the directory is cleaned before
  // it is used or returned.
  const std::string got = h_.Call("hello", R"({"cwd":")" + dir_ + R"(/."})");
  EXPECT_EQ(KeysOf(got), (std::vector<std::string>{
                             "version", "plugin_id", "cwd", "workspace_context", "sessions",
                             "chains", "models", "model_purposes", "providers", "current_model"}))
      << got;
  json::Value v = J(got);
  EXPECT_EQ(v.at("version").to_number<int>(), 4);
  EXPECT_EQ(Str(v.at("plugin_id")), "dovrin-code");
  EXPECT_EQ(Str(v.at("cwd")), dir_);
  EXPECT_EQ(Str(v.at("workspace_context").at("cwd")), dir_);
  EXPECT_EQ(IDsOf(boost::json::serialize(v.at("sessions"))), "s-here,s-else");
  // The main chain comes first although the snapshot lists A before it. The tree under A follows
  // depth first, so D comes right after its parent B and ahead of C.
  EXPECT_EQ(IDsOf(boost::json::serialize(v.at("chains"))), "main,A,B,D,C");
  // D has no session of its own. It gets s-here from A through B, which also puts it at depth 2
  // and in the current directory.
  EXPECT_EQ(boost::json::serialize(v.at("chains").at(3)),
            R"({"id":"D","parent_chain_id":"B","is_main":false,"status":"active","depth":2,)"
            R"("session_id":"s-here","in_current_cwd":true})");
  EXPECT_EQ(v.at("models").as_array().size(), 1u);
  // A route is scripted for one purpose only, yet 17 entries come back.
  EXPECT_EQ(v.at("model_purposes").as_array().size(), 17u);
  ASSERT_EQ(v.at("providers").as_array().size(), 1u);
  EXPECT_EQ(Str(v.at("providers").at(0).at("name")), "local");
  // Model 5 is the candidate of the scripted brain_thinking route.
  EXPECT_EQ(v.at("current_model").at("id").to_number<int>(), 5);
  EXPECT_TRUE(h_.Logs().empty());
}

// Missing model data must not fail the greeting: the fields become null, the current model is left
// out and the causes go to the log.
TEST_F(ViewsTest, HelloWithoutModelsOrProvidersLogsAndAnswersNull) {
  // Nothing scripted for /api/llm/*: the fake answers 404.
  const std::string got = h_.Call("hello");
  json::Value v = J(got);
  ASSERT_TRUE(v.is_object()) << got;
  EXPECT_TRUE(v.at("models").is_null());
  EXPECT_TRUE(v.at("model_purposes").is_null());
  EXPECT_TRUE(v.at("providers").is_null());
  EXPECT_FALSE(v.as_object().contains("current_model"));
  EXPECT_EQ(Str(v.at("cwd")), "");
  // The request named no directory, so no chain may be marked as belonging to it.
  EXPECT_EQ(got.find("in_current_cwd"), std::string::npos) << got;

  const auto logs = h_.Logs();
  // One warning for models and one for providers, in that order. The routes are not scripted
  // either, but they add no third entry.
  ASSERT_EQ(logs.size(), 2u);
  const std::pair<const char*, const char*> want[] = {
      {"dovrin_code.models_unavailable", "GET /api/llm/models"},
      {"dovrin_code.providers_unavailable", "GET /api/llm/channels"}};
  for (size_t i = 0; i < 2; ++i) {
    json::Value log = J(logs[i]);
    EXPECT_EQ(Str(log.at("level")), "warn");
    EXPECT_EQ(Str(log.at("message")), want[i].first);
    EXPECT_NE(Str(log.at("data").at("error")).find(want[i].second), std::string::npos) << logs[i];
  }
}

TEST_F(ViewsTest, HelloRetriesTheSnapshotUntilTheHostAnswers) {
  // Atomic because the handler runs on another thread while this one waits inside Call.
  std::atomic<int> calls{0};
  h_.api.Handle("GET", "/api/chains", [&](const testkit::RecordedRequest&) {
    if (++calls <= 2) return Reply{503, R"({"error":"starting"})"};
    return Reply{200, "[]"};
  });
  const std::string got = h_.Call("hello");
  EXPECT_EQ(got.rfind(R"({"version":4,)", 0), 0u) << got;
  // Two 503 answers and then the successful one, so retrying stops at the first success.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_NE(got.find(R"("chains":[])"), std::string::npos) << got;
}

TEST_F(ViewsTest, HelloStopsRetryingWhenTheRequestEnds) {
  h_.api.Script("GET", "/api/chains", {503, R"({"error":"starting"})"});
  // The snapshot answers 503 for good, so only this deadline can end the call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(600));
  // Called directly because ViewHost's Call turns an error into text, and the kind of error is
  // needed here. It must be the deadline, not the last 503.
  auto r = hello(*h_.services, ctx, "");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().message();
}

// Unlike the greeting, these two methods do not retry.
TEST_F(ViewsTest, SnapshotFailuresFailChainListAndResumeAtOnce) {
  h_.api.Script("GET", "/api/chains", {500, R"({"error":"boom"})"});
  for (const char* method : {"chain.list", "session.resume"}) {
    // Clearing the record first lets the count of 1 below stand for this method alone.
    h_.api.ClearRequests();
    std::string got = h_.Call(method, R"({"chain_id":"A"})");
    EXPECT_EQ(got.rfind("error: dovrin API GET /api/chains", 0), 0u) << method << ": " << got;
    EXPECT_EQ(h_.api.RequestCount(), 1u) << method;
  }
}

TEST_F(ViewsTest, ChainListIsAnnotatedForTheDirectory) {
  EXPECT_EQ(IDsOf(h_.Call("chain.list", R"({"cwd":")" + dir_ + R"("})")), "main,A,B,D,C");
  const std::string other = h_.Call("chain.list", R"({"cwd":"/nonexistent/else"})");
  // The only session in that directory owns a chain outside the snapshot, so nothing is marked.
  EXPECT_EQ(other.find("in_current_cwd"), std::string::npos) << other;

  // A null snapshot stays null and an empty one stays an empty list.
  h_.api.Script("GET", "/api/chains", {200, "null"});
  EXPECT_EQ(h_.Call("chain.list"), "null");
  h_.api.Script("GET", "/api/chains", {200, "[]"});
  EXPECT_EQ(h_.Call("chain.list"), "[]");
}

TEST_F(ViewsTest, Resume) {
  struct Case {
    std::string params;
    std::string want;  // session id and chain id, or the error
  };
  // A chain without its own session is resolved through its parents, so D leads to s-here while
  // the answer still names D. A session id alone brings that session's chain, and a chain given
  // with it replaces that chain. An unknown session id fails even though A has an owner, and main
  // has none.
  const Case cases[] = {
      {R"({"chain_id":"D"})", "s-here D"},
      {R"({"chain_id":"A"})", "s-here A"},
      {R"({"session_id":"s-else"})", "s-else elsewhere"},
      {R"({"session_id":"s-else","chain_id":"D"})", "s-else D"},
      {R"({"session_id":"nope","chain_id":"A"})",
       "error: no Dovrin Code session owns the selected chain"},
      {R"({"chain_id":"main"})", "error: no Dovrin Code session owns the selected chain"},
      {"", "error: no Dovrin Code session owns the selected chain"},
  };
  for (const auto& c : cases) {
    std::string got = h_.Call("session.resume", c.params);
    // Errors are compared as they are, while a success is reduced to "session chain" to fit the
    // same column.
    if (got.rfind("error: ", 0) != 0) {
      json::Value v = J(got);
      EXPECT_EQ(KeysOf(got), (std::vector<std::string>{"session", "chain_id"}));
      got = Str(v.at("session").at("id")) + " " + Str(v.at("chain_id"));
    }
    EXPECT_EQ(got, c.want) << c.params;
  }
}

// Children are closed before their parents, hence D, B, A. C is already closed and is left out.
// The chain id is trimmed before it is looked up.
TEST_F(ViewsTest, ChainStopClosesTheSubtreeInOrder) {
  h_.api.Script("POST", "/api/chains/*/close", {200, "{}"});
  EXPECT_EQ(h_.Call("chain.stop", R"({"chain_id":"  A \n","cwd":")" + dir_ + R"("})"),
            R"({"stopped_chain_ids":["D","B","A"]})");
  const auto calls = APICalls();
  // The closes are the last three requests; the snapshot was read before them.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"POST /api/chains/D/close", "POST /api/chains/B/close",
                                      "POST /api/chains/A/close"}));
}

TEST_F(ViewsTest, ChainStopFailures) {
  h_.api.Handle("POST", "/api/chains/*/close", [](const testkit::RecordedRequest& r) {
    if (r.path == "/api/chains/B/close") return Reply{409, R"({"error":"busy"})"};
    return Reply{200, "{}"};
  });
  std::string got = h_.Call("chain.stop", R"({"chain_id":"A"})");
  EXPECT_EQ(got.rfind("error: dovrin API POST /api/chains/B/close", 0), 0u) << got;
  // B's refusal ends the run, so its parent A is not asked to close. D comes before B in the order
  // and has been closed by then.
  EXPECT_EQ(APICalls().back(), "POST /api/chains/B/close");

  h_.api.ClearRequests();
  EXPECT_EQ(h_.Call("chain.stop", R"({"chain_id":" \t"})"), "error: chain id is required");
  EXPECT_EQ(h_.Call("chain.stop"), "error: chain id is required");
  // A blank or absent id is refused before the snapshot is even read.
  EXPECT_EQ(h_.api.RequestCount(), 0u);

  EXPECT_EQ(h_.Call("chain.stop", R"({"chain_id":"main"})"),
            "error: no Dovrin Code session owns the selected chain");
  // A number in place of the id must give an error; its exact wording is left open.
  EXPECT_EQ(h_.Call("chain.stop", R"({"chain_id":7})").rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace dovrin::bridge
