// Conn: the plugin's end of the bus.
//
// It owns the stream, sends envelopes, turns a request into a call that waits
// for its answer (with a time limit and cancellation), and reads the stream in
// one loop that hands every received envelope either to the call waiting for
// it or to the owner's incoming handler.
//
// A stream over descriptors (standard input and output, a socket) is served
// by a FrameLoop: ReadLoop's thread runs it, and Send only queues the frame,
// so no sender waits for the host to read (up to the loop's output budget).
// Other streams are read and written in place.
//
//   auto conn = std::make_shared<Conn>("sdk-x", stream, [](Conn& from, Envelope&& e) { ... });
//   Go([conn] { conn->ReadLoop(Context::Background()); });
//   auto answer = conn->Call(ctx, "system.ping", json::Object{}, std::chrono::seconds(30));
//
// Thread-safe: any number of threads may Send and Call at once; one thread runs
// ReadLoop. The handler and stream receivers run on the reading thread and
// must return quickly; Send from them never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pluginbus/envelope.h"
#include "pluginbus/frame_loop.h"
#include "pluginbus/framing.h"
#include "pluginbus/stream.h"
#include "support/context.h"
#include "support/log.h"

namespace dovrin::pluginbus {

// "pluginbus: connection closed": every call after the connection failed or
// was closed, and every host service used without a connection.
extern const Error& kClosed;  // lives until the process ends

// What the handshake granted; only CapsGranted is used.
struct HelloInfo {
  std::string PluginID;
  std::string Name;
  std::string Version;
  int ProtocolVersion = 0;
  std::string Transport;
  std::vector<std::string> CapsWanted;
  std::vector<std::string> CapsGranted;
  std::chrono::milliseconds HeartbeatInterval{0};
};

enum class EnvelopeDirection { kIn, kOut };
// Sees every envelope read (kIn) or written (kOut), with its frame body's
// bytes as they went over the stream; runs on the reading thread for kIn and
// on the sender's for kOut.
using EnvelopeObserver =
    std::function<void(EnvelopeDirection, const Envelope&, std::string_view body)>;

class Conn {
  struct Slot;

 public:
  // Given the connection the envelope came in on (to answer on it) and the
  // envelope, which it moves from to keep (see FrameLoop::OnEnvelope).
  using IncomingHandler = std::function<void(Conn&, Envelope&&)>;
  using StreamReceiver = std::function<void(const Envelope&)>;

  // A call whose request is sent and whose answer is still to be taken with
  // Await. Dropping it without awaiting gives the call up: a CANCEL is sent
  // unless the answer has already come. The Conn must outlive it; one thread
  // at a time may use it.
  class PendingCall {
   public:
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall();
    // The request's id.
    const std::string& id() const { return id_; }

   private:
    friend class Conn;
    PendingCall() = default;
    Conn* conn_ = nullptr;
    std::string id_;
    std::shared_ptr<Slot> slot_;
    Context wait_ctx_ = Context::Background();
    CancelFunc cancel_timer_;
    bool finished_ = false;
  };

  Conn(std::string id, std::shared_ptr<Stream> rw, IncomingHandler on_incoming);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void SetPluginID(std::string id);
  std::string PluginID() const;
  // Stores a copy of the granted capabilities; later requests carry them in meta.caps.
  void SetCapsGranted(const std::vector<std::string>& caps);
  void SetObserver(EnvelopeObserver observer);

  // Writes one frame (over a FrameLoop: queues it). Not gated by Close:
  // answers still go out while the stream accepts bytes.
  Status Send(const Envelope& env);
  // Sends the RESPONSE to request id with an already encoded result, which
  // is copied straight into the frame (for large answers given often).
  Status SendResult(const std::string& id, std::string_view result_json);

  // Sends a request and waits for its answer, at most `timeout` (<= 0: only
  // ctx bounds the wait). An ERROR answer with a payload fails with
  // "code: message". On timeout or cancellation a CANCEL is sent and ctx's
  // error (kDeadlineExceeded / kCanceled) is returned. kClosed when the
  // connection is or becomes closed.
  Result<Envelope> Call(const Context& ctx, std::string subject, json::Any params,
                        std::chrono::milliseconds timeout);
  // As Call; EVENTs whose reply_to is the call's id go to `receiver` while
  // the call waits.
  Result<Envelope> CallStream(const Context& ctx, std::string subject, json::Any params,
                              std::chrono::milliseconds timeout, StreamReceiver receiver);

  // The two halves of Call, so that one thread can keep several calls in
  // flight: Start sends the request and returns at once (failing as Call does
  // when the connection is closed or the request cannot be written); its
  // time limit runs from then. Await waits for the answer and gives what Call
  // would; it is called once per call.
  //
  // on_answer, when given, sees the call's answer (RESPONSE or ERROR) on the
  // reading thread before any later frame is read: what it does to the
  // connection (SetCapsGranted) holds for every frame the host sent after
  // that answer. It may run after the call gave up waiting, so it must not
  // refer to the caller's stack.
  using AnswerHook = std::function<void(const Envelope&)>;
  Result<std::unique_ptr<PendingCall>> Start(const Context& ctx, std::string subject,
                                             json::Any params, std::chrono::milliseconds timeout,
                                             StreamReceiver receiver = nullptr,
                                             AnswerHook on_answer = nullptr);
  Result<Envelope> Await(PendingCall& call);

  // Reads and routes until the stream fails or ends; then fails every waiting
  // call. ctx is not consulted.
  void ReadLoop(const Context& ctx);

  // Fails every waiting call, then closes the stream once the frames queued
  // before it have been written (at most kLinger after the loop runs).
  // Returns at once; safe to call twice.
  Status Close();
  // Waits, at most limit, until Close has closed the stream, its queued
  // frames written: for a caller that ends the process next. True once closed.
  bool WaitClosed(std::chrono::milliseconds limit);

 private:
  struct Slot {
    Mutex mu;
    std::condition_variable_any cv;
    bool filled DOVRIN_GUARDED_BY(mu) = false;
    std::optional<Envelope> env DOVRIN_GUARDED_BY(mu);  // none: the connection failed
    AnswerHook on_answer;  // set before the slot is pending, then only read
  };

  // Ends a call: stops its timer and forgets it, after sending a CANCEL when
  // `cancel` is set.
  void finish(PendingCall& call, bool cancel);
  void deliver(Envelope&& env);
  void failPending();
  void observe(EnvelopeDirection dir, const Envelope& env, std::string_view body);
  // Writes a whole frame (queues it over a FrameLoop); shows env (when not
  // null) and the frame's body to the observer once it went.
  Status sendFrame(std::string frame, const Envelope* env);
  bool observed() const;

  const std::string id_;
  const std::shared_ptr<Stream> rw_;
  FrameReader reader_;
  FrameWriter writer_;
  const Logger log_;
  const IncomingHandler on_incoming_;
  const std::unique_ptr<FrameLoop> loop_;  // null: read and write in place
  // Ends once Close has closed the stream (see WaitClosed).
  const std::pair<Context, CancelFunc> stream_closed_;

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> pending_ DOVRIN_GUARDED_BY(mu_);
  std::map<std::string, StreamReceiver> streaming_ DOVRIN_GUARDED_BY(mu_);
  std::string plugin_id_ DOVRIN_GUARDED_BY(mu_);
  std::optional<HelloInfo> hello_ DOVRIN_GUARDED_BY(mu_);

  // Makes the first close the only one that drains; closed_ is read without
  // it wherever a stale answer is harmless.
  Mutex close_mu_;
  std::atomic<bool> closed_{false};

  mutable SharedMutex observer_mu_;
  EnvelopeObserver observer_ DOVRIN_GUARDED_BY(observer_mu_);
  // Whether observer_ is set, read without the lock: every envelope asks.
  std::atomic<bool> observed_{false};
};

}  // namespace dovrin::pluginbus
