// The client driven in-process against a fake bridge socket: what it sends,
// what it prints, and its exit statuses.
#include "cli/run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/format.h"
#include "cli/watch.h"
#include "fake_bridge.h"
#include "kit/temp_dir.h"
#include "support/text.h"

namespace dovrin::cli {
namespace {

using fake::Answer;
using fake::Failure;
using fake::FakeBridge;
using testkit::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the client with `input` (when given) as its standard input, through a pipe.
Outcome RunCLI(const std::vector<std::string>& args, std::optional<std::string> input = {}) {
  std::ostringstream out, err;
  int fds[2] = {-1, -1};
  int in_fd = -1;
  if (input) {
    EXPECT_EQ(pipe(fds), 0);
    // All the input goes into the pipe before Run starts reading, on this same thread. It must
    // therefore fit in the pipe's buffer; a larger text would block here for good, as nobody
    // empties the pipe yet.
    EXPECT_EQ(write(fds[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
    // With the write end closed the client meets the end of input after the last byte. Left open,
    // a chat that reads to the end would wait for ever.
    close(fds[1]);
    in_fd = fds[0];
  } else {
    // Without input the client reads end of file at once instead of taking the standard input of
    // the test run.
    in_fd = open("/dev/null", O_RDONLY);
  }
  // The last member says whether standard input is a terminal; RunOnTerminal passes true here, and
  // that decides whether the client asks a question or refuses.
  IO io{out, err, in_fd, false};
  int code = Run(args, Environment{"/work/dir", ""}, io);
  close(in_fd);
  return {code, out.str(), err.str()};
}

std::string Method(const json::Value& req) {
  return std::string(json::StringAt(req.get_object(), "method"));
}

// Gives an empty text when the request has no "params" member, which differs from "{}" for empty
// params. The provider update test counts on it to recognise the provider.list lookup.
std::string Params(const json::Value& req) {
  const json::Value* p = req.get_object().if_contains("params");
  return p == nullptr ? "" : CompactJSON(*p);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  // Takes a line only when its newline is found, so text after the last newline is dropped: "a\nb"
  // gives just "a", and empty text gives no lines.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

std::string NodeEvent(const std::string& chain, int seq, const std::string& role,
                      const std::string& type, const std::string& text) {
  // Doubled braces come out of fmt as single ones. The text is put in as it is, without JSON
  // escaping, so callers must not pass quotes, backslashes or line breaks. The sequence also makes
  // the id: sequence 3 gives "n3", the same in any chain.
  return fmt::format(R"({{"event":"node.appended","data":{{"id":"n{}","chain_id":"{}",)"
                     R"("sequence":{},"node_type":"{}","role":"{}","content":{{"text":"{}"}}}}}})",
                     seq, chain, seq, type, role, text);
}

// Names session s1 and chain c1, so replies pushed after it have to be made for c1 to be shown,
// and a chat's next message is expected to carry s1.
constexpr const char* kSendResult =
    R"({"session":{"id":"s1","chain_id":"c1","cwd":"/work/dir","title":"t"},"chain_id":"c1"})";

TEST(RunTest, PingAnswerIsFoundPastAnEarlierEvent) {
  for (bool tcp : {false, true}) {
    FakeBridge bridge(
        [](const json::Value& req) -> std::vector<std::string> {
          // The event is written ahead of the answer, so a client that took the first line it
          // reads for the answer would fail.
          return {NodeEvent("c1", 1, "user", "message", "unrelated"),
                  Answer(req, R"({"ok":true,"version":4})")};
        },
        tcp);
    Outcome json_out = RunCLI({"--socket", bridge.socket(), "ping", "--json"});
    EXPECT_EQ(json_out.code, kExitOK) << json_out.err;
    EXPECT_EQ(json_out.out, "{\"ok\":true,\"version\":4}\n");
    Outcome readable = RunCLI({"--socket", bridge.socket(), "ping"});
    EXPECT_EQ(readable.code, kExitOK) << readable.err;
    EXPECT_EQ(readable.out, "ok (protocol 4)\n");

    auto reqs = bridge.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(CompactJSON(reqs[0]), R"({"id":"1","method":"ping"})");
  }
}

TEST(RunTest, JSONOutputKeepsTheBridgesOrderAndNumbers) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    // The keys are out of alphabetical order and one number is too large for 32 bits, so sorting
    // the members or narrowing the numbers would show in the output.
    return {Answer(req, R"({"z":1,"a":{"y":12345678901234,"b":0.5},"m":[]})")};
  });
  // --no-check lets the made-up method x.y through; without it the client refuses methods it does
  // not know, as RefusedArgumentsSendNothing shows with chain.lst.
  Outcome o = RunCLI(
      {"--socket", bridge.socket(), "--json", "raw", "--no-check", "x.y", R"({"q":[1,2]})"});
  EXPECT_EQ(o.code, kExitOK) << o.err;
  EXPECT_EQ(o.out, "{\"z\":1,\"a\":{\"y\":12345678901234,\"b\":0.5},\"m\":[]}\n");
  ASSERT_EQ(bridge.Requests().size(), 1u);
  EXPECT_EQ(Params(bridge.Requests()[0]), R"({"q":[1,2]})");

  // A warning about params goes to stderr; the request is sent as typed.
  Outcome warned = RunCLI({"--socket", bridge.socket(), "--json", "raw", "hello", R"({"q":1})"});
  EXPECT_EQ(warned.code, kExitOK) << warned.err;
  EXPECT_THAT(warned.err, HasSubstr("warning: hello reads no member \"q\""));
  ASSERT_EQ(bridge.Requests().size(), 2u);
  EXPECT_EQ(Params(bridge.Requests()[1]), R"({"q":1})");
}

TEST(RunTest, FailedRequestPrintsCodeAndMessageAndExitsOne) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    return {Failure(req, "request_failed", "chain id is required")};
  });
  Outcome o = RunCLI({"--socket", bridge.socket(), "nodes", " "});
  EXPECT_EQ(o.code, kExitRequestFailed);
  EXPECT_EQ(o.err, "request_failed: chain id is required\n");
  EXPECT_EQ(o.out, "");
}

TEST(RunTest, RefusedArgumentsSendNothing) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    return {Answer(req, "{}")};
  });
  TempDir dir;
  // Each row is stopped by a check of the client's own: params that are an array, a misspelt
  // method, a negative limit, a working directory that does not exist, and two commands that need
  // a confirmation nobody can give here.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"raw", "chain.list", "[]"},
           {"raw", "chain.lst"},
           {"nodes", "c1", "--limit", "-5"},
           {"send", "hi", "--cwd", dir.str() + "/missing"},
           {"shutdown"},
           {"token-regenerate"},
       }) {
    std::vector<std::string> full = {"--socket", bridge.socket()};
    full.insert(full.end(), args.begin(), args.end());
    Outcome o = RunCLI(full);
    EXPECT_EQ(o.code, kExitUsage) << ::testing::PrintToString(args);
    EXPECT_THAT(o.err, HasSubstr("dovrin-code-cli: ")) << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(bridge.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// Runs the client with a terminal as its standard input, `typed` already typed.
Outcome RunOnTerminal(const std::vector<std::string>& args, const std::string& typed) {
  int master = -1, slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // What is written to the master side reaches the slave as typed input. The terminal hands over
  // whole lines, so the typed text must end in a newline or the read would wait.
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::ostringstream out, err;
  IO io{out, err, slave, true};
  int code = Run(args, Environment{"/work/dir", ""}, io);
  close(slave);
  close(master);
  return {code, out.str(), err.str()};
}

TEST(RunTest, DestructiveCommandsAskOnATerminalAndNeedYesElsewhere) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    return {Answer(req, R"({"ok":true})")};
  });
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> typed;  // none: standard input is no terminal
    int code;
    bool sent;
  };
  // The rows pin the default: a bare newline declines, like n, while "y" and "YES" go ahead.
  // Without a terminal there is no question, and only --yes or -y gets the request sent.
  for (const auto& c : std::vector<Case>{
           {{"shutdown"}, std::nullopt, kExitUsage, false},
           {{"shutdown", "--yes"}, std::nullopt, kExitOK, true},
           {{"shutdown"}, "y\n", kExitOK, true},
           {{"shutdown"}, "YES\n", kExitOK, true},
           {{"shutdown"}, "n\n", kExitDeclined, false},
           {{"shutdown"}, "\n", kExitDeclined, false},
           {{"token-regenerate"}, "no\n", kExitDeclined, false},
           {{"token-regenerate", "-y"}, std::nullopt, kExitOK, true},
       }) {
    // The bridge is shared by the rows, so each counts only the requests added since its own
    // start.
    const size_t before = bridge.Requests().size();
    std::vector<std::string> args = {"--socket", bridge.socket()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = c.typed ? RunOnTerminal(args, *c.typed) : RunCLI(args);
    std::string name = ::testing::PrintToString(c.args) + " " + c.typed.value_or("(no terminal)");
    EXPECT_EQ(o.code, c.code) << name << ": " << o.err;
    EXPECT_EQ(bridge.Requests().size(), before + (c.sent ? 1 : 0)) << name;
    if (c.typed) {
      EXPECT_THAT(o.err, HasSubstr("? [y/N] ")) << name;
    } else if (!c.sent) {
      EXPECT_THAT(o.err, HasSubstr("pass --yes")) << name;
    }
    if (c.code == kExitDeclined) {
      EXPECT_THAT(o.err, HasSubstr("nothing was sent")) << name;
    }
  }
}

TEST(RunTest, APIKeyReadFromStandardInput) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    return {Answer(req, R"({"id":5,"provider_id":2,"display_name":"m"})")};
  });
  const std::vector<std::string> add = {"--socket", bridge.socket(), "provider-add", "--name", "n",
                                        "--type", "openai", "--api-base", "u", "--model-id", "m",
                                        "--api-key-stdin"};
  // Only the first line becomes the key; "next line" must not end up in it.
  Outcome piped = RunCLI(add, "s3cret\nnext line\n");
  EXPECT_EQ(piped.code, kExitOK) << piped.err;
  Outcome typed = RunOnTerminal(add, "typed-key\n");
  EXPECT_EQ(typed.code, kExitOK) << typed.err;
  EXPECT_THAT(typed.err, HasSubstr("api_key: "));
  Outcome empty = RunCLI(add, "");
  EXPECT_EQ(empty.code, kExitUsage);
  EXPECT_THAT(empty.err, HasSubstr("api_key from standard input is empty"));

  auto reqs = bridge.Requests();
  // Two, not three: the run with empty input stops before it sends.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::StringAt(reqs[0].at("params").get_object(), "api_key"), "s3cret");
  EXPECT_EQ(json::StringAt(reqs[1].at("params").get_object(), "api_key"), "typed-key");
}

TEST(RunTest, ProviderUpdateKeepsWhatItIsNotTold) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    // The client looks up the provider's present values with this list when some are missing from
    // the command line, and fills them in. The list says "openai compatible" where the update must
    // say "openai", so the type is translated on the way.
    if (Method(req) == "provider.list") {
      return {Answer(req, R"([{"id":2,"name":"other","type":"anthropic message",)"
                          R"("protocol":"anthropic","api_base":"http://a","enabled":true},)"
                          R"({"id":3,"name":"old","type":"openai compatible",)"
                          R"("protocol":"openai","api_base":"http://b","enabled":true}])")};
    }
    return {Answer(req, R"({"id":3,"name":"old","type":"openai compatible"})")};
  });
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> params;  // of each request sent, in order
    int code;
  };
  // The row that gives name, type, address and enabled needs no lookup and sends one request. The
  // API key is sent only when given, as the list does not hold it, and the other updates simply
  // leave the member out. Provider 9 is not in the list, so only the lookup goes out.
  for (const auto& c : std::vector<Case>{
           {{"provider-update", "3", "--enabled", "false"},
            {"", R"({"id":3,"name":"old","type":"openai","api_base":"http://b","enabled":false})"},
            kExitOK},
           {{"provider-update", "3", "--name", "new", "--api-key", "k"},
            {"",
             R"({"id":3,"name":"new","type":"openai","api_base":"http://b","api_key":"k",)"
             R"("enabled":true})"},
            kExitOK},
           {{"provider-update", "3", "--name", "n", "--type", "anthropic", "--api-base", "u",
             "--enabled", "true"},
            {R"({"id":3,"name":"n","type":"anthropic","api_base":"u","enabled":true})"},
            kExitOK},
           {{"provider-update", "9", "--name", "x"}, {""}, kExitRequestFailed},
       }) {
    const size_t before = bridge.Requests().size();
    std::vector<std::string> args = {"--socket", bridge.socket()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunCLI(args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.code, c.code) << name << ": " << o.err;
    auto reqs = bridge.Requests();
    ASSERT_EQ(reqs.size() - before, c.params.size()) << name;
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(Params(reqs[before + i]), c.params[i]) << name << " request " << i;
    }
    if (c.code == kExitRequestFailed) {
      EXPECT_EQ(o.err, "dovrin-code-cli: no provider with id 9\n");
    }
  }
}

TEST(RunTest, ConnectionFailuresExitTwoAndNameTheSocket) {
  FakeBridge closing([](const json::Value&) -> std::vector<std::string> { return {"CLOSE"}; });
  FakeBridge absent([](const json::Value&) -> std::vector<std::string> { return {}; });
  std::string missing = absent.dir() + "/missing.sock";
  struct Case {
    std::string name, socket, expect;
  };
  for (const auto& c : std::vector<Case>{
           {"no such socket", missing, "connect to " + missing},
           {"closed before answering", closing.socket(), "closed the connection"},
           {"nothing listening on the port", "tcp://127.0.0.1:1", "connect to tcp://127.0.0.1:1"},
           {"bad tcp address", "tcp://nohost", "connect to tcp://nohost"},
       }) {
    // Whatever the failing step, the status is the connection one, the address typed is named in
    // the error and standard output stays empty, so a script can tell this from a refused request,
    // which exits with kExitRequestFailed.
    Outcome o = RunCLI({"--socket", c.socket, "ping"});
    EXPECT_EQ(o.code, kExitConnection) << c.name;
    EXPECT_THAT(o.err, HasSubstr(c.socket)) << c.name;
    EXPECT_THAT(o.err, HasSubstr(c.expect)) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
  }
}

TEST(RunTest, WatchPrintsEventsUntilTheCount) {
  const std::vector<std::string> events = {
      NodeEvent("c1", 1, "user", "message", "a"),
      R"({"event":"session.updated","data":{"id":"s1","chain_id":"c1","title":"T"}})",
      NodeEvent("c1", 2, "assistant", "message", "b"),
  };
  // Answers the first request and then pushes three events, keeping the connection open
  // afterwards, so the client has to decide by itself when to stop.
  FakeBridge bridge([&](const json::Value& req) -> std::vector<std::string> {
    std::vector<std::string> out = {Answer(req, R"({"ok":true,"version":4})")};
    out.insert(out.end(), events.begin(), events.end());
    return out;
  });

  Outcome json_out = RunCLI({"--socket", bridge.socket(), "watch", "--json", "--count", "2"});
  EXPECT_EQ(json_out.code, kExitOK) << json_out.err;
  EXPECT_THAT(Lines(json_out.out), ElementsAre(events[0], events[1]));
  EXPECT_THAT(json_out.err, HasSubstr("watching " + bridge.socket()));

  Outcome readable = RunCLI({"--socket", bridge.socket(), "watch", "--count", "3"});
  EXPECT_EQ(readable.code, kExitOK) << readable.err;
  EXPECT_THAT(
      Lines(readable.out),
      ElementsAre("[c1] #1 user › a", "session s1 updated: \"T\" (chain c1)", "[c1] #2 agent › b"));

  // Five are asked for and three come, so the timeout of 0.2 seconds ends the watch. The events
  // seen until then are still printed, but the status is the timeout's.
  Outcome short_of =
      RunCLI({"--socket", bridge.socket(), "watch", "--count", "5", "--timeout", "0.2"});
  EXPECT_EQ(short_of.code, kExitTimeout);
  EXPECT_EQ(Lines(short_of.out).size(), 3u);
  EXPECT_THAT(short_of.err, HasSubstr("watch timed out after 3 event(s)"));

  // Without --count the events are counted all the same.
  Outcome uncounted = RunCLI({"--socket", bridge.socket(), "watch", "--timeout", "0.2"});
  EXPECT_EQ(uncounted.code, kExitTimeout);
  EXPECT_EQ(Lines(uncounted.out).size(), 3u);
  EXPECT_THAT(uncounted.err, HasSubstr("watch timed out after 3 event(s)"));
}

TEST(RunTest, ChatOnceShowsTheSessionChainUntilTheFinalReply) {
  // One send seen from start to end. The bridge pushes events before its answer, and only the
  // answer says which chain this message went to, so nodes that come early have to be sorted out
  // against it. A tool_call from the assistant does not end the wait; the first assistant message
  // does.
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    return {
        R"({"event":"session.updated","data":{"id":"s1","chain_id":"c1"}})",
        NodeEvent("c1", 1, "user", "message", "do it"),
        NodeEvent("other", 1, "assistant", "message", "someone else"),
        Answer(req, kSendResult),
        NodeEvent("c1", 2, "assistant", "tool_call", "grep"),
        "SLEEP 50",
        NodeEvent("c1", 3, "assistant", "message", "done"),
        NodeEvent("c1", 4, "assistant", "message", "too late"),
    };
  });
  Outcome o = RunCLI({"--socket", bridge.socket(), "chat", "--once", "do it", "--attach", "a.txt"});
  EXPECT_EQ(o.code, kExitOK) << o.err;
  // The host's note of the message sent is not shown twice; the other
  // chain's node is not shown at all, nor what comes after the final reply.
  EXPECT_THAT(Lines(o.out), ElementsAre("[1] you › do it", "    + a.txt", "    tool · grep",
                                        "    agent › done"));
  ASSERT_EQ(bridge.Requests().size(), 1u);
  EXPECT_EQ(Method(bridge.Requests()[0]), "message.send");
  EXPECT_EQ(Params(bridge.Requests()[0]),
            R"({"cwd":"/work/dir","text":"do it","attachments":[{"path":"a.txt"}]})");

  // --until-type moves the end to the tool_call node, so the output stops at two lines and the
  // later message is left out.
  Outcome other_rule = RunCLI(
      {"--socket", bridge.socket(), "chat", "--once", "x", "--until-type", "tool_call", "--json"});
  EXPECT_EQ(other_rule.code, kExitOK) << other_rule.err;
  ASSERT_EQ(Lines(other_rule.out).size(), 2u);
  EXPECT_THAT(Lines(other_rule.out)[1], HasSubstr(R"("node_type":"tool_call")"));
}

TEST(RunTest, ChatOnceFailures) {
  // The only node is the user's own message, which does not count as a reply, so the wait runs
  // into its timeout. The message is already shown by then, because the bridge accepted it.
  FakeBridge silent([](const json::Value& req) -> std::vector<std::string> {
    return {Answer(req, kSendResult), NodeEvent("c1", 1, "user", "message", "hi")};
  });
  Outcome timeout =
      RunCLI({"--socket", silent.socket(), "chat", "--once", "hi", "--timeout", "0.2"});
  EXPECT_EQ(timeout.code, kExitTimeout);
  EXPECT_EQ(timeout.out, "[1] you › hi\n");
  EXPECT_THAT(timeout.err, HasSubstr("no assistant message node"));

  FakeBridge refusing([](const json::Value& req) -> std::vector<std::string> {
    return {Failure(req, "request_failed", "attachment not found")};
  });
  Outcome refused = RunCLI({"--socket", refusing.socket(), "chat", "--once", "hi"});
  EXPECT_EQ(refused.code, kExitRequestFailed);
  EXPECT_EQ(refused.err, "request_failed: attachment not found\n");
}

TEST(RunTest, ChatLoopKeepsTheSessionAndAttachesToTheNextMessageOnly) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    std::string text(json::StringAt(req.at("params").get_object(), "text"));
    return {Answer(req, kSendResult), "SLEEP 20",
            NodeEvent("c1", 1, "assistant", "message", "re: " + text)};
  });
  testkit::TempDir dir;
  std::string file = dir.str() + "/a.txt";
  // The file must exist, since /attach checks the path when it is typed.
  std::ofstream(file) << "alpha\n";
  // The script runs through the loop's small cases: a blank line sends nothing, /attach without a
  // path prints its usage and leaves the exit status at OK, and /quit ends the chat with a line
  // still unread.
  Outcome o = RunCLI({"--socket", bridge.socket(), "chat"},
                     "/attach " + file + "\n\nfirst\n/attach\nsecond\n/quit\nnever sent\n");
  EXPECT_EQ(o.code, kExitOK) << o.err;
  EXPECT_THAT(Lines(o.out), ElementsAre("[1] you › first", "    + " + file,
                                        "    agent › re: first", "[2] you › second",
                                        "    agent › re: second"));
  EXPECT_THAT(o.err, HasSubstr("usage: /attach PATH"));
  auto reqs = bridge.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Params(reqs[0]), R"({"cwd":"/work/dir","text":"first","attachments":[{"path":")" +
                                 file + R"("}]})");
  // The second message carries s1, learnt from the first answer, and no attachments, because the
  // list is emptied once a message has taken it along.
  EXPECT_EQ(Params(reqs[1]), R"({"session_id":"s1","cwd":"/work/dir","text":"second"})");
}

TEST(RunTest, ChatLoopGoesOnAfterARefusedMessageAndReportsIt) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    std::string text(json::StringAt(req.at("params").get_object(), "text"));
    if (text == "bad") return {Failure(req, "request_failed", "text is required")};
    return {Answer(req, kSendResult), NodeEvent("c1", 1, "assistant", "message", "ok")};
  });
  Outcome o = RunCLI({"--socket", bridge.socket(), "chat"}, "bad\ngood\n");
  // One refusal is enough for a failing status at the end, although the later message went
  // through. The refused one used up no number either: "good" is shown as [1].
  EXPECT_EQ(o.code, kExitRequestFailed);
  EXPECT_THAT(o.err, HasSubstr("request_failed: text is required"));
  EXPECT_EQ(o.out, "[1] you › good\n    agent › ok\n");
  EXPECT_EQ(bridge.Requests().size(), 2u);
}

TEST(RunTest, ChatLoopWaitsForTheLastReplyAfterEndOfInput) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    // --session is looked up first.
    if (Method(req) == "session.list") return {Answer(req, R"([{"id":"s0","chain_id":"c1"}])")};
    // The reply is held back while the input has already ended, so a chat that quit at end of file
    // would print only the message.
    return {Answer(req, kSendResult), "SLEEP 200",
            NodeEvent("c1", 2, "assistant", "message", "late but shown")};
  });
  // The last line has no newline: it still counts.
  Outcome o = RunCLI({"--socket", bridge.socket(), "chat", "--session", "s0"}, "only line");
  EXPECT_EQ(o.code, kExitOK) << o.err;
  EXPECT_EQ(o.out, "[1] you › only line\n    agent › late but shown\n");
  ASSERT_EQ(bridge.Requests().size(), 2u);
  EXPECT_EQ(Params(bridge.Requests()[1]),
            R"({"session_id":"s0","cwd":"/work/dir","text":"only line"})");
}

}  // namespace
}  // namespace dovrin::cli

namespace dovrin::cli {
namespace {

// A bridge that accepts every message (replying "re: TEXT"), refuses the text
// "bad", stops chains c2 and c1, and lists two sessions.
std::vector<std::string> ChatBridge(const json::Value& req) {
  // Requests are told apart by method, and whatever is left is taken for a message and asked for
  // its text. A further method that a test makes the client send needs its own branch above that
  // point, or it would be answered like a message.
  std::string method = Method(req);
  if (method == "chain.stop") return {Answer(req, R"({"stopped_chain_ids":["c2","c1"]})")};
  if (method == "session.list") {
    // The two ids share the start "s-ab", which makes that prefix ambiguous, and only s-abc
    // belongs to the tests' working directory.
    return {Answer(req, R"([{"id":"s-abc","chain_id":"cA","cwd":"/work/dir","title":"mine"},)"
                        R"({"id":"s-abd","chain_id":"cB","cwd":"/other","title":"theirs"}])")};
  }
  if (method == "session.resume") {
    return {Answer(req, R"({"session":{"id":"s-abd","chain_id":"cB","cwd":"/other"},"chain_id":"cB"})")};
  }
  std::string text(json::StringAt(req.at("params").get_object(), "text"));
  if (text == "bad") return {Failure(req, "request_failed", "read attachment: no such file")};
  return {Answer(req, kSendResult), NodeEvent("c1", 1, "assistant", "message", "re: " + text)};
}

TEST(RunTest, ChatCommandsAreCheckedAndNeverSentAsMessages) {
  FakeBridge bridge(ChatBridge);
  testkit::TempDir dir;
  std::string a = dir.str() + "/a.txt", b = dir.str() + "/b.txt";
  std::ofstream(a) << "a\n";
  std::ofstream(b) << "b\n";
  // Both files are attached and a is detached again, so only b goes out with the first message. A
  // doubled slash sends a text that begins with a single one, and "/usr/bin is gone", unlike /foo,
  // is sent as it stands. The misspelt /atach and the unknown /foo are reported, not sent.
  Outcome o = RunCLI({"--socket", bridge.socket(), "chat"},
                     "/attach nope.txt\n/attach " + a + "\n/attach " + b + "\n/detach " + a +
                         "\n/detach missing\n/foo bar\n/atach x\n//literal\n/usr/bin is gone\n"
                         "/stop\n/new\nafter new\n");
  // Refused commands make a script's chat fail, after it went on.
  EXPECT_EQ(o.code, kExitRequestFailed) << o.err;
  EXPECT_THAT(o.err, HasSubstr("cannot attach nope.txt: no such file or directory\n"));
  EXPECT_THAT(o.err, HasSubstr("missing is not attached (attached: " + b + ")"));
  EXPECT_THAT(o.err, HasSubstr("unknown command /foo; /help lists the commands"));
  EXPECT_THAT(o.err, HasSubstr("unknown command /atach (did you mean /attach?)"));
  EXPECT_THAT(o.err, HasSubstr("stopped: c2, c1"));
  EXPECT_THAT(o.err, HasSubstr("your next message starts a new session"));

  // The whole sequence is compared, which shows what the commands change: /stop names the chain of
  // the current session, c1, and /new makes the message after it go without a session_id.
  std::vector<std::string> sent;
  for (const auto& r : bridge.Requests()) sent.push_back(Method(r) + " " + Params(r));
  EXPECT_THAT(sent, ElementsAre(
                        R"(message.send {"cwd":"/work/dir","text":"/literal","attachments":[{"path":")" +
                            b + R"("}]})",
                        R"(message.send {"session_id":"s1","cwd":"/work/dir","text":"/usr/bin is gone"})",
                        R"(chain.stop {"chain_id":"c1","cwd":"/work/dir"})",
                        R"(message.send {"cwd":"/work/dir","text":"after new"})"));
  EXPECT_THAT(Lines(o.out), ElementsAre("[1] you › /literal", "    + " + b, "    agent › re: /literal",
                                        "[2] you › /usr/bin is gone",
                                        "    agent › re: /usr/bin is gone", "[3] you › after new",
                                        "    agent › re: after new"));
}

TEST(RunTest, ChatDropsTheAttachmentsOfAFailedMessage) {
  FakeBridge bridge(ChatBridge);
  testkit::TempDir dir;
  std::string a = dir.str() + "/a.txt";
  std::ofstream(a) << "a\n";
  // The first message is refused together with its attachment. If the list were kept, the same
  // file would go out again with the next message, so it is dropped and the user is told which one
  // it was.
  Outcome o = RunCLI({"--socket", bridge.socket(), "chat"}, "/attach " + a + "\nbad\ngood\n");
  EXPECT_EQ(o.code, kExitRequestFailed);
  EXPECT_THAT(o.err, HasSubstr("request_failed: read attachment: no such file\n"));
  EXPECT_THAT(o.err, HasSubstr("dropped the attachment(s) of that message: " + a));
  auto reqs = bridge.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(Params(reqs[0]), HasSubstr("attachments"));
  EXPECT_EQ(Params(reqs[1]), R"({"cwd":"/work/dir","text":"good"})");
  EXPECT_EQ(o.out, "[1] you › good\n    agent › re: good\n");
}

TEST(RunTest, ChatContinuesTheLatestSessionOfTheDirectoryAndResumesByPrefix) {
  FakeBridge bridge(ChatBridge);
  // --latest picks s-abc because its cwd is the client's; s-abd lies in another directory. In the
  // input, s-ab fits both ids and is refused, while s-abd fits one.
  Outcome o = RunCLI({"--socket", bridge.socket(), "chat", "--latest"},
                     "hi\n/resume s-ab\n/resume s-abd\n");
  EXPECT_EQ(o.code, kExitRequestFailed) << o.err;  // the ambiguous prefix
  EXPECT_THAT(o.err, HasSubstr("continuing session s-abc \"mine\""));
  EXPECT_THAT(o.err,
              HasSubstr("session \"s-ab\" is ambiguous: it starts 2 sessions (s-abc, s-abd)"));
  EXPECT_THAT(o.err, HasSubstr("resumed session s-abd"));
  std::vector<std::string> sent;
  for (const auto& r : bridge.Requests()) sent.push_back(Method(r) + " " + Params(r));
  // Each /resume fetches the list anew, so there are three lists in all: one for --latest, one for
  // the ambiguous prefix, which goes no further, and one before the resume itself.
  EXPECT_THAT(sent, ElementsAre(R"(session.list {"cwd":"/work/dir"})",
                                R"(message.send {"session_id":"s-abc","cwd":"/work/dir","text":"hi"})",
                                R"(session.list {"cwd":"/work/dir"})",
                                R"(session.list {"cwd":"/work/dir"})",
                                R"(session.resume {"session_id":"s-abd","cwd":"/work/dir"})"));
}

}  // namespace
}  // namespace dovrin::cli

namespace dovrin::cli {
namespace {

// Lists two chains and three sessions whose ids share starts, and answers
// every other request with the params it got.
std::vector<std::string> IdBridge(const json::Value& req) {
  const std::string method = Method(req);
  // The chains share "a53" and part at the fourth character, b or c; the first two sessions share
  // "5e55" and part at the fifth. Prefixes on either side of those points give the unique and the
  // ambiguous cases.
  if (method == "chain.list") {
    return {Answer(req, R"([{"id":"a53b5dce-1111-4000-8000-000000000001","status":"active"},)"
                        R"({"id":"a53c0000-2222-4000-8000-000000000002","status":"active"}])")};
  }
  if (method == "session.list") {
    return {Answer(req, R"([{"id":"5e551011-aaaa-4000-8000-000000000001","chain_id":"c1"},)"
                        R"({"id":"5e552022-bbbb-4000-8000-000000000002","chain_id":"c2"},)"
                        R"({"id":"77777777-cccc-4000-8000-000000000003","chain_id":"c3"}])")};
  }
  if (method == "message.send") return {Answer(req, kSendResult)};
  return {Answer(req, R"({"nodes":[]})")};
}

TEST(RunTest, IdsTakeUniquePrefixes) {
  FakeBridge bridge(IdBridge);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string sent;  // the params of the last request; empty: none but lookups
    std::string err;
  };
  // The client turns a prefix into a full id by listing chains or sessions first. One match is
  // filled into the request: a53b becomes the whole first id. Several matches or none end the run
  // with a message and no further request, and the ambiguous message shows each candidate by its
  // first eight characters. The options --chain and --session follow the same rule as a plain
  // argument.
  for (
      const auto& c : std::vector<Case>{
          {{"nodes", "a53b"},
           kExitOK,
           R"({"chain_id":"a53b5dce-1111-4000-8000-000000000001"})",
           ""},
          {{"nodes", "a53b5dce"},
           kExitOK,
           R"({"chain_id":"a53b5dce-1111-4000-8000-000000000001"})",
           ""},
          {{"page", "a53c", "--before", "9"},
           kExitOK,
           R"({"chain_id":"a53c0000-2222-4000-8000-000000000002","before_seq":9})",
           ""},
          {{"nodes", "a53"},
           kExitRequestFailed,
           "",
           "dovrin-code-cli: chain \"a53\" is ambiguous: it starts 2 chains (a53b5dce, a53c0000); "
           "type more of it (\"dovrin-code-cli chains\" lists them)\n"},
          {{"stop", "ffff"},
           kExitRequestFailed,
           "",
           "dovrin-code-cli: unknown chain \"ffff\" (\"dovrin-code-cli chains\" lists them)\n"},
          {{"app-open", "a1", "--chain", "a53c"},
           kExitOK,
           R"({"id":"a1","chain_id":"a53c0000-2222-4000-8000-000000000002"})",
           ""},
          {{"app-close", "i1", "--chain", "a53b"},
           kExitOK,
           R"({"instance":"i1","chain_id":"a53b5dce-1111-4000-8000-000000000001"})",
           ""},
          {{"resume", "--session", "777"},
           kExitOK,
           R"({"session_id":"77777777-cccc-4000-8000-000000000003","cwd":"/work/dir"})",
           ""},
          {{"send", "hi", "--session", "5e55"},
           kExitRequestFailed,
           "",
           "dovrin-code-cli: session \"5e55\" is ambiguous: it starts 2 sessions (5e551011, "
           "5e552022); type more of it (\"dovrin-code-cli sessions\" lists them)\n"},
          // An unknown session is refused, not replaced by a new one.
          {{"send", "hi", "--session", "nosuch"},
           kExitRequestFailed,
           "",
           "dovrin-code-cli: unknown session \"nosuch\" (\"dovrin-code-cli sessions\" lists "
           "them)\n"},
          {{"send", "hi", "--session", "5e552"},
           kExitOK,
           R"({"session_id":"5e552022-bbbb-4000-8000-000000000002","cwd":"/work/dir","text":"hi"})",
           ""},
      }) {
    const size_t before = bridge.Requests().size();
    std::vector<std::string> args{"--socket", bridge.socket(), "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunCLI(args);
    EXPECT_EQ(o.code, c.code) << c.args[1] << ": " << o.err;
    EXPECT_EQ(o.err, c.err) << c.args[1];
    auto reqs = bridge.Requests();
    // There is at least the lookup in each row, and back() on an empty list would be undefined, so
    // this stops the test first.
    ASSERT_GT(reqs.size(), before) << c.args[1];
    const std::string last = Method(reqs.back());
    if (c.sent.empty()) {
      EXPECT_TRUE(last == "chain.list" || last == "session.list") << last;
    } else {
      EXPECT_EQ(Params(reqs.back()), c.sent) << c.args[1];
    }
  }
}

TEST(RunTest, FullChainIdsAreSentWithoutALookup) {
  FakeBridge bridge(IdBridge);
  // The id is in full form but not in IdBridge's list. It goes to the bridge as it is, so a chain
  // the list leaves out can still be asked for, and one request is saved.
  Outcome o = RunCLI(
      {"--socket", bridge.socket(), "--json", "nodes", "0000aaaa-1111-4000-8000-000000000009"});
  EXPECT_EQ(o.code, kExitOK) << o.err;
  auto reqs = bridge.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Method(reqs[0]), "chain.nodes");
}

}  // namespace
}  // namespace dovrin::cli

namespace dovrin::cli {
namespace {

TEST(RunTest, ConfigKeysAreCheckedAgainstThePluginsSchema) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    if (Method(req) == "config.schema") {
      // Two modules, so that a key can exist and still belong to another plugin: "theme" is in the
      // schema but not under dovrin-code, and is refused like a misspelt one.
      return {Answer(req, R"({"modules":[{"module":"other","fields":[{"key":"theme"}]},)"
                          R"({"module":"dovrin-code","fields":[{"key":"socket_path"},)"
                          R"({"key":"history_limit"}]}]})")};
    }
    return {Answer(req, R"({"key":"history_limit","value":200})")};
  });
  Outcome bad = RunCLI({"--socket", bridge.socket(), "config-set", "history_limt", "200"});
  EXPECT_EQ(bad.code, kExitUsage);
  EXPECT_EQ(bad.err,
            "dovrin-code-cli: unknown configuration key \"history_limt\"; did you mean "
            "\"history_limit\"? (the keys of dovrin-code: socket_path, history_limit)\n");
  // A key of another module is not one of this plugin's either.
  Outcome other = RunCLI({"--socket", bridge.socket(), "config-set", "theme", "1"});
  EXPECT_EQ(other.code, kExitUsage);
  for (const auto& r : bridge.Requests()) EXPECT_EQ(Method(r), "config.schema");

  Outcome good = RunCLI({"--socket", bridge.socket(), "config-set", "history_limit", "200"});
  EXPECT_EQ(good.code, kExitOK) << good.err;
  // Three schema lookups, one for each run, and the update as the last; 200 typed as text is sent
  // as a number.
  ASSERT_EQ(bridge.Requests().size(), 4u);
  EXPECT_EQ(Params(bridge.Requests()[3]), R"({"key":"history_limit","value":200})");
}

TEST(RunTest, FailuresAreExplainedAndTheAPIRouteShownOnlyWhenVerbose) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    if (Method(req) == "model.select") {
      return {Failure(req, "request_failed", "unsupported model purpose")};
    }
    // The message begins with the route the host called. A plain run cuts everything up to
    // "plugins: "; --verbose shows it whole.
    return {Failure(req, "request_failed", "dovrin API GET /api/plugins: plugin store offline")};
  });
  Outcome plain = RunCLI({"--socket", bridge.socket(), "plugins"});
  EXPECT_EQ(plain.code, kExitRequestFailed);
  EXPECT_EQ(plain.err, "request_failed: plugin store offline\n");
  Outcome verbose = RunCLI({"--socket", bridge.socket(), "--verbose", "plugins"});
  EXPECT_EQ(verbose.err, "request_failed: dovrin API GET /api/plugins: plugin store offline\n");
  // The bridge only says that the purpose is unsupported; the client adds the word that was typed
  // and the names that can be used.
  Outcome purpose = RunCLI({"--socket", bridge.socket(), "select", "thinkin", "3"});
  EXPECT_EQ(purpose.code, kExitRequestFailed);
  EXPECT_THAT(purpose.err, HasSubstr("unsupported model purpose \"thinkin\"; the purposes are: "
                                     "brain_thinking, tool_multimodal, "));
}

}  // namespace
}  // namespace dovrin::cli

namespace dovrin::cli {
namespace {

TEST(RunTest, OutputWidthComesFromColumnsThenTheTerminalThenDefaults) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 40;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Case {
    int fd;
    const char* columns;
    size_t want;
  };
  // COLUMNS wins when it is wholly a positive number, even over a terminal: 60 beats 132. Zero, a
  // negative number and "wide" are passed over in favour of the terminal's 132. On the pipe "12x"
  // gives the default, not 12, so a number with something after it does not count.
  for (const auto& c : std::vector<Case>{
           {slave, nullptr, 132},
           {slave, "", 132},
           {slave, "60", 60},
           {slave, "wide", 132},
           {slave, "0", 132},
           {slave, "-5", 132},
           {pipe_fds[1], nullptr, kDefaultWidth},
           {pipe_fds[1], "220", 220},
           {pipe_fds[1], "12x", kDefaultWidth},
       }) {
    EXPECT_EQ(OutputWidth(c.fd, c.columns), c.want)
        << (c.fd == slave ? "terminal" : "pipe")
        << " COLUMNS=" << (c.columns ? c.columns : "(unset)");
  }
  close(master);
  close(slave);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(RunTest, SessionsTableFitsTheOutputWidth) {
  FakeBridge bridge([](const json::Value& req) -> std::vector<std::string> {
    return {Answer(req, R"([{"id":"a8891c2e-0b7e-4f0a-9d51-3c2b8e1f4a10","chain_id":)"
                        R"("c4bd0e2a-5e9f-4b8c-a1d2-7f3e6c5b4a39","cwd":"/home/developer/projects/)"
                        R"(payments-service/backend/api","title":"payments · fix the flaky retry )"
                        R"(test in the ledger","updated_at":"2027-01-02T10:11:12Z"}])")};
  });
  for (size_t width : {60u, 120u}) {
    std::ostringstream out, err;
    int in_fd = open("/dev/null", O_RDONLY);
    IO io{out, err, in_fd, false};
    // Set by hand, which is why this test does not use RunCLI: there the width stays at its
    // default.
    io.width = width;
    EXPECT_EQ(cli::Run({"--socket", bridge.socket(), "sessions"}, Environment{"/work/dir", ""}, io),
              kExitOK)
        << err.str();
    close(in_fd);
    for (const auto& l : Lines(out.str())) EXPECT_LE(RuneCount(l), width) << l;
    // The two spaces after the first eight characters show that the id was cut there; the full one
    // goes on with a hyphen.
    EXPECT_THAT(out.str(), HasSubstr("a8891c2e  "));
  }
}

}  // namespace
}  // namespace dovrin::cli

namespace dovrin::cli {
namespace {

// The watch loses its connection after nodes 1 and 2 of c1 and finds, once
// back, node 3 by catching up and node 4 pushed; the bridge either counts
// "from_seq" in (answering 2 and 3) or out (answering 3), and pushes 3 again.
TEST(RunTest, WatchReconnectsAndCatchesUpWithoutLosingOrRepeatingNodes) {
  for (bool inclusive : {true, false}) {
    std::atomic<int> pings{0};
    // Guards from_seqs, which the handler fills while the bridge serves the client and the test
    // reads at the end with the bridge still alive.
    std::mutex mu;
    std::vector<std::string> from_seqs;
    FakeBridge bridge([&](const json::Value& req) -> std::vector<std::string> {
      const std::string method = Method(req);
      // The first ping marks the first connection: it gets nodes 1 and 2 and is then cut off.
      // Pings after the reconnect get a bare answer, so node 3 can come only from catching up or
      // from the pushes tied to it.
      if (method == "ping" && pings++ == 0) {
        return {Answer(req, R"({"ok":true})"), NodeEvent("c1", 1, "user", "message", "one"),
                NodeEvent("c1", 2, "assistant", "message", "two"), "CLOSE"};
      }
      if (method == "ping") return {Answer(req, R"({"ok":true})")};
      if (method == "chain.nodes") {
        bool first = false;
        {
          std::lock_guard lk(mu);
          from_seqs.push_back(Params(req));
          first = from_seqs.size() == 1;
        }
        const std::string n2 =
            R"({"id":"n2","chain_id":"c1","sequence":2,"node_type":"message","role":"assistant","content":{"text":"two"}})";
        const std::string n3 =
            R"({"id":"n3","chain_id":"c1","sequence":3,"node_type":"message","role":"assistant","content":{"text":"three"}})";
        const std::string later = inclusive ? "[" + n3 + "]" : "[]";
        if (!first) return {Answer(req, later)};
        // With from_seq counted in, node 2 comes a second time; either way node 3 is both in the
        // answer and pushed. The client has to recognise these repeats by what it has already
        // shown.
        return {Answer(req, inclusive ? "[" + n2 + "," + n3 + "]" : "[" + n3 + "]"),
                NodeEvent("c1", 3, "assistant", "message", "three"),
                NodeEvent("c1", 4, "assistant", "message", "four")};
      }
      return {Answer(req, "{}")};
    });
    // The count of 4 takes in both connections. A repeated node that was counted would end the
    // watch early, before node 4, and a lost one would leave it waiting until the timeout.
    Outcome o = RunCLI({"--socket", bridge.socket(), "watch", "--count", "4", "--timeout", "20"});
    SCOPED_TRACE(inclusive ? "from_seq counted in" : "from_seq counted out");
    EXPECT_EQ(o.code, kExitOK) << o.err;
    EXPECT_THAT(Lines(o.out), ElementsAre("[c1] #1 user › one", "[c1] #2 agent › two",
                                          "[c1] #3 agent › three", "[c1] #4 agent › four"));
    EXPECT_THAT(o.err, HasSubstr("lost the connection to the bridge"));
    EXPECT_THAT(o.err, HasSubstr("watching " + bridge.socket() + " again"));
    std::lock_guard lk(mu);
    ASSERT_FALSE(from_seqs.empty());
    // Asking from 3 would lose node 3 on a bridge that leaves from_seq out, so the client starts
    // at 2, the last it saw, and drops the repeat.
    EXPECT_EQ(from_seqs[0], R"({"chain_id":"c1","limit":200,"from_seq":2})");
  }
}

}  // namespace
}  // namespace dovrin::cli
