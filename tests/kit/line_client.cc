/*
 * Exchanges newline-ended JSON with a server over a stream socket. Connect starts a thread in
 * readLoop, which cuts the stream into lines, puts each into both all_ and pending_, and wakes the
 * waiters. Call, WaitEvent and NextLine take lines out of pending_, so a line goes to just one of
 * them, while all_ keeps the history. mu_ guards these queues and eof_, and the end of the stream
 * wakes all waiters early. Close joins the thread before it reports schema violations.
 */
#include "kit/line_client.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace dovrin::testkit {

LineClient::~LineClient() { Close(); }

bool LineClient::Connect(const std::string& endpoint) {
  if (endpoint.rfind("tcp://", 0) == 0) {
    std::string addr = endpoint.substr(6);
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80"
    // gives "[::1]" and "80", and the brackets are then cut off because getaddrinfo expects "::1".
    size_t colon = addr.rfind(':');
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    // Tries each resolved address until one connects. fd_ goes back to -1 after every failure, so
    // it is valid after the loop only on success.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      fd_ = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ >= 0 && ::connect(fd_, ai->ai_addr, ai->ai_addrlen) == 0) break;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    ::freeaddrinfo(res);
  } else {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The last byte is left out of the copy and a is zeroed, so the path always ends in a null
    // byte.
    std::strncpy(a.sun_path, endpoint.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) return false;
  // Started last, because the thread reads fd_ without a lock.
  reader_ = std::thread([this] { readLoop(); });
  return true;
}

bool LineClient::SendRaw(const std::string& bytes) {
  // Recorded before the bytes go out: the answer may reach the reader thread at once, and its
  // check needs the method by then. Pieces are joined first, so a request sent in two calls is
  // recorded once, when its newline comes.
  if (check_schema_) {
    std::lock_guard g(mu_);
    sent_partial_ += bytes;
    size_t nl;
    while ((nl = sent_partial_.find('\n')) != std::string::npos) {
      check_.Sent(std::string_view(sent_partial_).substr(0, nl));
      sent_partial_.erase(0, nl + 1);
    }
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

json::Object LineClient::Call(const std::string& method, json::Any params,
                              std::chrono::milliseconds timeout) {
  std::string id;
  {
    // Held only for the counter: SendRaw locks mu_ itself, and a std::mutex cannot be locked twice
    // by one thread.
    std::lock_guard g(mu_);
    id = "c" + std::to_string(++next_id_);
  }
  std::string line = "{\"id\":" + json::Encode(id) + ",\"method\":" + json::Encode(method);
  if (!params.Absent()) line += ",\"params\":" + json::Encode(params);
  line += "}\n";
  if (!SendRaw(line)) return {};
  std::unique_lock lk(mu_);
  json::Object found;
  uint64_t seen = 0;
  // The condition is tested before the first sleep, so an answer that arrived before the lock was
  // taken is still found. Lines that do not match stay in pending_ for other callers.
  cv_.wait_for(lk, timeout, [&] {
    for (auto it = firstAfter(seen); it != pending_.end(); ++it) {
      seen = it->seq;
      auto v = json::Parse(it->line);
      if (!v || !v->is_object()) continue;
      const auto* idv = v->get_object().if_contains("id");
      if (idv && idv->is_string() && idv->get_string() == id) {
        found = v->get_object();
        // Erasing invalidates the deque's iterators, so the scan must end here.
        pending_.erase(it);
        return true;
      }
    }
    // Tested after the scan, so an answer that came just before the stream ended is still
    // returned.
    return eof_;
  });
  return found;
}

std::optional<std::string> LineClient::NextLine(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !pending_.empty() || eof_; })) return std::nullopt;
  // Reached only at the end of the stream; lines still queued then are handed out first.
  if (pending_.empty()) return std::nullopt;
  std::string l = std::move(pending_.front().line);
  pending_.pop_front();
  return l;
}

std::optional<json::Object> LineClient::WaitEvent(const std::string& name,
                                                  std::function<bool(const json::Object&)> pred,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<json::Object> found;
  uint64_t seen = 0;
  cv_.wait_for(lk, timeout, [&] {
    for (auto it = firstAfter(seen); it != pending_.end(); ++it) {
      seen = it->seq;
      auto v = json::Parse(it->line);
      if (!v || !v->is_object()) continue;
      const auto& o = v->get_object();
      if (json::StringAt(o, "event") != name) continue;
      // pred runs with mu_ held, so it must not call methods of this client that lock it.
      if (pred && !pred(o)) continue;
      found = o;
      pending_.erase(it);
      return true;
    }
    return eof_;
  });
  return found;
}

std::deque<LineClient::Pending>::iterator LineClient::firstAfter(uint64_t seen) {
  // A binary search, since lines taken from the middle leave gaps and seq is no index: with 2, 5,
  // 7 pending and seen 5, it returns the line with 7.
  return std::partition_point(pending_.begin(), pending_.end(),
                              [seen](const Pending& p) { return p.seq <= seen; });
}

std::vector<std::string> LineClient::AllLines() const {
  std::lock_guard g(mu_);
  return all_;
}

bool LineClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return eof_; });
}

void LineClient::Close() {
  // shutdown makes a blocked recv return, so the join can finish. The descriptor is closed only
  // after that, as its number could otherwise be reused while the thread still reads from it. A
  // second Close finds nothing left to do.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (check_schema_ && !reported_) {
    reported_ = true;
    for (const auto& v : check_.Violations()) {
      ADD_FAILURE() << "the bridge sent a line that does not fit the protocol schema: " << v;
    }
  }
}

void LineClient::readLoop() {
  std::string buf;
  size_t scanned = 0;  // bytes of buf already known to hold no newline
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // Only the bytes just read are searched for the end of a line: a line
    // of tens of megabytes arrives in hundreds of reads, and searching it
    // from its start after each one made reading it quadratic (seconds
    // under the sanitizers).
    size_t nl;
    while ((nl = buf.find('\n', scanned)) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      scanned = 0;
      {
        std::lock_guard g(mu_);
        all_.push_back(line);
        pending_.push_back(Pending{next_seq_++, line});
      }
      cv_.notify_all();
      // Checked against the schema once handed on: checking a line of tens
      // of megabytes takes seconds under the sanitizers, no part of the
      // time the plugin took to answer.
      if (check_schema_) check_.Received(line);
    }
    // What remains is an unfinished line. With "ab" held and "c\nd" read next, the search starts
    // at 2, yields "abc", and leaves "d" with scanned at 1.
    scanned = buf.size();
  }
  {
    std::lock_guard g(mu_);
    // Set under mu_, so a waiter cannot test it, miss the change and then sleep through the
    // notification.
    eof_ = true;
  }
  cv_.notify_all();
}

}  // namespace dovrin::testkit
