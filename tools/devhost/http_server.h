// The HTTP listener of the control API, on 127.0.0.1 only.
//
//   HttpServer http([&](const ApiRequest& r) { return api.Handle(r); });
//   if (auto st = http.Listen(0); !st) ...      // 0: any free port
//   std::string base = "http://127.0.0.1:" + std::to_string(http.Port());
//   http.Stop();
//
// The handler runs on the server's worker threads and must be thread-safe.
// Listen and Stop belong to the owner's thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "devhost/router.h"
#include "support/error.h"

namespace dovrin::devhost {

class HttpServer {
 public:
  using Handler = std::function<ApiReply(const ApiRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port and starts serving. Error: "listen on 127.0.0.1:%d".
  Status Listen(int port);
  int Port() const { return port_; }
  // Stops serving and waits for the serving thread. Safe to call twice.
  void Stop();

 private:
  struct Impl;  // keeps the HTTP library out of every includer
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace dovrin::devhost
