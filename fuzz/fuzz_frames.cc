// The plugin bus as the host writes it to the plugin's standard input:
// length-prefixed frames, each one JSON envelope. Every envelope the reader
// accepts must be written back as one frame that reads as the same envelope.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "pluginbus/framing.h"

namespace {

using namespace dovrin;

// A stream over fixed bytes, handed out in uneven pieces as a pipe may; what
// is written to it is kept.
class BytesStream : public pluginbus::Stream {
 public:
  explicit BytesStream(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    static constexpr size_t kPieces[] = {4096, 1, 3, 65536, 17, 2, 700};
    if (data_.empty()) return Fail(kEOF);
    n = std::min({n, data_.size(), kPieces[next_++ % std::size(kPieces)]});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  Status Write(std::string_view data) override {
    written_.append(data);
    return Ok();
  }
  Status Close() override { return Ok(); }
  const std::string& written() const { return written_; }

 private:
  std::string_view data_;
  size_t next_ = 0;
  std::string written_;
};

// A payload kept as the text it came as that holds a number no double can
// hold: it has no generic form, and is written on as it stands.
bool HoldsUnrepresentable(const json::Any& a) {
  if (!a.received || a.encoded.empty()) return false;
  bool marked = false;
  auto v = json::Parse(a.encoded, json::OutOfRange::kMark, &marked);
  return v && marked;
}

void CheckEnvelope(const pluginbus::Envelope& env) {
  // Such a payload is read back by the bus itself (below), not as a value.
  const bool as_text = HoldsUnrepresentable(env.Params) || HoldsUnrepresentable(env.Result);
  std::string body = as_text ? json::Encode(env) : fuzz::ExpectRoundTrip("envelope", env);
  BytesStream sink("");
  pluginbus::FrameWriter writer(&sink);
  if (auto st = writer.WriteEnvelope(env); !st) {
    if (body.size() > pluginbus::kMaxFrameBytes) return;  // refused, as it must be
    fuzz::Violation("writing a decoded envelope failed", body, st.error().message());
  }
  const std::string& frame = sink.written();
  uint32_t n = body.size();
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  if (frame.size() != 4 + body.size() || frame.compare(0, 4, header, 4) != 0 ||
      frame.compare(4, std::string::npos, body) != 0) {
    fuzz::Violation("frame is not the length and the encoding", body, frame);
  }
  BytesStream source(frame);
  pluginbus::FrameReader reader(&source);
  auto back = reader.ReadEnvelope();
  if (!back) fuzz::Violation("written frame does not read back", frame, back.error().message());
  if (as_text) {
    // A payload without a generic form goes through as the text it came as;
    // the other, and the rest, are compared as values (a byte the writer
    // replaces reads back replaced).
    auto same = [&](const json::Any& sent, const json::Any& read) {
      if (HoldsUnrepresentable(sent)) {
        if (read.encoded != sent.encoded) {
          fuzz::Violation("a payload's text changed through a frame", body, json::Encode(*back));
        }
      } else {
        fuzz::ExpectSameJSON("a payload changed through a frame", json::Encode(sent),
                             json::Encode(read));
      }
    };
    same(env.Params, back->Params);
    same(env.Result, back->Result);
    pluginbus::Envelope sent = env, read = *back;
    sent.Params = sent.Result = read.Params = read.Result = json::Any();
    fuzz::ExpectSameJSON("envelope changed through a frame", json::Encode(sent),
                         json::Encode(read));
  } else {
    fuzz::ExpectSameJSON("envelope changed through a frame", body, json::Encode(*back));
  }
  if (auto end = reader.ReadEnvelope(); end || !end.error().Is(kEOF)) {
    fuzz::Violation("one written frame read as more than one", frame);
  }
}

// What reading `data` must give, worked out frame by frame without the
// reader: how many envelopes come first, and the error that ends the stream.
struct Expected {
  size_t envelopes = 0;
  std::string error;  // the whole message, or its beginning for a decode failure
};

Expected Reference(std::string_view data) {
  Expected e;
  for (;;) {
    if (data.empty()) {
      e.error = "EOF";
      return e;
    }
    if (data.size() < 4) {
      e.error = "unexpected EOF";
      return e;
    }
    auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(data[i])}; };
    uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (n == 0 || n > pluginbus::kMaxFrameBytes) {
      e.error = "invalid frame length " + std::to_string(n);
      return e;
    }
    if (data.size() - 4 < n) {
      e.error = "unexpected EOF";
      return e;
    }
    pluginbus::Envelope env;  // decoded as the bus decodes a body (its payloads kept as text)
    if (!pluginbus::DecodeEnvelope(data.substr(4, n), env)) {
      e.error = "decode envelope: ";
      return e;
    }
    ++e.envelopes;
    data.remove_prefix(4 + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  BytesStream stream(input);
  pluginbus::FrameReader reader(&stream);
  size_t envelopes = 0;
  std::string error;
  for (;;) {
    auto env = reader.ReadEnvelope();
    if (!env) {  // any error ends the stream for good
      error = env.error().message();
      break;
    }
    ++envelopes;
    CheckEnvelope(*env);
  }
  Expected want = Reference(input);
  bool same_error =
      want.error == "decode envelope: " ? error.rfind(want.error, 0) == 0 : error == want.error;
  if (envelopes != want.envelopes || !same_error) {
    fuzz::Violation("frames read differ from the frames sent",
                    std::to_string(envelopes) + " then " + error,
                    std::to_string(want.envelopes) + " then " + want.error);
  }
  return 0;
}
