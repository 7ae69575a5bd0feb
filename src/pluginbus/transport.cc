/*
 * Carries envelopes over one stream and pairs answers with the calls that wait for them. An
 * outgoing request first puts a Slot in pending_ under its ID; its frame then goes to the frame
 * loop when there is one, else straight to the writer. ReadLoop shows each incoming envelope to
 * the observer and passes it to deliver, which fills the waiting slot, runs a stream receiver or
 * calls the incoming handler. failPending wakes the calls still waiting with an empty slot,
 * whether the stream ended or Close was called.
 */
#include "pluginbus/transport.h"

namespace dovrin::pluginbus {

const Error& kClosed = *new Error("pluginbus: connection closed");  // never destroyed, see error.h

// id and rw are moved from in the first two initialisers, so the later ones read the members id_
// and rw_ instead. This relies on the declaration order in the class.
Conn::Conn(std::string id, std::shared_ptr<Stream> rw, IncomingHandler on_incoming)
    : id_(std::move(id)),
      rw_(std::move(rw)),
      reader_(rw_.get()),
      writer_(rw_.get()),
      log_(Logger().With("component", "pluginbus.conn").With("conn", id_)),
      on_incoming_(std::move(on_incoming)),
      loop_(FrameLoop::Open(rw_->ReadFd(), rw_->WriteFd(), log_)),
      stream_closed_(WithCancel(Context::Background())) {}

void Conn::SetPluginID(std::string id) {
  MutexLock g(mu_);
  plugin_id_ = std::move(id);
}

std::string Conn::PluginID() const {
  MutexLock g(mu_);
  return plugin_id_;
}

void Conn::SetCapsGranted(const std::vector<std::string>& caps) {
  MutexLock g(mu_);
  if (!hello_) hello_.emplace();
  hello_->CapsGranted = caps;
}

void Conn::SetObserver(EnvelopeObserver observer) {
  WriterLock g(observer_mu_);
  // A thread that sees the flag before observer_ is assigned blocks on the reader lock in observe
  // until the assignment is done.
  observed_.store(static_cast<bool>(observer), std::memory_order_release);
  observer_ = std::move(observer);
}

void Conn::observe(EnvelopeDirection dir, const Envelope& env, std::string_view body) {
  if (!observed()) return;
  EnvelopeObserver obs;
  {
    // The observer is copied under the lock and run outside it, so it may call SetObserver itself.
    // The copy can be empty when the observer was removed after the flag was read.
    ReaderLock g(observer_mu_);
    obs = observer_;
  }
  if (obs) obs(dir, env, body);
}

Status Conn::Send(const Envelope& env) {
  auto frame = EncodeFrame(env);
  if (!frame) return Fail(frame.error());
  return sendFrame(std::move(*frame), &env);
}

Status Conn::SendResult(const std::string& id, std::string_view result_json) {
  auto frame = EncodeResponseFrame(id, result_json);
  if (!frame) return Fail(frame.error());
  // Without an observer no envelope is built; the null pointer tells sendFrame that there is
  // nothing to show.
  if (!observed()) return sendFrame(std::move(*frame), nullptr);
  json::Any result;
  result.encoded = result_json;
  const Envelope shown = NewResponse(id, std::move(result));
  return sendFrame(std::move(*frame), &shown);
}

Status Conn::sendFrame(std::string frame, const Envelope* env) {
  // What the observer is shown is what was queued: a copy, taken only when
  // one is installed (the loop owns the frame once it has it).
  std::string shown;
  // Skips the length prefix: a 14-byte frame leaves the 10 bytes of its JSON body. It has to
  // happen before the frame is moved into the loop.
  if (env && observed()) shown = frame.substr(4);
  Status st = loop_ ? loop_->Send(std::move(frame)) : writer_.WriteFrame(frame);
  if (st && env && observed()) observe(EnvelopeDirection::kOut, *env, shown);
  return st;
}

bool Conn::observed() const { return observed_.load(std::memory_order_acquire); }

Result<Envelope> Conn::Call(const Context& ctx, std::string subject, json::Any params,
                            std::chrono::milliseconds timeout) {
  return CallStream(ctx, std::move(subject), std::move(params), timeout, nullptr);
}

Result<Envelope> Conn::CallStream(const Context& ctx, std::string subject, json::Any params,
                                  std::chrono::milliseconds timeout, StreamReceiver receiver) {
  auto call = Start(ctx, std::move(subject), std::move(params), timeout, std::move(receiver));
  if (!call) return Fail(call.error());
  return Await(**call);
}

Conn::PendingCall::~PendingCall() {
  // conn_ is still null when Start found the connection closed, and finished_ is set once Await or
  // a failed send has cleaned up. A slot filled by an answer or by failPending needs no CANCEL.
  if (conn_ != nullptr && !finished_) {
    bool answered = false;
    {
      MutexLock g(slot_->mu);
      answered = slot_->filled;
    }
    conn_->finish(*this, !answered);
  }
}

Result<std::unique_ptr<Conn::PendingCall>> Conn::Start(const Context& ctx, std::string subject,
                                                       json::Any params,
                                                       std::chrono::milliseconds timeout,
                                                       StreamReceiver receiver,
                                                       AnswerHook on_answer) {
  Envelope req = NewRequest(std::move(subject), std::move(params));
  std::unique_ptr<PendingCall> call(new PendingCall());
  call->slot_ = std::make_shared<Slot>();
  call->slot_->on_answer = std::move(on_answer);
  {
    MutexLock g(mu_);
    if (!plugin_id_.empty()) req.Meta_.PluginID = plugin_id_;
    if (hello_ && !hello_->CapsGranted.empty()) req.Meta_.Caps = hello_->CapsGranted;
    // The closed flag is set before the drain; testing it under mu_ means a
    // call either sees it or is woken by the drain.
    if (closed_.load()) return Fail(kClosed);
    // The slot is registered before the request is sent, because the reading thread may see the
    // answer before Send returns and would drop it as stray.
    pending_[req.ID] = call->slot_;
    if (receiver) streaming_[req.ID] = std::move(receiver);
  }
  call->conn_ = this;
  call->id_ = req.ID;
  call->wait_ctx_ = ctx;
  if (timeout.count() > 0) {
    auto [c, cancel] = WithTimeout(ctx, timeout);
    call->wait_ctx_ = c;
    call->cancel_timer_ = cancel;
  }
  if (auto st = Send(req); !st) {
    // No CANCEL follows a request that failed to go out. finish also marks the call, so its
    // destructor does nothing more.
    finish(*call, false);
    return Fail(st.error());
  }
  return call;
}

Result<Envelope> Conn::Await(PendingCall& call) {
  // A finished call has given its answer away already, so there is nothing left to wait for.
  if (call.finished_) return Fail(kCanceled);
  Slot& slot = *call.slot_;
  std::optional<Envelope> answer;
  bool got = false;
  {
    MutexLock lk(slot.mu);
    // Three outcomes follow: filled with an envelope is an answer, filled without one means the
    // connection failed (kClosed), and not filled means that wait_ctx_ ended first.
    got = WaitUntil(call.wait_ctx_, slot.cv, lk, [&] {
      slot.mu.AssertHeld();
      return slot.filled;
    });
    if (got) answer = std::move(slot.env);
  }
  if (!got) {
    auto why = call.wait_ctx_.Err();
    finish(call, true);
    return Fail(why ? *why : kCanceled);
  }
  finish(call, false);
  if (!answer) return Fail(kClosed);
  // An ERROR without a payload passes this test and is returned as an ordinary envelope.
  if (answer->Kind == kKindError && answer->Error) {
    return Failf("{}: {}", answer->Error->Code, answer->Error->Message);
  }
  return std::move(*answer);
}

void Conn::finish(PendingCall& call, bool cancel) {
  call.finished_ = true;
  if (cancel) (void)Send(NewCancel(call.id_));
  if (call.cancel_timer_) call.cancel_timer_();
  MutexLock g(mu_);
  // From here on a late answer finds no entry and deliver drops it.
  pending_.erase(call.id_);
  streaming_.erase(call.id_);
}

void Conn::deliver(Envelope&& env) {
  const std::string& kind = env.Kind;
  if (kind == kKindResponse || kind == kKindError) {
    std::shared_ptr<Slot> slot;
    {
      MutexLock g(mu_);
      auto it = pending_.find(env.ID);
      if (it == pending_.end()) return;  // stray or late answer
      // The shared pointer keeps the slot alive even if the caller gives up and finish erases the
      // entry meanwhile.
      slot = it->second;
    }
    // The hook sees the answer before the caller can take it (and before the
    // next frame is read); a duplicate answer is not shown.
    {
      MutexLock g(slot->mu);
      if (slot->filled) return;  // duplicate answer
    }
    // Run without slot->mu or mu_ held, so the hook may call SetCapsGranted, which takes mu_. The
    // slot can be filled by failPending during that time, hence the second test below.
    if (slot->on_answer) slot->on_answer(env);
    {
      MutexLock g(slot->mu);
      if (slot->filled) return;  // (the call was given up meanwhile)
      slot->filled = true;
      slot->env = std::move(env);
    }
    slot->cv.notify_all();
    return;
  }
  if (kind != kKindAck && kind != kKindEvent && kind != kKindCancel && kind != kKindRequest) {
    return;
  }
  if (kind == kKindEvent && !env.ReplyTo.empty()) {
    StreamReceiver rcv;
    {
      MutexLock g(mu_);
      auto it = streaming_.find(env.ReplyTo);
      // Copied so that the receiver runs without mu_ and may send on this connection. An EVENT
      // with no receiver registered falls through to the incoming handler.
      if (it != streaming_.end()) rcv = it->second;
    }
    if (rcv) {
      rcv(env);
      return;
    }
  }
  if (on_incoming_) on_incoming_(*this, std::move(env));
}

void Conn::ReadLoop(const Context&) {
  if (loop_) {
    Status end = loop_->Run([this](Envelope&& env, std::string_view body) {
      // The observer comes first because deliver moves the envelope away.
      observe(EnvelopeDirection::kIn, env, body);
      deliver(std::move(env));
    });
    if (!end && !end.error().Is(kEOF)) log_.Debug("conn.read_error", {{"err", end.error().message()}});
    failPending();
    return;
  }
  for (;;) {
    // (The body, not only the envelope: the observer is shown the bytes.)
    auto body = reader_.ReadBody();
    Envelope env;
    Status read = body ? DecodeEnvelope(*body, env) : Fail(body.error());
    if (!read) {
      if (!read.error().Is(kEOF)) log_.Debug("conn.read_error", {{"err", read.error().message()}});
      failPending();
      return;
    }
    // body points into the reader's buffer and is valid only until the next ReadBody, so it is
    // shown before the loop goes round.
    observe(EnvelopeDirection::kIn, env, *body);
    deliver(std::move(env));
  }
}

void Conn::failPending() {
  {
    MutexLock g(close_mu_);
    // Both the end of ReadLoop and Close come here; whoever sets the flag first does the draining.
    if (closed_.load()) return;
    closed_.store(true);
  }
  std::map<std::string, std::shared_ptr<Slot>> drained;
  {
    MutexLock g(mu_);
    // Taking the whole map out lets the slots be locked and notified without holding mu_.
    drained.swap(pending_);
    streaming_.clear();
  }
  for (auto& [id, slot] : drained) {
    {
      MutexLock g(slot->mu);
      if (slot->filled) continue;
      slot->filled = true;
      // Filled but empty is what Await reports as kClosed.
      slot->env.reset();
    }
    slot->cv.notify_all();
  }
}

Status Conn::Close() {
  // Waiting calls fail now and do not wait for the queued output to be written.
  failPending();
  if (loop_) {
    // Frames queued before Close (an answer, a CANCEL) still go out.
    loop_->CloseAfterOutput([rw = rw_, closed = stream_closed_.second] {
      (void)rw->Close();
      closed();
    });
    return Ok();
  }
  Status st = rw_->Close();
  stream_closed_.second();
  return st;
}

bool Conn::WaitClosed(std::chrono::milliseconds limit) {
  // SleepFor yields false when the context ends before the limit is up, hence the negation.
  return !SleepFor(stream_closed_.first, limit);
}

}  // namespace dovrin::pluginbus
