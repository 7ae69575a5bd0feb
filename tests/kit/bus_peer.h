// The host's end of the plugin bus, for tests.
//
// A BusPeer reads every frame the plugin writes on its own thread, keeps them
// in arrival order, and writes frames to the plugin. It runs over a socket
// pair whose other end an in-process runtime serves, or over the pipes of a
// child process (the real binary):
//
//   BusPeer host;                                  // a socket pair
//   auto served = Async([&] { return sdk->ServeRW(ctx, host.PluginEnd()); });
//   Envelope hello = host.Next();                  // the plugin's first frame
//   host.Respond(hello, json::Object{{"protocol_version", 1}});
//
// With a request handler, every request the plugin sends is also handed to
// it, on the reader thread, after it was recorded; the handler answers through
// the peer it is given (or not at all). Without one the test takes the
// requests with Next and answers them itself.
//
// Every frame body read is checked against the envelope's byte layout
// (kit/envelope_check.h); a frame that breaks it fails the running test.
//
// Thread-safe: any thread may send, wait and read what was received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pluginbus/envelope.h"
#include "pluginbus/framing.h"
#include "pluginbus/stream.h"
#include "support/json.h"

namespace dovrin::testkit {

using namespace std::chrono_literals;
using pluginbus::Envelope;

// A connected pair of Unix stream sockets as bus streams: `plugin` for the
// side under test, `peer` for the test's side. Both own their descriptor.
struct SocketPair {
  std::shared_ptr<pluginbus::FdStream> plugin;
  std::shared_ptr<pluginbus::FdStream> peer;
  SocketPair();
};

// The 4-byte big-endian length prefix of a frame of n bytes.
std::string LengthPrefix(uint32_t n);

class BusPeer {
 public:
  using RequestHandler = std::function<void(BusPeer& bus, const Envelope& request)>;

  // Over a new socket pair; the plugin is served on PluginEnd().
  explicit BusPeer(RequestHandler on_request = nullptr);
  // Over a child's pipes: reads its standard output from read_fd and writes
  // its standard input to write_fd. Takes both descriptors.
  BusPeer(int read_fd, int write_fd, RequestHandler on_request = nullptr);
  // Closes (see Close) and waits for the reader, which ends when the plugin's
  // side of the stream ends: a child must have exited or be about to.
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // The end an in-process runtime serves; null over pipes.
  std::shared_ptr<pluginbus::Stream> PluginEnd() const { return plugin_end_; }

  // ---- sending: each gives false once closed or when the write failed ----

  bool Send(const Envelope& e);
  // One frame around an already encoded body.
  bool SendBody(std::string_view body);
  // Bytes as they are, for malformed frames.
  bool SendRaw(std::string_view bytes);
  bool Respond(const Envelope& request, json::Any result);
  bool RespondError(const Envelope& request, std::string code, std::string message);
  // An "event.deliver" for the subscription.
  bool Deliver(const std::string& subscription_id, json::Value event);
  // Sends a host request; gives its id.
  std::string Request(const std::string& method, json::Any params);
  // Ends the plugin's input. Over a socket pair both directions are shut, so
  // the reader ends too; over pipes the reader goes on until the child closes
  // its output. Later sends do nothing. Safe to call twice.
  void Close();

  // ---- receiving ----

  // The next envelope not yet taken by Next, in arrival order. Fails the
  // test, giving an empty envelope, when none comes within timeout.
  Envelope Next(std::chrono::milliseconds timeout = 10s);
  // Waits for the plugin's answer (RESPONSE or ERROR) to request id.
  std::optional<Envelope> WaitAnswer(const std::string& id,
                                     std::chrono::milliseconds timeout = 10s) const;
  // Everything received so far, in order.
  std::vector<Envelope> Received() const;
  // The bytes of each frame body received so far, as the plugin wrote them
  // (in the order of Received).
  std::vector<std::string> ReceivedBodies() const;
  // Waits for the plugin's answer to request id and gives its body's bytes.
  std::optional<std::string> AnswerBody(const std::string& id,
                                        std::chrono::milliseconds timeout = 10s) const;
  // Waits until pred holds for everything received; pred runs under the
  // peer's lock and must not call back into it.
  bool WaitUntil(const std::function<bool(const std::vector<Envelope>&)>& pred,
                 std::chrono::milliseconds timeout = 10s) const;
  // True once the plugin closed its side and Next has taken everything
  // received before that.
  bool WaitEOF(std::chrono::milliseconds timeout = 10s) const;

  // Plays a host that stops reading the plugin's output: the frame being read
  // is still taken, then nothing more until ResumeReading, so the plugin's
  // writes back up in the stream. Destruction resumes reading.
  void PauseReading();
  void ResumeReading();

 private:
  BusPeer(SocketPair sp, RequestHandler on_request);
  void readLoop();

  const RequestHandler on_request_;
  std::shared_ptr<pluginbus::Stream> plugin_end_;  // socket pair only
  std::shared_ptr<pluginbus::Stream> in_;
  std::shared_ptr<pluginbus::Stream> out_;
  int pipe_write_fd_ = -1;  // pipes only; closed by Close, guarded by write_mu_
  pluginbus::FrameWriter writer_;
  std::thread reader_;

  std::mutex write_mu_;  // serialises writes with Close
  bool closed_ = false;  // guarded by write_mu_

  mutable std::mutex mu_;  // guards the state below
  mutable std::condition_variable cv_;
  std::vector<Envelope> received_;
  std::vector<std::string> bodies_;  // received_'s frame bodies, as written
  size_t taken_ = 0;  // how many of received_ Next has given
  bool eof_ = false;
  bool paused_ = false;  // the reader waits before its next frame
};

}  // namespace dovrin::testkit
