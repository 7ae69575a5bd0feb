// The client end of the bridge's line protocol.
//
// One JSON object per line each way. Client numbers its requests ("1", "2",
// ...), waits for the answer carrying the same id and keeps the pushed events
// that arrive in between, in order, for NextEvent:
//
//   auto c = Client::Dial("/home/me/.dovrin/run/dovrin-code.sock", 5s);
//   auto answer = (*c)->Call(protocol::kMethodPing, std::nullopt, Clock::now() + 60s);
//   auto event = (*c)->NextEvent(Clock::now() + 10s);
//
// Everything runs on the calling thread (poll on one socket); no thread is
// started. A Client is not safe to share between threads.
#pragma once

#include <chrono>
#include <deque>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json.h"

namespace dovrin::cli {

using Clock = std::chrono::steady_clock;

// The timeout for poll(2) that ends at deadline: 0 once it passed, else the
// milliseconds left, rounded up (at most 2^30).
int PollMillis(Clock::time_point deadline);

// The bridge's own reading limit; a longer line cannot be a valid message.
inline constexpr size_t kMaxLineBytes = 8 << 20;

// Splits a byte stream into lines: a line ends at "\n", a "\r" right before it
// is dropped, and the unterminated rest counts as a last line at end of stream.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  void Feed(std::string_view bytes);
  // The next complete line, or none until more bytes arrive. Once a line grew
  // past the limit, returns none for good and overflowed() is true.
  std::optional<std::string> Next();
  // At end of stream: the unterminated rest, if it is not empty.
  std::optional<std::string> Finish();
  bool overflowed() const { return overflowed_; }

 private:
  const size_t max_line_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the current line in buf_
  size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool overflowed_ = false;
};

// Where the bridge listens: "tcp://host:port" (host may be a bracketed IPv6
// literal) or a Unix socket path.
struct Endpoint {
  bool tcp = false;
  std::string path;  // Unix form
  std::string host;  // TCP form, brackets removed
  std::string port;
};
Result<Endpoint> ParseEndpoint(std::string_view text);

// A failed request as the bridge reported it.
struct RPCError {
  std::string code;
  std::string message;
};

// One line received from the bridge.
struct Incoming {
  std::string id;
  json::Value result;  // null when absent
  std::optional<RPCError> error;
  std::string event;  // non-empty for a pushed event
  json::Value data;   // the event's payload
  bool IsEvent() const { return !event.empty(); }
};

// Decodes one received line. Fails when it is not a JSON object.
Result<Incoming> ParseIncoming(std::string_view line);

class Client {
 public:
  // Connects to the endpoint, giving up after `timeout`. Errors name the
  // endpoint: "connect to <endpoint>: <reason>".
  static Result<std::unique_ptr<Client>> Dial(const std::string& endpoint, Clock::duration timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes one request line (a protocol::ClientRequest) and returns the id it
  // carries. `params` is written as given (key order kept); none leaves them out.
  Result<std::string> Send(std::string_view method, const std::optional<json::Value>& params,
                           Clock::time_point deadline);
  // Send, then wait for the answer with that id (an answer without id that
  // carries an error also counts: it is how the bridge answers a line it could
  // not read). Events received meanwhile are kept for NextEvent. Fails with
  // kEOF when the bridge closes the connection, kDeadlineExceeded when the
  // deadline passes.
  Result<Incoming> Call(std::string_view method, const std::optional<json::Value>& params,
                        Clock::time_point deadline);
  // The next pushed event, from those kept or as it arrives. Answers that
  // nobody waits for are dropped. Same failures as Call.
  Result<Incoming> NextEvent(Clock::time_point deadline);
  // Like NextEvent but never waits: none when nothing complete is buffered.
  // Reads what the socket already holds; a closed socket gives kEOF.
  Result<std::optional<Incoming>> PollEvent();

  // The next line received, answer or event, in arrival order (events kept
  // by Call first), without waiting: none when nothing complete is buffered.
  // Lets a caller keep several requests in flight and poll fd() for more.
  // A closed socket gives kEOF.
  Result<std::optional<Incoming>> PollIncoming();

  // Copies every line sent ("> " and the line) and received ("< " and the
  // line) to `out` as it goes over the wire; null stops it.
  void SetTrace(std::ostream* out) { trace_ = out; }

  // The socket, for callers that poll it together with other descriptors.
  int fd() const { return fd_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  Client(int fd, std::string endpoint) : fd_(fd), endpoint_(std::move(endpoint)) {}
  // Reads once when data arrives before the deadline (zero wait when the
  // deadline is in the past). kEOF at end of stream.
  Status fill(Clock::time_point deadline);
  // The next complete line, parsed; lines that are not JSON objects are skipped.
  std::optional<Incoming> nextBuffered();

  const int fd_;
  const std::string endpoint_;
  LineSplitter splitter_;
  std::deque<Incoming> events_;
  bool eof_ = false;
  uint64_t next_id_ = 0;
  std::ostream* trace_ = nullptr;
};

}  // namespace dovrin::cli
