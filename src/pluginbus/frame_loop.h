// FrameLoop: the bus stream served by one event loop.
//
// The loop reads the input descriptor when it has bytes, cuts frames out of
// what arrived and hands each decoded envelope to the owner; output frames
// are queued from any thread and written by the loop when the output
// descriptor takes bytes, several queued frames in one write. No thread ever
// blocks in a read or a write of the bus while the loop runs, and frames
// never interleave.
//
//   auto loop = FrameLoop::Open(0, 1, log);      // null: serve it blocking
//   Status end = loop->Run([](Envelope&& e) { ... });  // on the reading thread
//   loop->Send(*EncodeFrame(env));                // from any thread
//
// Run is called once, by the thread that is to be the loop; it returns when
// the input ends (kEOF), fails, or carries a bad frame, after the output
// queued by then was written (or could not be within kLinger). From then on
// Send writes in place, as a blocking write would, so an answer finished
// after the input ended still reaches a host that reads.
//
// Output has a budget: past kBusOutputBudget queued bytes, Send from a thread
// other than the loop's waits until the host reads; when the host makes no
// progress for kBusStall, that Send fails and the frame is not queued. The
// loop's own Sends (answers it gives in place) never wait.
//
// Thread-safe: Send from any thread, Run on one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pluginbus/envelope.h"
#include "support/error.h"
#include "support/log.h"

namespace dovrin::pluginbus {

inline constexpr size_t kBusOutputBudget = 64 * 1024 * 1024;
inline constexpr std::chrono::seconds kBusStall{30};
// How long output queued when the input ends may take to leave.
inline constexpr std::chrono::seconds kLinger{5};

class FrameLoop {
 public:
  // May take the envelope (move from it); body is the frame's body as it
  // came, valid during the call.
  using OnEnvelope = std::function<void(Envelope&&, std::string_view body)>;

  // A loop over read_fd and write_fd (which may be the same descriptor). The
  // descriptors stay the caller's: they are not closed, and their blocking
  // mode is restored when Run returns. Null when they cannot be watched for
  // readiness (the caller then reads and writes them blocking).
  static std::unique_ptr<FrameLoop> Open(int read_fd, int write_fd, Logger log);
  ~FrameLoop();
  FrameLoop(const FrameLoop&) = delete;
  FrameLoop& operator=(const FrameLoop&) = delete;

  // Runs the loop on the calling thread; on_envelope runs there for every
  // frame and must return quickly. The input's end: kEOF when it ended
  // between frames, otherwise what ended it ("unexpected EOF", "invalid frame
  // length %d", "decode envelope: %w", or the system's error).
  Status Run(const OnEnvelope& on_envelope);

  // Queues one whole frame (length prefix and body, see EncodeFrame). Fails
  // with kClosed once the output failed or queued frames were given up.
  Status Send(std::string frame);

  // Runs close once the frames queued by now have been written, or after
  // kLinger, or at once when nothing is queued or Run has returned; on the
  // loop's thread or the caller's. Frames queued before Run starts count
  // too (a loop that never runs closes when it is destroyed). For closing
  // the stream without losing its last frames.
  void CloseAfterOutput(std::function<void()> close);

 private:
  struct State;
  explicit FrameLoop(std::unique_ptr<State> s);
  const std::unique_ptr<State> s_;
};

}  // namespace dovrin::pluginbus
