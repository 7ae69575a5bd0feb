// A fake host control API for tests.
//
// An HTTP server on 127.0.0.1 (a free port) that records every request and
// answers from scripted replies or handlers, keyed by method and path:
//
//   FakeAPI api;
//   ASSERT_TRUE(api.Start());
//   api.Script("GET", "/api/chains", {200, R"([{"id":"c1"}])"});
//   ... point a client at api.BaseURL() ...
//   EXPECT_EQ(api.Requests().at(0).target, "/api/chains");
//
// Routes: a route path may contain "*" segments, each matching one raw
// (still escaped) path segment. A request is matched against its path with
// the query first, then without it; exact routes win over wildcard ones; when
// nothing matches the fallback answers (by default 404 {"error":"not found"}).
//
// All operations are safe to call from any thread, also while requests are
// being served. Handlers run on the server's threads, without the fake's lock
// held, so they may call back into the fake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace dovrin::testkit {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent (still escaped)
  std::string path;    // target without the query
  std::string query;   // after "?", or empty
  std::vector<std::pair<std::string, std::string>> headers;  // ordered by name
  std::string body;
  int remote_port = 0;  // identifies the client connection

  // The first header with this name (any letter case), if present.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering; cut short by Stop()
  std::string content_type = "application/json";
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeAPI {
 public:
  FakeAPI();
  // Stops the server.
  ~FakeAPI();
  FakeAPI(const FakeAPI&) = delete;
  FakeAPI& operator=(const FakeAPI&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving. Call once.
  Status Start();
  // Stops serving and waits for the server's threads; replies still waiting
  // out a delay are sent at once. Calling it again does nothing.
  void Stop();

  int Port() const;
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  // Answers method + path with a fixed reply (replacing an earlier route).
  void Script(std::string method, std::string path, Reply reply);
  // Answers method + path with whatever the handler returns.
  void Handle(std::string method, std::string path, Handler handler);
  // Answers requests that match no route.
  void SetFallback(Handler handler);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Distinct client ports seen, i.e. the number of connections used.
  std::set<int> ClientPorts() const;
  void ClearRequests();

  // Waits until at least n requests have arrived, or the timeout passes.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace dovrin::testkit
