// Frames on the bus: a 4-byte big-endian length, then that many bytes of one
// JSON Envelope. Lengths 1..16777216 are valid.
//
//   FrameReader r(stream);  auto env = r.ReadEnvelope();
//   FrameWriter w(stream);  Status st = w.WriteEnvelope(env);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pluginbus/envelope.h"
#include "pluginbus/stream.h"
#include "support/mutex.h"

namespace dovrin::pluginbus {

inline constexpr uint32_t kMaxFrameBytes = 16777216;
// A frame body above this size is not kept for the next frame once read.
inline constexpr size_t kKeptBodyBytes = 4 << 20;

// "unexpected EOF": the stream ended inside a frame.
extern const Error& kUnexpectedEOF;  // lives until the process ends

// Decodes one frame body into env (whose strings' room it reuses): "decode
// envelope: %w" when it is not an envelope.
Status DecodeEnvelope(std::string_view body, Envelope& env);

// The body length a frame's 4-byte header gives.
inline uint32_t FrameLength(const char* header) {
  auto b = reinterpret_cast<const unsigned char*>(header);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// One whole frame of env: its length prefix and its encoding, written into
// one buffer. "frame too large: %d (max %d)".
Result<std::string> EncodeFrame(const Envelope& env);
// About the size of env's frame, from the payloads already encoded.
size_t FrameSizeHint(const Envelope& env);
// The frame of a RESPONSE to request id whose result is already encoded:
// byte for byte EncodeFrame(NewResponse(id, result)), with result_json
// copied once, straight into the frame, rather than into an envelope first.
Result<std::string> EncodeResponseFrame(const std::string& id, std::string_view result_json);

// Reads envelopes through a 64 KiB buffer. Used by one thread only. Any error
// is final for the stream: the owner stops reading. *stream must outlive it.
class FrameReader {
 public:
  explicit FrameReader(Stream* stream);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next envelope; kEOF when the stream ends before a frame starts;
  // "invalid frame length %d"; "decode envelope: %w"; or the stream's error.
  Result<Envelope> ReadEnvelope();
  // The next frame's body as it came, not decoded; the same errors but the
  // decoder's. It stays valid until the next read.
  Result<std::string_view> ReadBody();

 private:
  Status ReadFull(char* dst, size_t n, bool at_frame_start);
  Stream* const stream_;
  std::vector<char> buf_;
  std::vector<char> body_;  // the frame being decoded; reused
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Writes whole frames; safe for any number of threads at once: the length,
// body and flush of one frame happen under one lock. *stream must outlive it.
class FrameWriter {
 public:
  explicit FrameWriter(Stream* stream) : stream_(stream) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // "frame too large: %d (max %d)" leaves the stream untouched.
  Status WriteEnvelope(const Envelope& env);
  // Writes an already encoded body as one frame (same checks).
  Status WriteBody(std::string_view body);
  // Writes a whole frame made by EncodeFrame or EncodeResponseFrame.
  Status WriteFrame(std::string_view frame);

 private:
  Mutex mu_;
  Stream* const stream_ DOVRIN_PT_GUARDED_BY(mu_);
};

}  // namespace dovrin::pluginbus
