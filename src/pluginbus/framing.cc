#include "pluginbus/framing.h"

#include <cstring>

namespace dovrin::pluginbus {

const Error& kUnexpectedEOF = *new Error("unexpected EOF");  // never destroyed, see error.h

namespace {
constexpr size_t kBufferSize = 65536;
}  // namespace

FrameReader::FrameReader(Stream* stream) : stream_(stream), buf_(kBufferSize) {}

Status FrameReader::ReadFull(char* dst, size_t n, bool at_frame_start) {
  size_t got = 0;
  while (got < n) {
    if (pos_ == len_) {
      // Large bodies bypass the buffer and land in place.
      if (n - got >= buf_.size()) {
        auto r = stream_->Read(dst + got, n - got);
        if (!r) {
          if (r.error().Is(kEOF) && !(at_frame_start && got == 0)) return Fail(kUnexpectedEOF);
          return Fail(r.error());
        }
        got += *r;
        continue;
      }
      auto r = stream_->Read(buf_.data(), buf_.size());
      if (!r) {
        if (r.error().Is(kEOF) && !(at_frame_start && got == 0)) return Fail(kUnexpectedEOF);
        return Fail(r.error());
      }
      pos_ = 0;
      len_ = *r;
    }
    size_t take = std::min(n - got, len_ - pos_);
    std::memcpy(dst + got, buf_.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  return Ok();
}

Result<Envelope> FrameReader::ReadEnvelope() {
  char hdr[4];
  if (auto st = ReadFull(hdr, 4, true); !st) return Fail(st.error());
  uint32_t n = FrameLength(hdr);
  if (n == 0 || n > kMaxFrameBytes) return Failf("invalid frame length {}", n);
  // The body buffer is kept between frames; one far above the usual size is
  // let go afterwards so that a single huge frame does not pin its memory.
  if (body_.size() < n) body_.resize(n);
  std::string_view body(body_.data(), n);
  Status read = ReadFull(body_.data(), n, false);
  Envelope env;
  Status decoded = read ? json::DecodeText(body, env, json::GenericAs::kEncoded) : read;
  if (body_.size() > kKeptBodyBytes) std::vector<char>().swap(body_);
  if (!read) return Fail(read.error());
  if (!decoded) return Fail(Wrap(decoded.error(), "decode envelope"));
  return env;
}

namespace {

// Fills the 4 bytes reserved at the front of frame with the body's length.
Status PutLength(std::string& frame) {
  size_t body = frame.size() - 4;
  if (body > kMaxFrameBytes) return Failf("frame too large: {} (max {})", body, kMaxFrameBytes);
  uint32_t n = static_cast<uint32_t>(body);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return Ok();
}

}  // namespace

size_t FrameSizeHint(const Envelope& env) {
  return 4 + 512 + env.Params.encoded.size() + env.Result.encoded.size();
}

Result<std::string> EncodeFrame(const Envelope& env, std::string buffer) {
  std::string frame = std::move(buffer);
  frame.clear();
  // Payloads already encoded give the size; a large one is then written into
  // one buffer rather than a series of doubling ones.
  frame.reserve(FrameSizeHint(env));
  frame.append(4, '\0');
  json::Writer w(frame);
  json::WriteValue(w, env);
  if (auto st = PutLength(frame); !st) return Fail(st.error());
  return frame;
}

namespace {

// A response's envelope (without its result) as the record writer writes
// it, cut around its id: every answer's is the same but for the id, so it is
// written once and the id put in between.
struct ResponseText {
  std::string before_id;  // up to and with "id":
  std::string after_id;   // the rest, without the closing brace
};

const ResponseText& ResponseTemplate() {
  static const ResponseText t = [] {
    const std::string text = json::Encode(NewResponse("x", json::Any()));
    const std::string key = R"("id":)";
    const std::string value = R"("x")";
    const size_t at = text.find(key + value) + key.size();  // where the id's value goes
    const size_t after = at + value.size();
    return ResponseText{text.substr(0, at), text.substr(after, text.size() - after - 1)};
  }();
  return t;
}

// An answer to a request that had no id (rare): the envelope's members up to
// its result, written as the record is.
[[gnu::noinline, gnu::cold]] void WriteResponseWithoutId(json::Writer& w) {
  json::WriteValue(w, NewResponse("", json::Any()));  // an object: it ends with '}'
  w.out().pop_back();
}

}  // namespace

Result<std::string> EncodeResponseFrame(const std::string& id, std::string_view result_json,
                                        std::string buffer) {
  std::string frame = std::move(buffer);
  frame.clear();
  frame.reserve(4 + 512 + id.size() + result_json.size());
  frame.append(4, '\0');
  json::Writer w(frame);
  if (id.empty()) {  // no id member at all
    WriteResponseWithoutId(w);
  } else {
    const ResponseText& t = ResponseTemplate();
    frame += t.before_id;
    w.String(id);
    frame += t.after_id;
  }
  frame += ",\"result\":";
  frame += result_json;
  frame += '}';
  if (auto st = PutLength(frame); !st) return Fail(st.error());
  return frame;
}

Status FrameWriter::WriteEnvelope(const Envelope& env) {
  auto frame = EncodeFrame(env);
  if (!frame) return Fail(frame.error());
  return WriteFrame(*frame);
}

Status FrameWriter::WriteFrame(std::string_view frame) {
  MutexLock g(mu_);
  return stream_->Write(frame);
}

Status FrameWriter::WriteBody(std::string_view body) {
  if (body.size() > kMaxFrameBytes) {
    return Failf("frame too large: {} (max {})", body.size(), kMaxFrameBytes);
  }
  std::string frame;
  frame.reserve(4 + body.size());
  frame.append(4, '\0');
  frame.append(body);
  (void)PutLength(frame);
  return WriteFrame(frame);
}

}  // namespace dovrin::pluginbus
