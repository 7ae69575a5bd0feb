/*
 * Runs the HTTP library's server from one background thread and turns each request into an
 * ApiRequest for the handler, whose reply goes back as JSON. Listen binds first and reports
 * success only once the server runs, so from then on Port() is final and Stop takes effect.
 */
#include "devhost/http_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>

namespace dovrin::devhost {

struct HttpServer::Impl {
  httplib::Server svr;
  Handler handler;
  std::atomic<bool> finished{false};
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    ApiRequest r;
    r.method = req.method;
    r.target = req.target;
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    ApiReply reply = impl_->handler(r);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  // Every path goes to our own table, which matches escaped segments itself.
  impl_->svr.Get(".*", serve);
  impl_->svr.Post(".*", serve);
  impl_->svr.Put(".*", serve);
  impl_->svr.Delete(".*", serve);
  impl_->svr.Patch(".*", serve);
}

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Listen(int port) {
  if (port == 0) {
    // The library returns the port it chose, or a negative value on failure.
    port_ = impl_->svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return Failf("listen on 127.0.0.1:0: cannot bind");
  } else {
    if (!impl_->svr.bind_to_port("127.0.0.1", port)) {
      return Failf("listen on 127.0.0.1:{}: cannot bind", port);
    }
    port_ = port;
  }
  thread_ = std::thread([this] {
    impl_->svr.listen_after_bind();
    impl_->finished = true;
  });
  // stop() takes effect only once the server runs.
  while (!impl_->svr.is_running()) {
    // Without this flag, a server that ended before the loop saw it running would be waited for
    // forever.
    if (impl_->finished) {
      thread_.join();
      return Failf("listen on 127.0.0.1:{}: server ended at once", port_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Ok();
}

void HttpServer::Stop() {
  // The thread is not joinable before Listen, after a failed one or after an earlier Stop.
  if (!thread_.joinable()) return;
  impl_->svr.stop();
  thread_.join();
}

}  // namespace dovrin::devhost
