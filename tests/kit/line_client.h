// A client of the bridge's line protocol for tests: connects to a Unix socket
// path or "tcp://host:port", writes request lines and collects every line the
// bridge sends (answers and pushed events). Every line the bridge sends is
// checked against the protocol's schema (kit/protocol_check.h); Close (and
// the destructor) fail the running test for each line that does not fit.
//
//   LineClient c;
//   ASSERT_TRUE(c.Connect(socket));
//   json::Object r = c.Call("ping");          // the answer line as an object
//   auto ev = c.WaitEvent("node.appended");   // a pushed event
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/protocol_check.h"
#include "support/json.h"

namespace dovrin::testkit {

using namespace std::chrono_literals;

class LineClient {
 public:
  LineClient() = default;
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool Connect(const std::string& endpoint);
  // Writes raw bytes (add "\n" yourself).
  bool SendRaw(const std::string& bytes);
  // Sends {"id","method","params"} and waits for the answer with that id.
  // Returns the answer object, or an empty object on timeout.
  json::Object Call(const std::string& method, json::Any params = {},
                    std::chrono::milliseconds timeout = 15s);
  // The next line not yet taken, raw; nullopt on timeout or end of stream.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = 10s);
  // Waits for a pushed event with this name (and matching pred), taking it.
  std::optional<json::Object> WaitEvent(const std::string& name,
                                        std::function<bool(const json::Object&)> pred = nullptr,
                                        std::chrono::milliseconds timeout = 10s);
  // Every line received so far, raw, in order.
  std::vector<std::string> AllLines() const;
  // True once the bridge closed the stream.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);
  void Close();
  int fd() const { return fd_; }
  // Leaves the schema unchecked (benchmarks: checking costs time on the
  // reading thread). Call before Connect.
  void SkipSchemaCheck() { check_schema_ = false; }

 private:
  void readLoop();
  // A received line not yet taken. seq grows by one per line, so a waiter
  // that already looked at lines up to some seq looks only at newer ones:
  // a client holding thousands of events it never takes would otherwise
  // have every one parsed again on each line that arrives.
  struct Pending {
    uint64_t seq;
    std::string line;
  };
  // The first pending line newer than seen (pending_ is in seq order).
  std::deque<Pending>::iterator firstAfter(uint64_t seen);
  int fd_ = -1;
  int next_id_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
  std::deque<Pending> pending_;  // not yet taken by NextLine/Call/WaitEvent
  uint64_t next_seq_ = 1;
  bool eof_ = false;
  bool check_schema_ = true;
  bool reported_ = false;
  std::string sent_partial_;  // a sent line not yet ended by "\n"
  ProtocolCheck check_;
};

}  // namespace dovrin::testkit
