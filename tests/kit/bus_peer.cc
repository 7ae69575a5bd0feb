/*
 * Plays the far end of the plugin's bus in a test: it writes framed envelopes to the plugin and
 * collects what the plugin writes back. A reader thread, started by the constructors, checks and
 * stores each frame, wakes the waiting test and then passes requests to the optional handler.
 * Writing is guarded by write_mu_ and the collected frames by mu_, so a handler can answer while
 * the test waits. Destruction closes the sending side, releases a paused reader and joins it,
 * which returns only once the reader has met the end of input or a bad frame.
 */
#include "kit/bus_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "kit/envelope_check.h"

namespace dovrin::testkit {

// Each end reads and writes through one descriptor. Close-on-exec keeps both out of programs
// started meanwhile, where a leftover copy would hold back the end of file.
SocketPair::SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  plugin = std::make_shared<pluginbus::FdStream>(fds[0], fds[0], true);
  peer = std::make_shared<pluginbus::FdStream>(fds[1], fds[1], true);
}

// Most significant byte first: 258 becomes the bytes 0, 0, 1, 2.
std::string LengthPrefix(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

BusPeer::BusPeer(RequestHandler on_request) : BusPeer(SocketPair(), std::move(on_request)) {}

BusPeer::BusPeer(SocketPair sp, RequestHandler on_request)
    : on_request_(std::move(on_request)),
      plugin_end_(std::move(sp.plugin)),
      in_(sp.peer),
      out_(sp.peer),
      writer_(out_.get()) {
  // Started in the body, after all members are initialized, because the thread uses them at once.
  reader_ = std::thread([this] { readLoop(); });
}

// For a plugin on two pipes. The write descriptor is also kept in pipe_write_fd_, which tells
// Close() to close it directly.
BusPeer::BusPeer(int read_fd, int write_fd, RequestHandler on_request)
    : on_request_(std::move(on_request)),
      in_(std::make_shared<pluginbus::FdStream>(read_fd, -1, true)),
      out_(std::make_shared<pluginbus::FdStream>(-1, write_fd, false)),
      pipe_write_fd_(write_fd),
      writer_(out_.get()) {
  reader_ = std::thread([this] { readLoop(); });
}

BusPeer::~BusPeer() {
  Close();
  ResumeReading();  // the reader must see the end of the plugin's output
  if (reader_.joinable()) reader_.join();
}

// The lock keeps frames whole when the test and the handler send at the same time. False after
// Close().
bool BusPeer::Send(const Envelope& e) {
  std::lock_guard g(write_mu_);
  return !closed_ && writer_.WriteEnvelope(e);
}

// Frames the body as given, without encoding an envelope, so a test can send one that is
// malformed.
bool BusPeer::SendBody(std::string_view body) {
  std::lock_guard g(write_mu_);
  return !closed_ && writer_.WriteBody(body);
}

// Adds no framing either; together with LengthPrefix() it can produce a broken or cut frame.
bool BusPeer::SendRaw(std::string_view bytes) {
  std::lock_guard g(write_mu_);
  return !closed_ && out_->Write(bytes);
}

bool BusPeer::Respond(const Envelope& request, json::Any result) {
  return Send(pluginbus::NewResponse(request.ID, std::move(result)));
}

bool BusPeer::RespondError(const Envelope& request, std::string code, std::string message) {
  Envelope e = pluginbus::NewErrorAnswer(request.ID, std::move(message));
  e.Error->Code = std::move(code);
  return Send(e);
}

bool BusPeer::Deliver(const std::string& subscription_id, json::Value event) {
  Envelope e;
  e.JSONRPC = "2.0";
  e.Kind = pluginbus::kKindEvent;
  e.Method = "event.deliver";
  e.Params = json::Object{{"subscription_id", subscription_id}, {"event", std::move(event)}};
  return Send(e);
}

// The id is returned even when sending failed; pass it to WaitAnswer() or AnswerBody() to get the
// reply.
std::string BusPeer::Request(const std::string& method, json::Any params) {
  Envelope e = pluginbus::NewRequest(method, std::move(params));
  Send(e);
  return e.ID;
}

// Later calls do nothing, so a test may close early and leave the destructor to call it again.
// With pipes only the sending side ends, and the plugin's remaining output can still be read.
void BusPeer::Close() {
  std::lock_guard g(write_mu_);
  if (closed_) return;
  closed_ = true;
  if (pipe_write_fd_ >= 0) {
    ::close(pipe_write_fd_);
    pipe_write_fd_ = -1;
  } else {
    (void)out_->Close();
  }
}

Envelope BusPeer::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The end of output also ends the wait, but frames not yet taken are still handed out. With
  // three received and two taken, the third is returned and the call after it fails without
  // waiting.
  if (!cv_.wait_for(lk, timeout, [&] { return taken_ < received_.size() || eof_; }) ||
      taken_ == received_.size()) {
    ADD_FAILURE() << "the plugin wrote nothing";
    return Envelope{};
  }
  return received_[taken_++];
}

std::optional<Envelope> BusPeer::WaitAnswer(const std::string& id,
                                            std::chrono::milliseconds timeout) const {
  std::optional<Envelope> answer;
  // Searches from the first frame, so an answer that came earlier, or that Next() already took, is
  // found too. On a timeout the result stays empty.
  WaitUntil(
      [&](const std::vector<Envelope>& all) {
        for (const auto& e : all) {
          if (e.ID == id &&
              (e.Kind == pluginbus::kKindResponse || e.Kind == pluginbus::kKindError)) {
            answer = e;
            return true;
          }
        }
        return false;
      },
      timeout);
  return answer;
}

std::vector<Envelope> BusPeer::Received() const {
  std::lock_guard g(mu_);
  return received_;
}

std::vector<std::string> BusPeer::ReceivedBodies() const {
  std::lock_guard g(mu_);
  return bodies_;
}

std::optional<std::string> BusPeer::AnswerBody(const std::string& id,
                                               std::chrono::milliseconds timeout) const {
  std::optional<std::string> body;
  WaitUntil(
      [&](const std::vector<Envelope>& all) {
        for (size_t i = 0; i < all.size(); ++i) {
          const Envelope& e = all[i];
          if (e.ID == id && e.ReplyTo.empty() &&
              (e.Kind == pluginbus::kKindResponse || e.Kind == pluginbus::kKindError)) {
            // received_ and bodies_ grow together under mu_, so one index serves both. WaitUntil()
            // holds that lock here.
            body = bodies_[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return body;
}

bool BusPeer::WaitUntil(const std::function<bool(const std::vector<Envelope>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, so it should look at its argument and not call a method that locks
  // mu_. The end of output does not cut the wait short.
  return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
}

bool BusPeer::WaitEOF(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // True only if Next() has taken every frame, so output nobody asked for makes it false.
  return cv_.wait_for(lk, timeout, [&] { return eof_; }) && taken_ == received_.size();
}

// Takes effect before the next frame; a read already under way still finishes and its frame is
// stored.
void BusPeer::PauseReading() {
  std::lock_guard g(mu_);
  paused_ = true;
}

void BusPeer::ResumeReading() {
  {
    std::lock_guard g(mu_);
    paused_ = false;
  }
  cv_.notify_all();
}

void BusPeer::readLoop() {
  pluginbus::FrameReader reader(in_.get());
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !paused_; });
    }
    auto body = reader.ReadBody();
    // Starts as an empty envelope to decode into, or carries the read error on to the common exit
    // below.
    Result<Envelope> e = body ? Result<Envelope>(Envelope{}) : Result<Envelope>(Fail(body.error()));
    if (body) {
      // Every frame the plugin writes is checked byte for byte against the
      // envelope's layout, in every test that reads the bus.
      if (auto why = EnvelopeLayoutViolation(*body)) ADD_FAILURE() << *why;
      // (Payloads as their generic encoding, keys sorted: tests compare them so.)
      if (auto st = json::DecodeText(*body, *e, json::GenericAs::kEncoded); !st) {
        ADD_FAILURE() << "the plugin wrote an envelope that does not decode: " << st.error().message();
        e = Fail(st.error());
      }
    }
    // A frame that does not decode ends the loop just as the end of input does, and waiters see
    // eof_ in both cases.
    if (!e) {
      {
        std::lock_guard g(mu_);
        eof_ = true;
      }
      cv_.notify_all();
      return;
    }
    {
      std::lock_guard g(mu_);
      received_.push_back(*e);
      bodies_.emplace_back(*body);
    }
    cv_.notify_all();
    // Called without mu_, so the handler may send and look at what was received. It runs on the
    // reader thread, so no further frame is read until it returns, and it must not wait for one.
    if (on_request_ && e->Kind == pluginbus::kKindRequest) on_request_(*this, *e);
  }
}

}  // namespace dovrin::testkit
