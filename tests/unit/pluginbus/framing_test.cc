#include <gtest/gtest.h>

#include <thread>

#include "kit/bus_peer.h"
#include "pluginbus/envelope.h"
#include "pluginbus/framing.h"

namespace dovrin::pluginbus {
namespace {

using testkit::LengthPrefix;
using testkit::SocketPair;

// A stream over an in-memory string, for reading prepared bytes.
class StringStream : public Stream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  // Hands out at most what is left: a request for 10 bytes with 3 remaining gets 3, and the call
  // after it reports kEOF. A truncated frame thus reaches the reader as a short read followed by
  // an end.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) return Fail(kEOF);
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Appends, so a frame written in several pieces still compares as one run of bytes.
  Status Write(std::string_view d) override {
    written_ += d;
    return Ok();
  }
  Status Close() override { return Ok(); }
  std::string written_;
  size_t pos_ = 0;

 private:
  std::string data_;
};

// A valid envelope body padded with blanks to exactly n bytes.
std::string BodyOfSize(size_t n) {
  std::string body = R"({"jsonrpc":"2.0","kind":"EVENT","method":"x"})";
  // The JSON is 45 bytes long and resize would cut it for a smaller n, so n must be at least that.
  // Trailing blanks are legal JSON whitespace and leave the envelope's meaning alone.
  body.resize(n, ' ');
  return body;
}

// A response whose result comes already encoded is, byte for byte, the frame
// the record writer makes of the same response, whatever its id and result.
TEST(Framing, AResponseFrameWithAnEncodedResultIsTheWritersFrame) {
  const std::string results[] = {"{}", R"({"config":{"a":"b","n":[1,2]}})", R"("text")", "[]",
                                 "null", R"({"config":{"big":")" + std::string(100000, 'x') + R"("}})"};
  // Ids the writer copies, escapes (quotes, <>&, controls), passes through
  // (non-ASCII), or leaves out (an empty one), and a long one.
  const std::string ids[] = {"req-1", "q\"<\\\n\xc3\xa9", "a<b>&c\x01", "\xe6\x97\xa5\xf0\x9f\x98\x80",
                             "", std::string(5000, 'i')};
  for (const std::string& id : ids) {
    for (const std::string& result : results) {
      SCOPED_TRACE(id.substr(0, 20) + " " + result.substr(0, 40));
      auto frame = EncodeResponseFrame(id, result);
      ASSERT_TRUE(frame) << frame.error().message();
      json::Any encoded;
      encoded.encoded = result;
      auto written = EncodeFrame(NewResponse(id, std::move(encoded)));
      ASSERT_TRUE(written);
      EXPECT_EQ(*frame, *written);
      StringStream s(*frame);
      FrameReader r(&s);
      auto env = r.ReadEnvelope();
      ASSERT_TRUE(env) << env.error().message();
      EXPECT_EQ(env->ID, id);
    }
  }
  // And what that is, spelled out.
  auto frame = EncodeResponseFrame("g<1>", R"({"config":{}})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(4),
            R"({"jsonrpc":"2.0","id":"g\u003c1\u003e","kind":"RESPONSE","result":{"config":{}},)"
            R"("flags":{},"meta":{}})");
  auto too_big = EncodeResponseFrame("r", std::string(kMaxFrameBytes, ' '));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().message().starts_with("frame too large")) << too_big.error().message();
}

TEST(Framing, LengthLimits) {
  struct Case {
    uint32_t length;
    bool ok;
  } cases[] = {{0, false}, {kMaxFrameBytes, true}, {kMaxFrameBytes + 1, false}};
  for (const auto& c : cases) {
    std::string data = LengthPrefix(c.length);
    // A refused length gets no body, because the reader has to decide from the prefix alone.
    if (c.ok) data += BodyOfSize(c.length);
    StringStream s(data);
    FrameReader r(&s);
    auto env = r.ReadEnvelope();
    if (c.ok) {
      ASSERT_TRUE(env) << env.error().message();
      EXPECT_EQ(env->Method, "x");
    } else {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().message(), "invalid frame length " + std::to_string(c.length));
      EXPECT_EQ(s.pos_, 4u);  // nothing beyond the prefix was read
    }
  }
}

TEST(Framing, EndOfStreamBadBodyAndShortReads) {
  {
    StringStream s("");
    FrameReader r(&s);
    auto env = r.ReadEnvelope();
    ASSERT_FALSE(env);
    EXPECT_TRUE(env.error().Is(kEOF));
  }
  {
    StringStream s(LengthPrefix(10) + "abc");
    FrameReader r(&s);
    auto env = r.ReadEnvelope();
    ASSERT_FALSE(env);
    EXPECT_FALSE(env.error().Is(kEOF));  // an end inside a frame is not orderly
  }
  {
    std::string good = R"({"jsonrpc":"2.0","kind":"ACK"})";
    // The first body has the promised 5 bytes but is not JSON, so the error comes from decoding
    // and not from the framing.
    StringStream s(LengthPrefix(5) + "nope!" + LengthPrefix(good.size()) + good);
    FrameReader r(&s);
    auto env = r.ReadEnvelope();
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message().rfind("decode envelope: ", 0), 0u) << env.error().message();
  }
}

// Frames of every size in a row, each read whole: the body buffer is kept
// between frames (and let go after a very large one).
TEST(Framing, SuccessiveFramesOfDifferentSizes) {
  const size_t sizes[] = {5u << 20, 60, 1u << 20, 200, 70000, 60};
  std::string data;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string body = R"({"jsonrpc":"2.0","id":")" + std::to_string(i) +
                       R"(","kind":"RESPONSE","result":{"n":1,"list":[2,{"m":-3}]}})";
    body.resize(std::max(sizes[i], body.size()), ' ');
    data += LengthPrefix(static_cast<uint32_t>(body.size())) + body;
  }
  StringStream s(data);
  FrameReader r(&s);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    auto env = r.ReadEnvelope();
    ASSERT_TRUE(env) << i << ": " << env.error().message();
    EXPECT_EQ(env->ID, std::to_string(i));
    // A received value reads generically: every number a double.
    const json::Value value = env->Result.ToValue();
    const auto& result = value.as_object();
    EXPECT_TRUE(result.at("n").is_double());
    EXPECT_EQ(result.at("list").as_array()[1].as_object().at("m").as_double(), -3.0);
    // It is kept as the text it came as, for its reader to decode once, and
    // written, should it be, as any value read is.
    EXPECT_EQ(env->Result.encoded, R"({"n":1,"list":[2,{"m":-3}]})");
    EXPECT_EQ(json::Encode(env->Result), R"({"list":[2,{"m":-3}],"n":1})");
  }
  EXPECT_TRUE(r.ReadEnvelope().error().Is(kEOF));
}

TEST(Framing, WriterShapesAndTooLargeLeavesStreamUntouched) {
  StringStream s("");
  FrameWriter w(&s);
  Envelope e;
  e.JSONRPC = "2.0";
  e.Kind = kKindEvent;
  ASSERT_TRUE(w.WriteEnvelope(e));
  std::string body = R"({"jsonrpc":"2.0","kind":"EVENT","flags":{},"meta":{}})";
  // Unset fields such as id and method are left out, but flags and meta are written even when
  // empty.
  EXPECT_EQ(s.written_, LengthPrefix(body.size()) + body);

  s.written_.clear();
  ASSERT_TRUE(w.WriteEnvelope(NewErrorAnswer("r1", "boom")));
  EXPECT_EQ(s.written_.substr(4),
            R"({"jsonrpc":"2.0","id":"r1","kind":"ERROR","error":{"code":"INTERNAL","message":"boom","retryable":false},"flags":{},"meta":{}})");

  // An envelope whose encoding is exactly one byte over the limit.
  Envelope big = NewResponse("r", json::Value("x"));
  size_t base = json::Encode(big).size() - 1;  // without the one 'x'
  // With base bytes for the envelope around an empty string, kMaxFrameBytes + 1 - base fills bring
  // the total to kMaxFrameBytes + 1. An 'x' needs no escaping, so each one adds a single byte.
  big.Result = json::Value(std::string(kMaxFrameBytes + 1 - base, 'x'));
  ASSERT_EQ(json::Encode(big).size(), kMaxFrameBytes + 1);
  s.written_.clear();
  auto st = w.WriteEnvelope(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "frame too large: 16777217 (max 16777216)");
  EXPECT_TRUE(s.written_.empty());
}

TEST(Framing, RequestsAndCancelsHaveTheirShapes) {
  Envelope a = NewRequest("s", json::Object{});
  Envelope b = NewRequest("s", json::Object{});
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(json::Encode(NewCancel("abc")),
            R"({"jsonrpc":"2.0","id":"abc","reply_to":"abc","kind":"CANCEL","flags":{},"meta":{}})");
}

TEST(Framing, ConcurrentWritersProduceWholeFrames) {
  SocketPair sp;
  FrameWriter w(sp.plugin.get());
  constexpr int kPerWriter = 20;
  auto writer = [&](char fill) {
    for (int i = 0; i < kPerWriter; ++i) {
      // The id repeats the fill letter, which lets the reader tell from the frame itself what its
      // 300000 characters must be. Bytes of the other writer inside the payload would break that
      // match.
      Envelope e = NewResponse(std::string(1, fill), json::Value(std::string(300000, fill)));
      ASSERT_TRUE(w.WriteEnvelope(e));
    }
  };
  // The reader starts before the writers because a socket buffers only a limited amount: with
  // nobody reading, a blocking write could stall and the joins below would not return.
  std::thread reader_thread([&] {
    FrameReader r(sp.peer.get());
    int seen = 0;
    while (seen < 2 * kPerWriter) {
      auto env = r.ReadEnvelope();
      ASSERT_TRUE(env) << env.error().message();
      std::string v(env->Result.ToValue().get_string().c_str());
      ASSERT_EQ(v, std::string(300000, env->ID[0]));
      ++seen;
    }
  });
  std::thread t1(writer, 'a'), t2(writer, 'b');
  t1.join();
  t2.join();
  reader_thread.join();
}

}  // namespace
}  // namespace dovrin::pluginbus
