/*
 * Drives the HTTP client against a scripted fake server and checks both ends of each exchange: the
 * request the server recorded, and the Status or decoded value the caller gets. The fixture starts
 * a server for each test; a test scripts replies by method and path, makes calls and reads the
 * record back. The cases cover token headers, JSON bodies, path escaping, error text,
 * cancellation, the reply size limit and connection reuse. The record grows over a whole test, so
 * loops that count requests must clear it before each row.
 */
#include "bridge/api/api_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kit/fake_api.h"

namespace dovrin::bridge {
namespace {

using protocol::Chain;
using protocol::ChainList;
using testkit::FakeAPI;
using testkit::RecordedRequest;
using testkit::Reply;

// Reached only if an awaited request never arrives, so its length does not slow a passing run.
constexpr auto kWait = std::chrono::seconds(10);

class APIClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(api_.Start()); }

  std::unique_ptr<APIClient> Client(std::string_view token = "") {
    return NewAPIClientWithToken(api_.BaseURL(), token);
  }

  // Expects that the record was cleared before the call under test. A wrong count is reported but
  // does not stop the test, because ASSERT needs a function returning void; an empty record is
  // then returned so that front() is not called on an empty vector.
  RecordedRequest OnlyRequest() {
    auto reqs = api_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.front();
  }

  FakeAPI api_;  // declared first: outlives the clients made in a test
  Context ctx_ = Context::Background();
};

TEST_F(APIClientTest, TrailingSlashesOfTheBaseAreDropped) {
  // Scripted once for three rounds: a reply stays in force until it is replaced.
  api_.Script("GET", "/api/plugins", {200, "[]"});
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    api_.ClearRequests();
    auto client = NewAPIClientWithToken(api_.BaseURL() + suffix, "");
    EXPECT_EQ(client->BaseURL(), api_.BaseURL());
    ASSERT_TRUE(client->request(ctx_, "GET", "/api/plugins"));
    // With the suffix "///" kept, the target would arrive as "////api/plugins".
    EXPECT_EQ(OnlyRequest().target, "/api/plugins");
  }
}

TEST_F(APIClientTest, HeadersAndBodies) {
  api_.SetFallback([](const RecordedRequest&) { return Reply{200, "{}"}; });
  struct Case {
    const char* name;
    std::string token;
    std::string method;
    // No body and an empty object are different requests: the first sends no bytes and no
    // Content-Type, the second sends {}.
    std::optional<json::Object> body;
    std::optional<std::string> want_token;  // none: no auth headers at all
  } cases[] = {
      {"get with token", "tok", "GET", std::nullopt, "tok"},
      {"token trimmed", " \t tok-2 \n", "POST", json::Object{}, "tok-2"},
      {"blank token", " \t\n ", "POST", json::Object{}, std::nullopt},
      {"empty token", "", "GET", std::nullopt, std::nullopt},
      {"put body keys sorted and escaped", "t", "PUT",
       json::Object{{"value", "<a&b>"}, {"module", "m"}, {"enabled", true}}, "t"},
      {"delete without body", "t", "DELETE", std::nullopt, "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearRequests();
    auto client = Client(c.token);
    Status st = c.body ? client->request(ctx_, c.method, "/x", *c.body)
                       : client->request(ctx_, c.method, "/x");
    ASSERT_TRUE(st) << st.error().message();
    RecordedRequest r = OnlyRequest();
    EXPECT_EQ(r.method, c.method);
    if (c.want_token) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + *c.want_token);
      EXPECT_EQ(r.Header("X-Dovrin-Token"), *c.want_token);
    } else {
      EXPECT_EQ(r.Header("Authorization"), std::nullopt);
      EXPECT_EQ(r.Header("X-Dovrin-Token"), std::nullopt);
    }
    if (c.body) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      // The expected text comes from the same encoder, so this shows only that the body arrives
      // unchanged; the literal at the end of the test checks the encoding itself.
      EXPECT_EQ(r.body, json::Encode(*c.body));
    } else {
      EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
      // The header may be missing or say 0; both mean that there is no body.
      EXPECT_EQ(r.Header("Content-Length").value_or("0"), "0");
      EXPECT_EQ(r.body, "");
    }
  }
  // The writer's rules, checked once on the wire.
  api_.ClearRequests();
  ASSERT_TRUE(
      Client("t")->request(ctx_, "PUT", "/x", json::Object{{"value", "<a&b>"}, {"module", "m"}}));
  EXPECT_EQ(OnlyRequest().body, R"({"module":"m","value":"\u003ca\u0026b\u003e"})");
}

TEST_F(APIClientTest, ChainOperationsPostAnEmptyObjectToTheEscapedChain) {
  // Resume is answered by an empty 204 and close by a 200 with a body. Both count as success,
  // although the calls hand back only a Status.
  api_.Script("POST", "/api/chains/*/resume", {204, ""});
  api_.Script("POST", "/api/chains/*/close", {200, R"({"status":"closed"})"});
  auto client = Client("tok");
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string want_target;
  } cases[] = {
      {"resume", [&] { return client->ResumeChain(ctx_, "a/b c"); },
       "/api/chains/a%2Fb%20c/resume"},
      {"close", [&] { return client->CloseChain(ctx_, "a/b c"); }, "/api/chains/a%2Fb%20c/close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearRequests();
    Status st = c.call();
    ASSERT_TRUE(st) << st.error().message();
    RecordedRequest r = OnlyRequest();
    EXPECT_EQ(r.method, "POST");
    // The slash in "a/b c" has to arrive as %2F; left as it is, it would split the chain's name
    // into two path segments.
    EXPECT_EQ(r.target, c.want_target);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  }
}

TEST_F(APIClientTest, SuccessfulRepliesAndTheResult) {
  auto client = Client();
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string want_id;  // the result's id afterwards; starts as "untouched"
  } cases[] = {
      {"204 empty", {204, ""}, true, "untouched"},
      {"200 empty", {200, ""}, true, "untouched"},
      {"200 record", {200, R"({"ID":"c9","extra":[1]})"}, true, "c9"},
      {"201 record", {201, R"({"id":"c8"})"}, true, "c8"},
      {"200 wrong type", {200, R"({"id":5})"}, false, ""},
      {"200 not json", {200, "<html>"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Script("GET", "/api/chain", c.reply);
    Chain got;
    // Shows whether anything was decoded: an empty body leaves the result as it was, whatever the
    // success status. In the record rows "ID" and "id" fill the same field, and the unknown member
    // "extra" is skipped.
    got.ID = "untouched";
    Status st = client->request(ctx_, "GET", "/api/chain", kNoBody, &got);
    EXPECT_EQ(bool(st), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.ID, c.want_id);
    } else {
      // rfind with position 0 is a starts-with test, so npos means that the message does not begin
      // with this prefix. What the result holds after a failed decode is not checked.
      EXPECT_EQ(st.error().message().rfind("dovrin API", 0), std::string::npos)
          << "a decoding failure is not a status failure";
    }
  }
}

TEST_F(APIClientTest, ListChainsKeepsNullApartFromEmpty) {
  auto client = Client();
  struct Case {
    std::string body;
    // Empty optional: no list at all, which both null and an empty body give. Zero: a list that is
    // there and has no entries.
    std::optional<size_t> want_len;
  } cases[] = {
      {"null", std::nullopt},
      {"", std::nullopt},
      {"[]", 0},
      {R"([{"id":"c1","is_main":true,"status":"active"},{"id":"c2","parent_chain_id":"c1"}])", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    api_.Script("GET", "/api/chains", {200, c.body});
    auto got = client->ListChains(ctx_);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want_len.has_value());
    if (c.want_len) {
      EXPECT_EQ((*got)->size(), *c.want_len);
    }
  }
  // Uses the reply scripted by the last row of the loop. That row must stay last, or the index 1
  // below would run past the end of the list.
  auto got = client->ListChains(ctx_);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)[1].ParentChainID, "c1");
  EXPECT_TRUE((**got)[0].IsMain);
}

TEST_F(APIClientTest, FailedStatusBecomesDovrinAPIError) {
  auto client = Client();
  const std::string prefix = "dovrin API GET /api/llm/models: ";
  struct Case {
    const char* name;
    Reply reply;
    // The reason is the "error" member only when that is a non-empty string; otherwise it is the
    // whole body with white space trimmed from both ends. So {"error":42} comes back as it is, and
    // the object row loses just its outer blanks.
    std::string want_reason;
  } cases[] = {
      {"error member", {500, R"({"error":"boom"})"}, "boom"},
      {"error member any case, others ignored", {403, R"({"code":7,"Error":"denied"})"}, "denied"},
      {"plain text trimmed", {502, "\n\n  bad gateway \t\n\n", {}, "text/plain"}, "bad gateway"},
      {"empty body", {500, ""}, ""},
      {"error is an object", {500, R"( {"error":{"detail":"x"}} )"}, R"({"error":{"detail":"x"}})"},
      {"error is a number", {400, R"({"error":42})"}, R"({"error":42})"},
      {"error is empty", {409, R"({"error":""})"}, R"({"error":""})"},
      {"array body", {418, "[1,2]"}, "[1,2]"},
      {"3xx is a failure too", {304, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Script("GET", "/api/llm/models", c.reply);
    std::vector<json::Object> out;
    Status st = client->request(ctx_, "GET", "/api/llm/models", kNoBody, &out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), prefix + c.want_reason);
    // A failed reply must not reach the result, even when its body is valid JSON such as [1,2].
    EXPECT_TRUE(out.empty());
  }
  // Nothing scripted: the fake's own 404.
  Status st = client->request(ctx_, "DELETE", "/api/llm/channels/7");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dovrin API DELETE /api/llm/channels/7: not found");
}

TEST_F(APIClientTest, LatestChainNodesClampsTheLimit) {
  api_.Script("GET", "/api/chains/*/nodes",
              {200, R"([{"id":"n2","chain_id":"c1","sequence":2,"node_type":"message",)"
                    R"("role":"user","content":{"text":"hi"},"importance_score":0.5},)"
                    R"({"id":"n1","chain_id":"c1","sequence":1,"seq":1,"is_compressed":true}])"});
  auto client = Client();
  struct Case {
    // Zero and negative limits become 200 and anything above 1000 becomes 1000, so 1001 is sent as
    // limit=1000 while 1 and 1000 pass unchanged.
    int limit;
    // False leaves the parameter out instead of sending it as 0.
    bool include;
    std::string want_target;
  } cases[] = {
      {0, true, "/api/chains/c1/nodes?limit=200&include_compressed=1"},
      {-5, false, "/api/chains/c1/nodes?limit=200"},
      {1, false, "/api/chains/c1/nodes?limit=1"},
      {1000, true, "/api/chains/c1/nodes?limit=1000&include_compressed=1"},
      {1001, false, "/api/chains/c1/nodes?limit=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_target);
    api_.ClearRequests();
    auto nodes = client->LatestChainNodes(ctx_, "c1", c.limit, c.include);
    ASSERT_TRUE(nodes) << nodes.error().message();
    EXPECT_EQ(OnlyRequest().target, c.want_target);
    ASSERT_TRUE(nodes->has_value());
    ASSERT_EQ((*nodes)->size(), 2u);
    // The host's order, decoded.
    EXPECT_EQ((**nodes)[0].ID, "n2");
    EXPECT_EQ(json::StringAt((**nodes)[0].Content, "text"), "hi");
    EXPECT_EQ((**nodes)[0].ImportanceScore, 0.5);
    EXPECT_TRUE((**nodes)[1].IsCompressed);
  }
  // Without the flag argument at all, no include_compressed parameter.
  api_.ClearRequests();
  ASSERT_TRUE(client->LatestChainNodes(ctx_, "a/b c", 7));
  EXPECT_EQ(OnlyRequest().target, "/api/chains/a%2Fb%20c/nodes?limit=7");
}

TEST_F(APIClientTest, ErrorNamesThePathWithItsQuery) {
  // Scripted without a query, which the fake ignores when it matches: the request carries
  // limit=200 and include_compressed=1 and still gets this reply. The error text shows 200
  // although the caller passed 0, because it names the path as sent.
  api_.Script("GET", "/api/chains/c1/nodes", {500, R"({"error":"boom"})"});
  auto nodes = Client()->LatestChainNodes(ctx_, "c1", 0, true);
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(),
            "dovrin API GET /api/chains/c1/nodes?limit=200&include_compressed=1: boom");
}

TEST_F(APIClientTest, ContextEndsAnOpenRequest) {
  // Without cancellation these calls would wait out the reply's delay and
  // then succeed.
  api_.Script("GET", "/slow", {200, "{}", std::chrono::seconds(60)});
  auto client = Client();
  struct Case {
    const char* name;
    std::function<std::pair<Context, CancelFunc>()> make;
    // Holds the cancel back until the server has recorded the request, so the row tests an open
    // request and not one that was never sent. The deadline row needs no helper thread: its 300 ms
    // end long before the 60 s delay.
    bool cancel_after_arrival;
    const Error& want;
  } cases[] = {
      {"cancelled", [&] { return WithCancel(ctx_); }, true, kCanceled},
      {"deadline", [&] { return WithTimeout(ctx_, std::chrono::milliseconds(300)); }, false,
       kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearRequests();
    auto [ctx, cancel] = c.make();
    std::thread canceller;
    if (c.cancel_after_arrival) {
      // The lambda gets its own copy through an initialiser, because C++17 does not let it capture
      // a structured binding by name.
      canceller = std::thread([&, cancel = cancel] {
        if (api_.WaitForRequests(1, kWait)) cancel();
      });
    }
    Status st = client->request(ctx, "GET", "/slow");
    // Must come before the assertion below: returning early with a joinable thread would end the
    // process through std::terminate.
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(c.want)) << st.error().message();
    // Exactly one: the request did reach the server, and the client did not send it again after
    // the context ended.
    EXPECT_EQ(api_.RequestCount(), 1u);
  }
}

TEST_F(APIClientTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  Status st = Client()->request(ctx, "POST", "/api/chains/c1/resume", json::Object{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  // The context has to be checked before sending, since a POST that got through would act on the
  // chain although the caller sees a cancellation.
  EXPECT_EQ(api_.RequestCount(), 0u);
}

TEST_F(APIClientTest, ReplyBodyIsCutAtEightMiB) {
  const size_t limit = APIClient::kMaxReplyBytes;
  // 8 * 1024 * 1024, written out so that a changed constant fails here.
  ASSERT_EQ(limit, size_t{8388608});
  auto client = Client();
  // A JSON string that fills the body exactly decodes; one byte more is cut
  // and no longer parses.
  for (size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    // Two quotes and size - 2 letters make a body of exactly size bytes. At limit + 1 the byte
    // that is cut is the closing quote, which leaves an unterminated string.
    api_.Script("GET", "/big", {200, "\"" + std::string(size - 2, 'a') + "\""});
    std::string got;
    Status st = client->request(ctx_, "GET", "/big", kNoBody, &got);
    if (size == limit) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(got.size(), size - 2);
    } else {
      EXPECT_FALSE(st);
    }
  }
  // A failed reply's reason comes from the first 8 MiB only.
  api_.Script("GET", "/big", {500, std::string(limit, 'x') + "TAIL", {}, "text/plain"});
  Status st = client->request(ctx_, "GET", "/big");
  ASSERT_FALSE(st);
  // "TAIL" lies past the limit and is missing from the reason, yet the call still reports the
  // failed status and not a read error.
  EXPECT_EQ(st.error().message(), "dovrin API GET /big: " + std::string(limit, 'x'));
  // The cut connection does not spoil the next call.
  api_.Script("GET", "/small", {200, R"({"id":"c1"})"});
  Chain chain;
  ASSERT_TRUE(client->request(ctx_, "GET", "/small", kNoBody, &chain));
  EXPECT_EQ(chain.ID, "c1");
}

TEST_F(APIClientTest, RequestsThatCannotBeSent) {
  // A port that was just free and is closed now.
  int closed_port = 0;
  {
    FakeAPI gone;
    ASSERT_TRUE(gone.Start());
    closed_port = gone.Port();
  }
  struct Case {
    // The ftp row points at the port of the running server, so a client that ignored the scheme
    // would reach it and be counted at the end.
    std::string base;
    // Trimming only touches the ends of a token, so the line break in the last row stays in. Sent
    // as it is, it would start a header of its own; the call has to fail instead.
    std::string token;
  } cases[] = {
      {"", "t"},
      {"not a url", "t"},
      {"ftp://127.0.0.1:" + std::to_string(api_.Port()), "t"},
      {"file:///tmp", "t"},
      {"http://127.0.0.1:" + std::to_string(closed_port), "t"},
      {api_.BaseURL(), "abc\r\nX-Injected: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " / " + c.token);
    Status st = NewAPIClientWithToken(c.base, c.token)->request(ctx_, "GET", "/api/plugins");
    ASSERT_FALSE(st);
    // The prefix belongs to replies with a failed status, and here no reply was received.
    EXPECT_EQ(st.error().message().rfind("dovrin API", 0), std::string::npos)
        << st.error().message();
  }
  EXPECT_EQ(api_.RequestCount(), 0u);
}

TEST_F(APIClientTest, SetTokenAppliesToTheNextRequest) {
  api_.SetFallback([](const RecordedRequest&) { return Reply{204, ""}; });
  auto client = Client("old");
  // Sends one request through the same client and returns its Authorization header, or nullopt
  // when there is none.
  auto auth_of_next = [&]() -> std::optional<std::string> {
    api_.ClearRequests();
    EXPECT_TRUE(client->request(ctx_, "GET", "/api/auth/token"));
    return OnlyRequest().Header("Authorization");
  };
  EXPECT_EQ(auth_of_next(), "Bearer old");
  // Trimmed just like the token given at construction, and picked up by the existing client
  // without making a new one.
  client->SetToken("  new\n");
  EXPECT_EQ(client->Token(), "new");
  EXPECT_EQ(auth_of_next(), "Bearer new");
  // White space alone trims to an empty token, which turns the auth headers off again.
  client->SetToken(" \t ");
  EXPECT_EQ(client->Token(), "");
  EXPECT_EQ(auth_of_next(), std::nullopt);
}

TEST_F(APIClientTest, SequentialRequestsReuseOneConnection) {
  api_.Script("GET", "/api/chains", {200, "[]"});
  api_.Script("POST", "/api/chains/c1/resume", {204, ""});
  auto client = Client();
  // Alternates a reply with a body and an empty 204, so both kinds must leave the connection fit
  // for the next request.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(i % 2 == 0 ? client->ListChains(ctx_).has_value()
                           : client->ResumeChain(ctx_, "c1").has_value());
  }
  EXPECT_EQ(api_.RequestCount(), 6u);
  // Each new connection would normally come from another client port, so a single port for six
  // requests means that the connection was kept.
  EXPECT_EQ(api_.ClientPorts().size(), 1u);
}

TEST_F(APIClientTest, ConcurrentCallersShareConnectionsAndSeeWholeTokens) {
  api_.SetFallback([](const RecordedRequest&) { return Reply{200, R"({"id":"c1"})"}; });
  auto client = Client("start");
  constexpr int kThreads = 6;
  constexpr int kPerThread = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  // Keeps changing the token while the callers run, so that their requests overlap with SetToken.
  std::thread swapper([&] {
    for (int i = 0; !done.load(); ++i) {
      client->SetToken(i % 2 == 0 ? "even" : "odd");
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        Chain c;
        // Failures are counted in an atomic and checked after the joins, which keeps gtest
        // assertions out of the threads.
        if (!client->request(ctx_, "GET", "/api/chain", kNoBody, &c) || c.ID != "c1") ++failures;
      }
    });
  }
  for (auto& th : callers) th.join();
  // Set only after the callers have joined, so that the token keeps changing during their
  // requests; without it the swapper would never end and its join would hang.
  done = true;
  swapper.join();

  EXPECT_EQ(failures.load(), 0);
  auto reqs = api_.Requests();
  // 6 * 15 = 90: a lost request or one sent twice would change the count.
  ASSERT_EQ(reqs.size(), size_t{kThreads * kPerThread});
  for (const auto& r : reqs) {
    auto token = r.Header("X-Dovrin-Token");
    ASSERT_TRUE(token.has_value());
    // "start" can still appear on requests sent before the first swap. Any other value would mean
    // a token read while it was being replaced.
    EXPECT_TRUE(*token == "start" || *token == "even" || *token == "odd") << *token;
    // Reading the token once per header could pair "even" in one with "odd" in the other.
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + *token) << "both headers carry one token";
  }
  // At most one connection per caller that was ever in flight at once.
  EXPECT_LE(api_.ClientPorts().size(), size_t{kThreads});
}

}  // namespace
}  // namespace dovrin::bridge
