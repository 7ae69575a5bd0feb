#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/bus_peer.h"
#include "pluginbus/transport.h"
#include "support/tasks.h"

namespace dovrin::pluginbus {
namespace {

using namespace std::chrono_literals;

// A Conn over a socket pair with its read loop running; the test plays the
// host on the kit's bus peer.
struct Fixture {
  testkit::BusPeer peer;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Envelope> incoming;
  std::shared_ptr<Conn> conn;
  std::thread loop;

  Fixture() {
    conn = std::make_shared<Conn>("sdk-test", peer.PluginEnd(), [this](Conn&, Envelope&& e) {
      std::lock_guard g(mu);
      incoming.push_back(std::move(e));
      cv.notify_all();
    });
    loop = std::thread([c = conn] { c->ReadLoop(Context::Background()); });
  }
  ~Fixture() {
    conn->Close();
    peer.Close();
    loop.join();
  }
  Envelope PeerRead() { return peer.Next(); }
  void PeerSend(const std::string& body) { ASSERT_TRUE(peer.SendBody(body)); }
  std::vector<Envelope> WaitIncoming(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return incoming.size() >= n; });
    return incoming;
  }
};

TEST(Conn, TimeoutSendsCancelAndReturnsDeadlineExceeded) {
  Fixture f;
  f.conn->SetPluginID("dovrin-code");
  Result<Envelope> res = Fail(Error("unset"));
  std::thread caller([&] {
    res = f.conn->Call(Context::Background(), "system.ping", json::Object{}, 50ms);
  });
  Envelope req = f.PeerRead();
  EXPECT_EQ(req.Kind, kKindRequest);
  EXPECT_EQ(req.Method, "system.ping");
  EXPECT_EQ(req.Meta_.PluginID, "dovrin-code");
  EXPECT_TRUE(req.Meta_.Caps.empty());
  Envelope cancel = f.PeerRead();
  caller.join();
  EXPECT_EQ(cancel.Kind, kKindCancel);
  EXPECT_EQ(cancel.ID, req.ID);
  EXPECT_EQ(cancel.ReplyTo, req.ID);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kDeadlineExceeded));
  // The late answer finds nobody and is dropped; the loop carries on.
  f.PeerSend(R"({"jsonrpc":"2.0","id":")" + req.ID + R"(","kind":"RESPONSE","result":{}})");
  f.PeerSend(R"({"jsonrpc":"2.0","kind":"ACK"})");
  EXPECT_EQ(f.WaitIncoming(1).size(), 1u);
}

TEST(Conn, StartedCallsAnswerInAnyOrderAndDroppedOnesAreCancelled) {
  Fixture f;
  auto start = [&](const char* subject) {
    auto call = f.conn->Start(Context::Background(), subject, json::Object{}, 5s);
    EXPECT_TRUE(call) << call.error().message();
    return call ? std::move(*call) : nullptr;
  };
  auto a = start("a"), b = start("b"), c = start("c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(f.PeerRead().ID, a->id());
  EXPECT_EQ(f.PeerRead().ID, b->id());
  EXPECT_EQ(f.PeerRead().ID, c->id());
  auto answer = [&](const std::string& id, const std::string& result) {
    f.PeerSend(R"({"jsonrpc":"2.0","id":")" + id + R"(","kind":"RESPONSE","result":)" + result +
               "}");
  };
  answer(b->id(), R"("for b")");
  answer(a->id(), R"("for a")");
  auto got_a = f.conn->Await(*a);
  auto got_b = f.conn->Await(*b);
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(json::Encode(got_a->Result), R"("for a")");
  EXPECT_EQ(json::Encode(got_b->Result), R"("for b")");

  // Given up before its answer: the host is told.
  const std::string c_id = c->id();
  c.reset();
  Envelope cancel = f.PeerRead();
  EXPECT_EQ(cancel.Kind, kKindCancel);
  EXPECT_EQ(cancel.ID, c_id);

  // Given up after its answer came: nothing to cancel, so the next frame the
  // host sees is the next request.
  auto d = start("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(f.PeerRead().ID, d->id());
  answer(d->id(), "{}");
  // Its answer is in once a call made after it has been answered.
  auto e = start("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(f.PeerRead().ID, e->id());
  answer(e->id(), "{}");
  ASSERT_TRUE(f.conn->Await(*e));
  d.reset();
  auto g = start("g");
  ASSERT_TRUE(g);
  Envelope next = f.PeerRead();
  EXPECT_EQ(next.Kind, kKindRequest);
  EXPECT_EQ(next.ID, g->id());
}

TEST(Conn, AnswersTable) {
  struct Case {
    std::string answer_tail;  // appended after {"jsonrpc":"2.0","id":"<id>",
    bool ok;
    std::string error;
  } cases[] = {
      {R"("kind":"RESPONSE","result":{"a":1}})", true, ""},
      {R"("kind":"ERROR","error":{"code":"NOT_FOUND","message":"no such key","retryable":true}})",
       false, "NOT_FOUND: no such key"},
      {R"("kind":"ERROR"})", true, ""},
  };
  Fixture f;
  f.conn->SetCapsGranted({"plugin.storage.get", "system.log"});
  for (const auto& c : cases) {
    Result<Envelope> res = Fail(Error("unset"));
    std::thread caller([&] {
      res = f.conn->Call(Context::Background(), "plugin.storage.get", json::Object{}, 5s);
    });
    Envelope req = f.PeerRead();
    EXPECT_EQ(req.Meta_.Caps, (std::vector<std::string>{"plugin.storage.get", "system.log"}));
    f.PeerSend(R"({"jsonrpc":"2.0","id":")" + req.ID + "\"," + c.answer_tail);
    caller.join();
    EXPECT_EQ(res.has_value(), c.ok) << c.answer_tail;
    if (!c.ok) {
      EXPECT_EQ(res.error().message(), c.error);
    }
  }
}

TEST(Conn, CallerCancellationSendsCancel) {
  Fixture f;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<Envelope> res = Fail(Error("unset"));
  std::thread caller([&, c = ctx] { res = f.conn->Call(c, "x", json::Object{}, 0ms); });
  Envelope req = f.PeerRead();
  cancel();
  Envelope c = f.PeerRead();
  caller.join();
  EXPECT_EQ(c.Kind, kKindCancel);
  EXPECT_EQ(c.ReplyTo, req.ID);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kCanceled));
}

TEST(Conn, ClosingWakesEveryCallAndLaterCallsFailWithoutWriting) {
  Fixture f;
  constexpr int kCalls = 5;
  std::atomic<int> closed_errors{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      auto r = f.conn->Call(Context::Background(), "x", json::Object{}, 30s);
      if (!r && r.error().Is(kClosed)) closed_errors.fetch_add(1);
    });
  }
  for (int i = 0; i < kCalls; ++i) f.PeerRead();
  f.peer.Close();  // the host goes away
  for (auto& t : callers) t.join();
  EXPECT_EQ(closed_errors.load(), kCalls);
  auto later = f.conn->Call(Context::Background(), "x", json::Object{}, 30s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "pluginbus: connection closed");
  EXPECT_TRUE(f.conn->Close());  // twice is harmless
  EXPECT_TRUE(f.conn->Close());
}

TEST(Conn, RoutingOfUnsolicitedEnvelopes) {
  Fixture f;
  f.PeerSend(R"({"jsonrpc":"2.0","id":"nobody","kind":"RESPONSE","result":1})");
  f.PeerSend(R"({"jsonrpc":"2.0","id":"z","kind":"WHATEVER"})");
  f.PeerSend(R"({"jsonrpc":"2.0","reply_to":"unknown","kind":"EVENT","method":"event.deliver"})");
  f.PeerSend(R"({"jsonrpc":"2.0","id":"c1","reply_to":"c1","kind":"CANCEL"})");
  f.PeerSend(R"({"jsonrpc":"2.0","kind":"ACK"})");
  f.PeerSend(R"({"jsonrpc":"2.0","id":"q","kind":"REQUEST","method":"lifecycle.load"})");
  auto got = f.WaitIncoming(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Kind, kKindEvent);
  EXPECT_EQ(got[0].ReplyTo, "unknown");
  EXPECT_EQ(got[1].Kind, kKindCancel);
  EXPECT_EQ(got[2].Kind, kKindAck);
  EXPECT_EQ(got[3].Method, "lifecycle.load");
}

TEST(Conn, StreamReceiverGetsEventsWhileTheCallWaits) {
  Fixture f;
  std::vector<std::string> streamed;
  Result<Envelope> res = Fail(Error("unset"));
  std::thread caller([&] {
    res = f.conn->CallStream(Context::Background(), "llm.stream", json::Object{}, 5s,
                             [&](const Envelope& e) { streamed.push_back(e.Method); });
  });
  Envelope req = f.PeerRead();
  f.PeerSend(R"({"jsonrpc":"2.0","reply_to":")" + req.ID + R"(","kind":"EVENT","method":"a"})");
  f.PeerSend(R"({"jsonrpc":"2.0","reply_to":")" + req.ID + R"(","kind":"EVENT","method":"b"})");
  f.PeerSend(R"({"jsonrpc":"2.0","id":")" + req.ID + R"(","kind":"RESPONSE"})");
  caller.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(streamed, (std::vector<std::string>{"a", "b"}));
  // After the call, events with its id reach the incoming handler.
  f.PeerSend(R"({"jsonrpc":"2.0","reply_to":")" + req.ID + R"(","kind":"EVENT","method":"c"})");
  EXPECT_EQ(f.WaitIncoming(1).at(0).Method, "c");
}

// The loop cuts frames out of whatever the reads give: a frame a byte at a
// time, a frame larger than its read buffer in three pieces, and two frames
// in one write all arrive whole and in order.
TEST(Conn, FramesArriveWholeHoweverTheBytesAreCut) {
  Fixture f;
  auto event = [](const std::string& method) {
    return R"({"jsonrpc":"2.0","kind":"EVENT","method":")" + method + R"("})";
  };
  auto frame = [](const std::string& body) { return testkit::LengthPrefix(body.size()) + body; };
  const std::string small = frame(event("one"));
  for (char c : small) ASSERT_TRUE(f.peer.SendRaw(std::string(1, c)));
  const std::string big = frame(event(std::string(1 << 20, 'b')));
  const size_t third = big.size() / 3;
  ASSERT_TRUE(f.peer.SendRaw(big.substr(0, third)));
  ASSERT_TRUE(f.peer.SendRaw(big.substr(third, third)));
  ASSERT_TRUE(f.peer.SendRaw(big.substr(2 * third)));
  ASSERT_TRUE(f.peer.SendRaw(frame(event("three")) + frame(event("four"))));
  auto got = f.WaitIncoming(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Method, "one");
  EXPECT_EQ(got[1].Method, std::string(1 << 20, 'b'));
  EXPECT_EQ(got[2].Method, "three");
  EXPECT_EQ(got[3].Method, "four");
}

// A frame that cannot be read ends the reading, and with it every call that
// waits for an answer.
TEST(Conn, AnUnreadableFrameEndsReadingAndFailsWaitingCalls) {
  const std::string bad_frames[] = {
      testkit::LengthPrefix(0),
      testkit::LengthPrefix(kMaxFrameBytes + 1),
      testkit::LengthPrefix(5) + "{oops",
  };
  for (const std::string& bad : bad_frames) {
    Fixture f;
    Result<Envelope> res = Fail(Error("unset"));
    std::thread caller([&] { res = f.conn->Call(Context::Background(), "x", json::Object{}, 30s); });
    f.PeerRead();
    ASSERT_TRUE(f.peer.SendRaw(bad));
    caller.join();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kClosed)) << res.error().message();
  }
}

// Frames sent from many threads at once reach the host whole, each thread's
// in the order it sent them.
TEST(Conn, ConcurrentSendersFramesArriveWholeAndInOrder) {
  Fixture f;
  constexpr int kThreads = 8, kEach = 300;
  const std::string pad(3000, 'p');  // some frames fill the socket, so writes are partial
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Envelope e;
        e.Kind = kKindEvent;
        e.Method = std::to_string(t) + ":" + std::to_string(i);
        e.ReplyTo = pad;
        EXPECT_TRUE(f.conn->Send(e));
      }
    });
  }
  for (auto& s : senders) s.join();
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    Envelope e = f.PeerRead();
    ASSERT_EQ(e.ReplyTo, pad);
    const size_t colon = e.Method.find(':');
    ASSERT_NE(colon, std::string::npos) << e.Method;
    const int t = std::stoi(e.Method.substr(0, colon));
    ASSERT_EQ(std::stoi(e.Method.substr(colon + 1)), next.at(t)) << "thread " << t;
    ++next[t];
  }
}

// Frames queued when the connection is closed still reach the host before
// the stream is shut, even when they were more than the socket holds.
TEST(Conn, FramesQueuedBeforeCloseStillReachTheHost) {
  Fixture f;
  f.peer.PauseReading();
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    Envelope e;
    e.Kind = kKindEvent;
    e.Method = std::to_string(i);
    e.ReplyTo = std::string(64 << 10, 'q');
    ASSERT_TRUE(f.conn->Send(e));  // queued: the host is not reading
  }
  EXPECT_TRUE(f.conn->Close());
  f.peer.ResumeReading();
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(f.PeerRead().Method, std::to_string(i));
  EXPECT_TRUE(f.peer.WaitEOF());
}

// Closing right after sending, before the reading thread has even started
// the loop, still lets the frames out first.
TEST(Conn, FramesQueuedBeforeTheLoopStartsReachTheHostWhenClosedAtOnce) {
  testkit::BusPeer peer;
  auto conn = std::make_shared<Conn>("sdk-test", peer.PluginEnd(), [](Conn&, Envelope&&) {});
  for (int i = 0; i < 3; ++i) {
    Envelope e;
    e.Kind = kKindEvent;
    e.Method = std::to_string(i);
    ASSERT_TRUE(conn->Send(e));
  }
  EXPECT_TRUE(conn->Close());
  std::thread loop([conn] { conn->ReadLoop(Context::Background()); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer.Next().Method, std::to_string(i));
  EXPECT_TRUE(peer.WaitEOF());
  peer.Close();
  loop.join();
}

// Output waiting for a host that does not read has a bound: past the budget
// a sender waits (as a blocking write would) instead of queueing more, and
// goes on, losing nothing, once the host reads again.
TEST(Conn, PastTheOutputBudgetSendersWaitForTheHost) {
  Fixture f;
  f.peer.PauseReading();
  constexpr int kFrames = 80;  // of 1 MiB: past the 64 MiB budget
  static_assert(kFrames * (1 << 20) > kBusOutputBudget);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      Envelope e;
      e.Kind = kKindEvent;
      e.Method = std::to_string(i);
      e.ReplyTo = std::string(1 << 20, 'q');
      EXPECT_TRUE(f.conn->Send(e));
      sent.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sent.load() * (1 << 20) <= static_cast<int>(kBusOutputBudget) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);  // time for the sender to run past the budget, if it would
  EXPECT_LT(sent.load(), kFrames) << "the sender should wait past the budget";
  f.peer.ResumeReading();
  sender.join();
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(f.PeerRead().Method, std::to_string(i));
}

// Large frames one after another (whose buffers the loop reuses) each carry
// exactly their own bytes, however the sizes go up and down.
TEST(Conn, LargeFramesInARowCarryExactlyTheirOwnBytes) {
  Fixture f;
  const std::pair<size_t, char> frames[] = {
      {6 << 20, 'a'}, {3 << 20, 'b'}, {5 << 20, 'c'}, {64, 'd'}, {4 << 20, 'e'}};
  for (const auto& [size, fill] : frames) {
    Envelope e;
    e.Kind = kKindEvent;
    e.Method = "m";
    e.Params.encoded = "\"" + std::string(size, fill) + "\"";  // sizes the frame up front
    ASSERT_TRUE(f.conn->Send(e));
    Envelope got = f.PeerRead();
    EXPECT_EQ(got.Method, "m");
    EXPECT_EQ(json::Encode(got.Params), e.Params.encoded) << "frame of " << fill;
  }
  // Answers with an encoded result take the same path.
  const std::string result = "\"" + std::string(3 << 20, 'r') + "\"";
  ASSERT_TRUE(f.conn->SendResult("q1", result));
  Envelope answer = f.PeerRead();
  EXPECT_EQ(answer.ID, "q1");
  EXPECT_EQ(json::Encode(answer.Result), result);
}

// A handler that leaves an envelope where it is (answers it on the reading
// thread) leaves its strings behind, and the next frame's id, method and
// params are decoded into their room: each frame still carries exactly its
// own, whether it has them or not, large or small.
TEST(Conn, WhatTheHandlerLeavesNeverLeaksIntoTheNextFrame) {
  testkit::BusPeer peer;
  std::mutex mu;
  std::condition_variable cv;
  struct Seen {
    std::string id, method, params;  // params as written; "-" for none
  };
  std::vector<Seen> seen;
  auto conn = std::make_shared<Conn>("sdk-test", peer.PluginEnd(), [&](Conn&, Envelope&& e) {
    std::lock_guard g(mu);
    seen.push_back({e.ID, e.Method, e.Params.Absent() ? "-" : json::Encode(e.Params)});
    cv.notify_all();
  });
  std::thread loop([conn] { conn->ReadLoop(Context::Background()); });
  auto text = [](size_t n, char fill) { return "\"" + std::string(n, fill) + "\""; };
  const struct {
    std::string id;      // "" for none
    std::string method;  // "" for none
    std::string fields;  // after the method
    std::string params;  // as the handler reads them back; "-" for none
  } frames[] = {
      {"", "a", ",\"params\":" + text(6 << 20, 'a'), text(6 << 20, 'a')},
      {"", "b", ",\"params\":" + text(3 << 20, 'b'), text(3 << 20, 'b')},
      {"", "large-without", ",\"result\":" + text(5 << 20, 'r'), "-"},
      {"", "c", ",\"params\":" + text(5 << 20, 'c'), text(5 << 20, 'c')},
      {"", "null", ",\"params\":null,\"result\":" + text(3 << 20, 'r'), "-"},
      {"", "d", ",\"params\":{\"k\":" + text(4 << 20, 'd') + "}", "{\"k\":" + text(4 << 20, 'd') + "}"},
      {"", "small", ",\"params\":{\"n\":1}", "{\"n\":1}"},
      {"", "small-without", "", "-"},
      {"", "e", ",\"params\":" + text(2 << 20, 'e'), text(2 << 20, 'e')},
      {"an-id-longer-than-a-short-string", "with-a-method-name-longer-too",
       ",\"params\":{\"text\":" + text(100, 'p') + "}", "{\"text\":" + text(100, 'p') + "}"},
      {"", "", "", "-"},
      {"id-2", "", ",\"params\":[1]", "[1]"},
      {"", "m", ",\"params\":null", "-"},
  };
  for (const auto& f : frames) {
    std::string body = R"({"jsonrpc":"2.0","kind":"EVENT")";
    if (!f.id.empty()) body += ",\"id\":\"" + f.id + "\"";
    if (!f.method.empty()) body += ",\"method\":\"" + f.method + "\"";
    ASSERT_TRUE(peer.SendBody(body + f.fields + "}"));
  }
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return seen.size() >= std::size(frames); });
    ASSERT_EQ(seen.size(), std::size(frames));
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].id, frames[i].id);
      EXPECT_EQ(seen[i].method, frames[i].method);
      EXPECT_TRUE(seen[i].params == frames[i].params)
          << frames[i].method << ": got " << seen[i].params.size() << " bytes, "
          << seen[i].params.substr(0, 40);
    }
  }
  conn->Close();
  peer.Close();
  loop.join();
}

}  // namespace
}  // namespace dovrin::pluginbus
