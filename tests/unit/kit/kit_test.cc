// The test kit itself: child processes, waits, temporary directories, the bus
// peer and the host services it answers from. Every other test leans on these.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "kit/bus_peer.h"
#include "kit/child_process.h"
#include "kit/host_services.h"
#include "kit/json_text.h"
#include "kit/temp_dir.h"
#include "kit/wait.h"
#include "pluginbus/framing.h"

namespace dovrin::testkit {
namespace {

// Each kit piece is driven against something real: programs under /bin, the file system, a live
// socket pair. The process tests start a child, then ask how it ended or whether it is idle. In
// the bus test the body plays both sides, writing frames at the plugin's end and checking what the
// peer recorded or answered, so its steps build on one another and their order matters. Host
// services are asked directly, with no bus between.
TEST(ChildProcess, StatusesOutputAndDeadlines) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
    // The exit code as it stands, 128 plus the signal number for a child that a signal ended
    // (SIGTERM is 15, so 143), or -1 when the deadline passed first.
    int status;
    std::string out, err;
  } cases[] = {
      {"exit status",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
       10s,
       3,
       "out\n",
       "err\n"},
      {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, 10s, 128 + SIGTERM, "", ""},
      {"reads its input to the end", {"/bin/cat"}, 10s, 0, "", ""},
      {"killed at the deadline", {"/bin/sleep", "60"}, 50ms, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p;
    ASSERT_TRUE(p.Start(c.argv));
    Output o = p.Finish(c.timeout);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(p.Wait(), c.status);  // remembered
  }
}

TEST(ChildProcess, ARunningChildIsKilledWithItsOwner) {
  // Declared outside the block so that it outlives the ChildProcess whose destructor is under
  // test.
  pid_t pid;
  {
    ChildProcess p;
    ASSERT_TRUE(p.Start({"/bin/sleep", "60"}));
    pid = p.pid();
    // Signal 0 delivers nothing and just asks whether the pid exists. A zombie would still answer
    // 0, so the same call after the block also proves the child was waited for.
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Reaped, not a zombie: the pid is gone.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, IdleOnlyOnceNothingRuns) {
  ChildProcess busy, asleep;
  ASSERT_TRUE(busy.Start({"/bin/sh", "-c", "while :; do :; done"}));
  ASSERT_TRUE(asleep.Start({"/bin/sh", "-c", "/bin/sleep 60"}));  // a child of its own too
  // The loop never blocks, so the wait runs out its 200ms. The sleeping shell and its child are
  // alive too, but blocked, which counts as idle.
  EXPECT_FALSE(busy.WaitIdle(200ms));
  EXPECT_TRUE(asleep.WaitIdle());
}

TEST(WaitFor, TrueOnceThePredicateHoldsFalseAtTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(WaitFor([&] { return ++calls == 3; }));
  // Exactly 3: the predicate is not called again after its first true.
  EXPECT_EQ(calls, 3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor([] { return false; }, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(TempDir, MadeAtOnceAndRemovedWithEverythingInIt) {
  std::filesystem::path path;
  {
    TempDir a, b("other-");
    path = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    // canonical resolves symbolic links, so equality means the path is handed out already
    // resolved.
    EXPECT_EQ(a.path(), std::filesystem::canonical(a.path()));
    EXPECT_EQ(b.path().filename().string().rfind("other-", 0), 0u);
    std::filesystem::create_directories(a.path() / "x" / "y");
    // The temporary stream closes at the end of this statement, so the nested file is complete
    // before the directory is removed.
    std::ofstream(a.path() / "x" / "y" / "f") << "data";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The plugin's side of a bus peer's socket pair, read and written directly.
struct PluginSide {
  explicit PluginSide(BusPeer& peer)
      : end(peer.PluginEnd()), reader(end.get()), writer(end.get()) {}
  // Must stay the first member: reader and writer are built from its raw pointer, and members are
  // initialised in declaration order.
  std::shared_ptr<pluginbus::Stream> end;
  pluginbus::FrameReader reader;
  pluginbus::FrameWriter writer;
};

TEST(BusPeer, RecordsEverythingAndHandsRequestsToItsHandler) {
  BusPeer peer([](BusPeer& bus, const Envelope& req) {
    bus.Respond(req, json::Object{{"echo", req.Method}});
  });
  PluginSide plugin(peer);
  ASSERT_TRUE(plugin.writer.WriteEnvelope(pluginbus::NewRequest("system.ping", json::Object{})));
  auto answer = plugin.reader.ReadEnvelope();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Kind, pluginbus::kKindResponse);
  EXPECT_EQ(json::Encode(answer->Result), R"({"echo":"system.ping"})");

  // A host request and the plugin's answer to it.
  std::string id = peer.Request("lifecycle.load", json::Object{});
  auto request = plugin.reader.ReadEnvelope();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ID, id);
  ASSERT_TRUE(plugin.writer.WriteEnvelope(pluginbus::NewResponse(id, json::Object{})));
  ASSERT_TRUE(peer.WaitAnswer(id));
  EXPECT_FALSE(peer.WaitAnswer("nobody", 20ms));

  // Next takes everything in order, the handled request too.
  EXPECT_EQ(peer.Next().Method, "system.ping");
  EXPECT_EQ(peer.Next().ID, id);
  // Next does not shrink the record: the ping and the load answer have both been taken, yet both
  // still count.
  EXPECT_EQ(peer.Received().size(), 2u);
  // Passes when Next itself reports one nonfatal failure with this text, so tests calling Next
  // need no check for a missing frame.
  EXPECT_NONFATAL_FAILURE(peer.Next(20ms), "the plugin wrote nothing");

  // The plugin's end of stream, seen once everything was taken.
  ASSERT_TRUE(plugin.end->Close());
  EXPECT_TRUE(peer.WaitEOF());
  // Nothing is written once the peer is closed.
  peer.Close();
  EXPECT_FALSE(peer.Send(pluginbus::NewCancel(id)));
}

TEST(HostServices, StoragePagesByCursorAndUnknownSubjectsAreLeftAlone) {
  HostServices services;
  // Stored out of order, so the sorted pages below show that listing goes by key.
  for (const char* key : {"c", "a", "b"}) services.PutStorage("ns", key, json::Value(key));
  auto list = [&](const std::string& params) {
    Envelope req = pluginbus::NewRequest("plugin.storage.list", J(params));
    auto reply = services.Answer(req);
    return reply ? json::Encode(reply->result) : "not served";
  };
  // Two of three keys fit, and the cursor is the last key handed out, "b". The next page starts
  // after it, leaving "c" and an empty cursor for the end.
  EXPECT_EQ(list(R"({"namespace":"ns","limit":2})"),
            R"({"entries":[{"key":"a","namespace":"ns","value":"a"},)"
            R"({"key":"b","namespace":"ns","value":"b"}],"next_cursor":"b"})");
  EXPECT_EQ(list(R"({"namespace":"ns","limit":2,"cursor":"b"})"),
            R"({"entries":[{"key":"c","namespace":"ns","value":"c"}],"next_cursor":""})");
  EXPECT_FALSE(services.Answer(pluginbus::NewRequest("no.such.subject", json::Object{})));
}

}  // namespace
}  // namespace dovrin::testkit
