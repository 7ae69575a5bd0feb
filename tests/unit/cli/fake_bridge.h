// A stand-in for the bridge's socket: a Unix socket in a temporary directory
// whose connections are answered by a handler, one request line at a time.
//
//   FakeBridge b([](const json::Value& req) -> std::vector<std::string> {
//     return std::vector<std::string>{R"({"event":"x","data":{}})", Answer(req, "{}")};
//   });
//   ... run the client with --socket b.socket() ...
//   EXPECT_EQ(b.Requests().size(), 1u);
//
// The handler runs on the connection's thread; the lines it returns are
// written in order, each followed by "\n". Thread-safe.
#pragma once

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/temp_dir.h"
#include "support/json.h"

namespace dovrin::cli::fake {

// {"id": <the request's id>, "result": <result_json>}.
inline std::string Answer(const json::Value& req, const std::string& result_json) {
  std::string id = std::string(json::StringAt(req.get_object(), "id"));
  return "{\"id\":\"" + id + "\",\"result\":" + result_json + "}";
}

inline std::string Failure(const json::Value& req, const std::string& code,
                           const std::string& message) {
  std::string id = std::string(json::StringAt(req.get_object(), "id"));
  return "{\"id\":\"" + id + "\",\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message +
         "\"}}";
}

class FakeBridge {
 public:
  // Lines to write back for one request. Two lines are directions instead:
  // "CLOSE" closes the connection, "SLEEP <ms>" waits before the next line.
  using Handler = std::function<std::vector<std::string>(const json::Value& request)>;

  // Listens on a Unix socket in a new temporary directory, or with `tcp` on
  // 127.0.0.1 and a free port.
  explicit FakeBridge(Handler handler, bool tcp = false) : handler_(std::move(handler)) {
    if (tcp) {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      socket_ = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    } else {
      socket_ = dir_ + "/bridge.sock";
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    listen(listen_fd_, 8);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeBridge() {
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : servers_) t.join();
    for (int fd : conns_) close(fd);
    close(listen_fd_);
  }

  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }

  // Every request line received so far, parsed, in order.
  std::vector<json::Value> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      conns_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto req = json::Parse(line);
        if (!req || !req->is_object()) continue;
        {
          std::lock_guard lk(mu_);
          requests_.push_back(*req);
        }
        for (const auto& out : handler_(*req)) {
          if (out == "CLOSE") {
            shutdown(fd, SHUT_RDWR);
            return;
          }
          if (out.rfind("SLEEP ", 0) == 0) {
            // A bridge slow to answer, on purpose: the client's waits are under test.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(out.substr(6))));
            continue;
          }
          std::string l = out + "\n";
          if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) < 0) return;
        }
      }
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  const Handler handler_;
  testkit::TempDir tmp_{"cli_test_"};
  const std::string dir_ = tmp_.str();
  std::string socket_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> servers_;
  std::vector<json::Value> requests_;
};

}  // namespace dovrin::cli::fake
