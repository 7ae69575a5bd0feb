// End to end with real processes only: the development host (which runs the
// plugin), and the command-line client. Every line the client and the bridge
// exchange is checked against the protocol's schema (the client's wire trace).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kit/child_process.h"
#include "kit/protocol_check.h"
#include "kit/temp_dir.h"
#include "kit/wait.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/text.h"

namespace dovrin::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::BuiltProgram;
using testkit::ChildProcess;
using testkit::Output;
using testkit::TempDir;
using testkit::WaitFor;

// A development host with its plugin, on a socket and state file in dir.
class DevHost {
 public:
  // The constructor only launches the process; Ready() waits until it reports itself ready, so
  // each test calls Ready() before its first client. HOME is the test's own directory, which keeps
  // whatever the host derives from HOME out of the real one.
  DevHost(const TempDir& dir, const std::string& state)
      : socket_((dir.path() / "s.sock").string()) {
    proc_.Start({BuiltProgram("dovrin-devhost"), "--socket", socket_, "--state", state},
                {{"HOME", dir.str()}});
  }
  bool Ready() { return proc_.WaitStderr("dovrin-devhost: ready"); }
  // Asks for an orderly end with SIGTERM and gives it 20 seconds. The tests expect 0 here, so a
  // host that exits badly fails them even when every request went well.
  int Stop() {
    proc_.Signal(SIGTERM);
    return proc_.Wait(20s);
  }
  const std::string& socket() const { return socket_; }
  std::string Err() { return proc_.Err(); }

 private:
  std::string socket_;
  ChildProcess proc_;
};

// Builds the command line without running it, because a watcher has to be started in the
// background while the other commands run to their end. The global options come first, then the
// subcommand and its arguments.
std::vector<std::string> Cli(const DevHost& host, std::vector<std::string> args) {
  std::vector<std::string> argv{BuiltProgram("dovrin-code-cli"), "--socket", host.socket(),
                                "--json"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The client's wire trace goes to standard error; the lines are checked
// against the protocol's schema and taken out of what the test sees.
const std::map<std::string, std::string> kTrace{{"DOVRIN_CODE_TRACE", "1"}};
// Set by the fixture for the length of one test and null outside it. Checked() dereferences it
// without a test, so the helpers below work only inside an EndToEnd test.
testkit::ProtocolCheck* wire = nullptr;  // the running test's

// Takes the trace lines out of o.err, so a test can compare the remaining error text. What does
// not fit the schema is collected in the running test's checker and reported in TearDown().
Output Checked(Output o) {
  o.err = testkit::CheckTrace(o.err, *wire);
  return o;
}

// Runs one client to its end with the trace on. The exit status is left to the caller, since some
// tests expect a failure.
Output RunCli(const DevHost& host, std::vector<std::string> args) {
  return Checked(testkit::Run(Cli(host, std::move(args)), kTrace));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { wire = &wire_; }
  // googletest calls this even when an ASSERT has ended the body early, so violations seen before
  // that point are still reported. The pointer is cleared last, before wire_ goes away with the
  // fixture.
  void TearDown() override {
    for (const auto& v : wire_.Violations()) {
      ADD_FAILURE() << "a line on the wire does not fit the protocol schema: " << v;
    }
    wire = nullptr;
  }

 private:
  testkit::ProtocolCheck wire_;
};

// An ASSERT needs a function returning void, so a parse failure is recorded with EXPECT and a
// default value is returned. The test is marked failed but goes on with that value.
json::Value JSON(const Output& o) {
  auto v = json::Parse(o.out);
  EXPECT_TRUE(v) << o.out << o.err;
  return v ? *v : json::Value();
}

TEST_F(EndToEnd, ConversationWithAttachments) {
  TempDir dir;
  // The path is brought to its normal form first, because the session's cwd is compared with this
  // very string below.
  std::string work = normalizeCWD((dir.path() / "proj").string());
  std::filesystem::create_directories(work);
  std::ofstream(work + "/main.go") << "package main\n";
  std::ofstream(work + "/notes.txt") << "notes\n";
  DevHost host(dir, ":memory:");
  ASSERT_TRUE(host.Ready()) << host.Err();

  // The watcher says "watching" once the bridge counts it among those it
  // pushes to.
  ChildProcess watch;
  // The watcher has to run before the message is sent, as it is to see what the message causes.
  // The count bounds the watch, so Finish() below can wait for the client to end by itself.
  ASSERT_TRUE(watch.Start(Cli(host, {"watch", "--count", "4"}), kTrace));
  ASSERT_EQ(RunCli(host, {"ping"}).status, 0);
  ASSERT_TRUE(watch.WaitStderr("watching ")) << watch.Err();
  // One attachment is named relative to the --cwd directory and the other by its full path, so
  // both forms go through the same request.
  Output sent = RunCli(host, {"send", "please review", "--cwd", work, "--attach", "main.go",
                              "--attach", work + "/notes.txt"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  json::Value r = JSON(sent);
  std::string chain(json::StringAt(r.get_object(), "chain_id"));
  std::string session(json::StringAt(r.at("session").get_object(), "id"));
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(json::StringAt(r.at("session").get_object(), "cwd"), work);

  // The agent's nodes reach the watching client and the chain's history.
  Output watched = Checked(watch.Finish(20s));
  EXPECT_EQ(watched.status, 0) << watched.err;
  EXPECT_NE(watched.out.find("\"session.updated\""), std::string::npos) << watched.out;
  EXPECT_NE(watched.out.find("list_attachments"), std::string::npos) << watched.out;
  EXPECT_NE(watched.out.find("main.go"), std::string::npos);

  // The reply is written after send has returned, so the history is asked for again every 50 ms
  // for up to 10 seconds. The output is searched as plain text, whatever the node's shape.
  EXPECT_TRUE(WaitFor(
      [&] {
        Output nodes = RunCli(host, {"nodes", chain});
        return nodes.out.find("You said: please review") != std::string::npos;
      },
      10s, 50ms));

  // A failed request: exit status 1 and the error on standard error.
  Output bad = RunCli(host, {"send", " ", "--cwd", work});
  EXPECT_EQ(bad.status, 1);
  // A message of a single space, with nothing attached, counts as no message at all.
  EXPECT_NE(bad.err.find("request_failed: message text or attachment is required"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(host.Stop(), 0);
  // Looked at only after Stop() has waited for the exit, since the host removes its socket while
  // shutting down.
  EXPECT_FALSE(std::filesystem::exists(host.socket()));
}

TEST_F(EndToEnd, SessionsSurviveADevHostRestart) {
  TempDir dir;
  std::string work = normalizeCWD(dir.path().string());
  std::string state = (dir.path() / "state.db").string();
  std::string session;
  {
    // The inner block ends the first host's life before the second one takes the same socket path
    // and state file.
    DevHost host(dir, state);
    ASSERT_TRUE(host.Ready()) << host.Err();
    Output sent = RunCli(host, {"send", "remember me", "--cwd", work});
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The value from JSON() lives only to the end of this statement, so the id is taken into a
    // string of its own.
    session = std::string(json::StringAt(JSON(sent).at("session").get_object(), "id"));
    EXPECT_EQ(host.Stop(), 0);
  }
  DevHost again(dir, state);
  ASSERT_TRUE(again.Ready()) << again.Err();
  Output listed = RunCli(again, {"sessions", "--cwd", work});
  ASSERT_EQ(listed.status, 0) << listed.err;
  json::Value list = JSON(listed);
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.get_array().empty());
  // Only one session was made in this state file, so the first entry has to be it.
  EXPECT_EQ(json::StringAt(list.get_array()[0].get_object(), "id"), session);
  // The title joins the directory's last component and the message: a directory named abc would
  // give "abc · remember me".
  EXPECT_EQ(json::StringAt(list.get_array()[0].get_object(), "title"),
            dir.path().filename().string() + " · remember me");
  EXPECT_EQ(again.Stop(), 0);
}

// The id of the chain whose parent is parent, as "chain.list" shows it; "" if none.
std::string ChildOf(const DevHost& host, const std::string& work, const std::string& parent) {
  Output listed = RunCli(host, {"chains", "--cwd", work});
  json::Value v = JSON(listed);
  // Takes either an object with a "chains" member or a bare array. The pointer leads into v, which
  // therefore has to stay alive through the loop.
  const json::Value* chains = v.is_object() ? v.get_object().if_contains("chains") : &v;
  // No list yet reads as no child, so a polling caller simply tries again. Output that is not JSON
  // still fails the test, through JSON().
  if (chains == nullptr || !chains->is_array()) return "";
  for (const auto& c : chains->get_array()) {
    if (c.is_object() && json::StringAt(c.get_object(), "parent_chain_id") == parent) {
      return std::string(json::StringAt(c.get_object(), "id"));
    }
  }
  return "";
}

TEST_F(EndToEnd, StoppingASessionChainStopsItsSpawnedChild) {
  TempDir dir;
  std::string work = normalizeCWD(dir.path().string());
  DevHost host(dir, ":memory:");
  ASSERT_TRUE(host.Ready()) << host.Err();
  Output sent = RunCli(host, {"send", "delegate the refactoring", "--cwd", work});
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::string chain(json::StringAt(JSON(sent).get_object(), "chain_id"));
  ASSERT_FALSE(chain.empty());

  // The agent spawns its helper chain a moment after the message.
  std::string child;
  // child is captured by reference, so the id found in the last round is still there for the
  // comparison below.
  ASSERT_TRUE(WaitFor(
      [&] {
        child = ChildOf(host, work, chain);
        return !child.empty();
      },
      10s, 50ms));

  Output stopped = RunCli(host, {"stop", chain, "--cwd", work});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  json::Value ids = JSON(stopped).at("stopped_chain_ids");
  // The encoded text is compared, so the order counts: the child comes before the chain that
  // spawned it.
  EXPECT_EQ(json::Encode(ids), json::Encode(json::Array{json::Value(child), json::Value(chain)}));

  // Both are closed on the host: stopping again finds nothing left to stop.
  Output again = RunCli(host, {"stop", chain, "--cwd", work});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::Encode(JSON(again).at("stopped_chain_ids")), "[]");
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(EndToEnd, ModelSelectionReachesASecondWatcher) {
  TempDir dir;
  DevHost host(dir, ":memory:");
  ASSERT_TRUE(host.Ready()) << host.Err();
  Output models = RunCli(host, {"models"});
  ASSERT_EQ(models.status, 0) << models.err;
  json::Value catalog = JSON(models);
  // A reference into catalog, which must outlive the loop below.
  const auto& list = catalog.at("models").get_array();
  // With fewer than two models there might be none to change to.
  ASSERT_GE(list.size(), 2u);
  // Pick a model other than the current one for brain_thinking.
  std::string current;
  // Without a current model current stays empty. No encoded id equals that, so the loop then takes
  // the first model.
  if (catalog.get_object().at("current_model").is_object()) {
    current = json::Encode(catalog.at("current_model").at("id"));
  }
  std::string pick;
  for (const auto& m : list) {
    // Ids are kept as JSON text, whatever their type, so one form serves the comparison, the
    // select argument and the final check. With models A and B and A current, the first round is
    // skipped and the second picks B.
    std::string id = json::Encode(m.at("id"));
    if (id != current) {
      pick = id;
      break;
    }
  }
  ASSERT_FALSE(pick.empty());

  ChildProcess watch;
  ASSERT_TRUE(watch.Start(Cli(host, {"watch", "--count", "1"}), kTrace));
  ASSERT_EQ(RunCli(host, {"ping"}).status, 0);
  ASSERT_TRUE(watch.WaitStderr("watching ")) << watch.Err();
  // The selection is made by another client process, so the watcher can learn of it only from the
  // host.
  Output sel = RunCli(host, {"select", "brain_thinking", pick});
  ASSERT_EQ(sel.status, 0) << sel.err;
  Output seen = Checked(watch.Finish(20s));
  EXPECT_EQ(seen.status, 0) << seen.err;
  EXPECT_NE(seen.out.find("\"model.selected\""), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find("brain_thinking"), std::string::npos) << seen.out;
  Output after = RunCli(host, {"models"});
  // Asks the host afresh, which shows that the selection was kept and not merely announced.
  EXPECT_EQ(json::Encode(JSON(after).at("current_model").at("id")), pick);
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace dovrin::e2e

namespace dovrin::e2e {
namespace {

// The readable output, as a person sees it: no --json, the width from COLUMNS.
Output Readable(const DevHost& host, std::vector<std::string> args, const std::string& columns) {
  std::vector<std::string> argv{BuiltProgram("dovrin-code-cli"), "--socket", host.socket()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A copy, since kTrace is constant and shared; the trace stays on, so these runs are checked
  // against the schema too.
  auto env = kTrace;
  env["COLUMNS"] = columns;
  return Checked(testkit::Run(argv, env));
}

TEST_F(EndToEnd, IdsByTheirFirstCharactersAndTablesToTheWidth) {
  TempDir dir;
  std::string work =
      normalizeCWD((dir.path() / "a-project-directory-with-a-rather-long-name").string());
  std::filesystem::create_directories(work);
  DevHost host(dir, ":memory:");
  ASSERT_TRUE(host.Ready()) << host.Err();
  Output sent =
      RunCli(host, {"send", "please fix the flaky retry test in the ledger", "--cwd", work});
  ASSERT_EQ(sent.status, 0) << sent.err;
  json::Value r = JSON(sent);
  const std::string chain(json::StringAt(r.get_object(), "chain_id"));
  const std::string session(json::StringAt(r.at("session").get_object(), "id"));
  // The length of a UUID in text form, whose first group is the eight characters used as the short
  // id below.
  ASSERT_EQ(chain.size(), 36u);

  for (const char* columns : {"60", "120", "220"}) {
    Output table = Readable(host, {"sessions", "--cwd", work}, columns);
    ASSERT_EQ(table.status, 0) << table.err;
    // The two spaces after the eight characters prove that the id is cut there; a longer prefix
    // would not match.
    EXPECT_NE(table.out.find(session.substr(0, 8) + "  "), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find(session), std::string::npos) << "ids are shown short:\n" << table.out;
    // Walks the lines by their newlines: for "ab\ncd\n" it measures from 0 to 2 and from 3 to 5,
    // then finds no further newline and stops.
    for (size_t start = 0, nl; (nl = table.out.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      // Characters are counted and not bytes, because the "·" of a session title takes two bytes
      // in UTF-8.
      EXPECT_LE(RuneCount(table.out.substr(start, nl - start)), std::stoul(columns)) << table.out;
    }
  }

  // What a table shows is enough to name the chain and the session.
  EXPECT_TRUE(WaitFor(
      [&] {
        Output nodes = RunCli(host, {"nodes", chain.substr(0, 8)});
        return nodes.status == 0 && nodes.out.find(chain) != std::string::npos;
      },
      10s, 50ms));
  Output resumed = RunCli(host, {"resume", "--session", session.substr(0, 8), "--cwd", work});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // The whole id comes back from its first eight characters, so the old session was found and no
  // new one opened.
  EXPECT_EQ(json::StringAt(JSON(resumed).at("session").get_object(), "id"), session);

  // An unknown session is refused; no new session appears.
  Output refused = RunCli(host, {"send", "hello", "--session", "nosuch", "--cwd", work});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("unknown session \"nosuch\""), std::string::npos) << refused.err;
  Output listed = RunCli(host, {"sessions", "--cwd", work});
  // Still the one session from the first send: neither the resume nor the refused message added
  // another.
  EXPECT_EQ(JSON(listed).as_array().size(), 1u) << listed.out;
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace dovrin::e2e
