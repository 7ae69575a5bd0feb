#include "pluginbus/framing.h"

#include <cstring>

#include "support/memory.h"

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

Result<std::string_view> FrameReader::ReadBody() {
  char hdr[4];
  if (auto st = ReadFull(hdr, 4, true); !st) return Fail(st.error());
  uint32_t n = FrameLength(hdr);
  if (n == 0 || n > kMaxFrameBytes) return Failf("invalid frame length {}", n);
  // The body buffer is kept between frames; one far above the usual size is
  // let go (here, or once decoded) so that a single huge frame does not pin
  // its memory.
  if (body_.size() > kKeptBodyBytes) std::vector<char>().swap(body_);
  if (body_.size() < n) body_.resize(n);
  if (auto st = ReadFull(body_.data(), n, false); !st) return Fail(st.error());
  return std::string_view(body_.data(), n);
}

Status DecodeEnvelope(std::string_view body, Envelope& env) {
  // The params and the result stay the text they came as: their handler
  // decodes them once, and a value in them it does not read (a member a
  // later host adds) costs it nothing and never fails the frame.
  if (auto st = json::DecodeText(body, env, json::GenericAs::kText); !st) {
    return Fail(Wrap(st.error(), "decode envelope"));
  }
  return Ok();
}

Result<Envelope> FrameReader::ReadEnvelope() {
  auto body = ReadBody();
  if (!body) return Fail(body.error());
  Envelope env;
  Status decoded = DecodeEnvelope(*body, env);
  if (body_.size() > kKeptBodyBytes) std::vector<char>().swap(body_);
  if (!decoded) return Fail(decoded.error());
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

Result<std::string> EncodeFrame(const Envelope& env) {
  std::string frame;
  // Payloads already encoded give the size; a large one is then written into
  // one buffer rather than a series of doubling ones.
  ReserveRoom(frame, FrameSizeHint(env));
  frame.append(4, '\0');
  json::Writer w(frame);
  json::WriteValue(w, env);
  if (auto st = PutLength(frame); !st) return Fail(st.error());
  return frame;
}

namespace {

// A response's envelope as the record writer writes it, cut around its id
// and its result: every answer's is the same but for those two, so it is
// written once and they are put in between. Made from the writer's own
// output, it follows the writer's member order whatever that is.
struct ResponseText {
  std::string before_id;      // up to and with "id":
  std::string before_result;  // after the id, up to and with "result":
  std::string after_result;   // the rest
};

ResponseText CutResponse(const std::string& id) {
  json::Any mark;
  mark.encoded = "0";
  const std::string text = json::Encode(NewResponse(id, std::move(mark)));
  const std::string result_key = R"("result":)";
  const size_t result_at = text.find(result_key) + result_key.size();  // (keys are unique)
  ResponseText t;
  if (id.empty()) {
    t.before_result = text.substr(0, result_at);
  } else {
    const std::string id_member = R"("id":"x")";
    const size_t id_at = text.find(id_member) + id_member.size() - 3;  // where the id's value goes
    t.before_id = text.substr(0, id_at);
    t.before_result = text.substr(id_at + 3, result_at - id_at - 3);
  }
  t.after_result = text.substr(result_at + 1);  // past the mark
  return t;
}

}  // namespace

Result<std::string> EncodeResponseFrame(const std::string& id, std::string_view result_json) {
  static const ResponseText with_id = CutResponse("x");
  static const ResponseText without_id = CutResponse("");
  const ResponseText& t = id.empty() ? without_id : with_id;
  std::string frame;
  // One buffer (a large result is not copied through a series of doubling
  // ones); 16 more for the id's quotes and a few escapes.
  ReserveRoom(frame, 4 + t.before_id.size() + id.size() + 16 + t.before_result.size() +
                         result_json.size() + t.after_result.size());
  frame.append(4, '\0');
  if (!id.empty()) {
    frame += t.before_id;
    json::Writer w(frame);
    w.String(id);
  }
  frame += t.before_result;
  frame += result_json;
  frame += t.after_result;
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
