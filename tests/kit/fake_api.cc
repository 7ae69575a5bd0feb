// The packaged httplib library is built with these options; its headers must
// see the same ones, or the layout of its types differs from the library's.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif

#include "kit/fake_api.h"

#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "kit/wait.h"

namespace dovrin::testkit {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower takes an int in the range of unsigned char or EOF, so a plain char above 127,
    // negative where char is signed, has to be converted first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits at every slash and keeps empty pieces: "/api/chains" gives "", "api" and "chains", and a
// trailing slash adds one more empty segment. The views point into the caller's string, which must
// outlive them.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string_view::npos ? p.npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool WildcardMatch(std::string_view pattern, std::string_view path) {
  auto want = Segments(pattern);
  auto got = Segments(path);
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != got[i]) return false;
  }
  return true;
}

// Pseudo-headers the server library adds on its own; no client sent them.
bool IsServerAdded(std::string_view name) {
  for (std::string_view n : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (EqualFold(name, n)) return true;
  }
  return false;
}

Reply NotFound(const RecordedRequest&) { return Reply{404, R"({"error":"not found"})"}; }

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// The server thread and the route callbacks reach this through a plain pointer. It stays valid
// because the destructor of FakeAPI runs Stop, which joins the thread, before s_ lets go of it.
struct FakeAPI::State {
  httplib::Server svr;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // signals new requests and stopping
  bool started = false;                // guarded by mu
  bool stopping = false;               // guarded by mu
  struct WildRoute {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  // Routes, the fallback and the record; all guarded by mu.
  std::map<std::string, Handler> exact;  // keyed "METHOD path"
  std::vector<WildRoute> wild;           // paths with "*" segments, first match wins
  Handler fallback = NotFound;
  std::vector<RecordedRequest> requests;

  // Returns a copy of the handler, so the caller can run it after mu is released, even if the
  // route is replaced meanwhile. For GET "/a?x=1" the exact keys tried are "GET /a?x=1" and then
  // "GET /a".
  Handler Find(const RecordedRequest& r) {
    std::lock_guard g(mu);
    for (const std::string* p : {&r.target, &r.path}) {
      auto it = exact.find(r.method + " " + *p);
      if (it != exact.end()) return it->second;
    }
    for (const std::string* p : {&r.target, &r.path}) {
      for (const WildRoute& w : wild) {
        if (w.method == r.method && WildcardMatch(w.pattern, *p)) return w.handler;
      }
    }
    return fallback;
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    size_t q = r.target.find('?');
    // Without a "?" q is npos and substr takes the whole target, so path equals target.
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      if (!IsServerAdded(k)) r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    {
      // The request is recorded before its handler runs, so a handler that calls Requests() finds
      // its own request there. A test woken by WaitForRequests may therefore run before the reply
      // has gone out.
      std::lock_guard g(mu);
      requests.push_back(r);
    }
    cv.notify_all();

    Handler h = Find(r);
    Reply reply = h(r);
    if (reply.delay.count() > 0) {
      // Waiting releases mu, so other requests are served during the delay. New requests notify
      // the same cv, but the predicate looks only at stopping, so they do not shorten it.
      std::unique_lock lk(mu);
      cv.wait_for(lk, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  }
};

FakeAPI::FakeAPI() : s_(std::make_shared<State>()) {}

FakeAPI::~FakeAPI() { Stop(); }

Status FakeAPI::Start() {
  State* s = s_.get();
  {
    // The check and the claim are one step under the lock. A failed start leaves started set, and
    // Stop leaves stopping set, so neither can be followed by another Start.
    std::lock_guard g(s->mu);
    if (s->started || s->stopping) return Failf("fake api: already started");
    s->started = true;
  }
  // Enough workers for many kept-alive connections at once, and connections
  // that stay open across many requests, so tests can count reuse.
  s->svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s->svr.set_keep_alive_max_count(1000000);
  s->svr.set_keep_alive_timeout(3);
  s->svr.set_tcp_nodelay(true);  // headers and body go out in separate writes
  auto serve = [s](const httplib::Request& req, httplib::Response& res) { s->Serve(req, res); };
  // Each pattern takes every path, so the server library only sorts by HTTP method and the choice
  // of route is left to Find.
  s->svr.Get(".*", serve);
  s->svr.Post(".*", serve);
  s->svr.Put(".*", serve);
  s->svr.Delete(".*", serve);
  s->svr.Patch(".*", serve);
  // Binding happens here rather than on the server thread, so that the port is known, and a
  // failure reported, before Start returns.
  s->port = s->svr.bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return Failf("fake api: cannot bind 127.0.0.1");
  s->thread = std::thread([s] { s->svr.listen_after_bind(); });
  // stop() only takes effect once the server runs; wait for that so Stop()
  // can never miss it.
  if (!WaitFor([&] { return s->svr.is_running(); })) {
    return Failf("fake api: server did not start");
  }
  return Ok();
}

// The lock is dropped before the join, because requests still in Serve need mu to finish.
void FakeAPI::Stop() {
  State* s = s_.get();
  {
    std::lock_guard g(s->mu);
    if (s->stopping) return;
    s->stopping = true;
  }
  // Wakes the replies waiting out a delay, or the join below would last as long as the longest of
  // them.
  s->cv.notify_all();
  s->svr.stop();
  if (s->thread.joinable()) s->thread.join();
}

int FakeAPI::Port() const { return s_->port; }

std::string FakeAPI::BaseURL() const { return "http://127.0.0.1:" + std::to_string(s_->port); }

// A fixed reply is a handler that returns a copy of it each time, so it follows the same matching
// and replacement rules as Handle.
void FakeAPI::Script(std::string method, std::string path, Reply reply) {
  Handle(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeAPI::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard g(s_->mu);
  bool wildcard = false;
  // Only a segment that is exactly "*" makes a wildcard route; "/a/b*" is stored as an exact path
  // and matches literally.
  for (std::string_view seg : Segments(path)) wildcard = wildcard || seg == "*";
  if (!wildcard) {
    s_->exact[method + " " + path] = std::move(handler);
    return;
  }
  // A known pattern is replaced in place and keeps its position, which matters because the first
  // match wins.
  for (State::WildRoute& w : s_->wild) {
    if (w.method == method && w.pattern == path) {
      w.handler = std::move(handler);
      return;
    }
  }
  s_->wild.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeAPI::SetFallback(Handler handler) {
  std::lock_guard g(s_->mu);
  s_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeAPI::Requests() const {
  std::lock_guard g(s_->mu);
  return s_->requests;
}

size_t FakeAPI::RequestCount() const {
  std::lock_guard g(s_->mu);
  return s_->requests.size();
}

std::set<int> FakeAPI::ClientPorts() const {
  std::lock_guard g(s_->mu);
  std::set<int> ports;
  for (const auto& r : s_->requests) ports.insert(r.remote_port);
  return ports;
}

// This also resets what RequestCount, ClientPorts and WaitForRequests count from.
void FakeAPI::ClearRequests() {
  std::lock_guard g(s_->mu);
  s_->requests.clear();
}

// The condition is checked before sleeping, so requests that arrived earlier count and may satisfy
// it at once.
bool FakeAPI::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->requests.size() >= n; });
}

}  // namespace dovrin::testkit
