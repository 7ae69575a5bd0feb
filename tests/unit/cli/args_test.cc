/*
 * Checks how command-line words become a Parsed result: either an invocation that describes a
 * request or a mode such as watch or chat, or an exit code with text for standard output or for
 * errors. ParseArgs gets its surroundings through an Environment argument, so most tests pass a
 * fixed one and compare fields, JSON text or whole messages. A parameterized table covers the
 * commands that map to one request and holds each checked result against the protocol schema. The
 * last tests write the printed completion scripts to a temporary directory and run them in zsh,
 * fish and bash, which must be installed. SubcommandsOfHelp reads the command names out of the
 * help text, so those completion tests follow the parser's own list.
 */
#include "cli/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/format.h"
#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "protocol/json_validate.h"
#include "protocol/protocol.h"
#include "protocol/schema.h"

namespace dovrin::cli {
namespace {

using ::testing::HasSubstr;

// The first value is the working directory that a relative --cwd is resolved against, and the
// second is the socket setting, empty here so that the default applies. The directory need not
// exist, because the default cwd is expected to pass unchecked.
Environment TestEnv() { return Environment{"/home/u/proj", ""}; }

// One command line with the request it must produce. The params are compared as text, so the order
// of members in the expected JSON matters.
struct MappingCase {
  std::vector<std::string> args;
  std::string method;
  std::string params;  // compact JSON, "" for no "params" at all
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// MappingCase. A failing row is then shown by its arguments instead of as raw bytes.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, MapsArgumentsToRequest) {
  const MappingCase& c = GetParam();
  Parsed p = ParseArgs(c.args, TestEnv());
  // ASSERT rather than EXPECT, because the lines below dereference the optional; on failure the
  // parser's own message is printed.
  ASSERT_TRUE(p.invocation.has_value()) << p.err;
  EXPECT_EQ(p.invocation->mode, Mode::kCall);
  EXPECT_EQ(p.invocation->method, c.method);
  // An absent params and an empty object are different results: "models" gives no params and so
  // "", while "token" gives "{}".
  std::string params = p.invocation->params ? CompactJSON(*p.invocation->params) : "";
  EXPECT_EQ(params, c.params);
  // What a sub-command builds is what the protocol schema allows.
  static const json::Value schema = protocol::ProtocolSchema();
  // The --no-check rows are left out since they break the schema on purpose: "no.such.method" is
  // not a method in it, and "hello" with params 7 is not an object.
  if (std::find(c.args.begin(), c.args.end(), "--no-check") == c.args.end()) {
    // The path is a JSON Pointer, which splits at slashes only, so a dotted name such as
    // "chain.nodes.page" is a single key. A null result ends the test here, before the schema's
    // params are used.
    ASSERT_NE(json::FindPointer(schema, "/methods/" + c.method), nullptr) << c.method;
    // A request without params has nothing to validate; for it, the method's presence in the
    // schema is the whole check.
    if (p.invocation->params) {
      auto st = json::Validate(schema, "/methods/" + c.method + "/params", *p.invocation->params);
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
  }
}

// Relative paths are joined to the test directory and tidied: "sub/../../other/" under
// /home/u/proj becomes /home/u/other. An empty --cwd is sent as "" by "chains" but left out by
// "resume". The "send" and "resume" rows that name a directory use /tmp or /, which exist, because
// these commands reject a missing one. "provider-add" sends api_key and both supports flags even
// when not given, while "provider-update" sends just what was given. "app-close" keeps its 7 as a
// string, unlike the numeric ids of models and providers.
INSTANTIATE_TEST_SUITE_P(
    EverySubcommand, MappingTest,
    ::testing::Values(
        MappingCase{{"ping"}, "ping", ""},
        MappingCase{{"hello"}, "hello", R"({"cwd":"/home/u/proj"})"},
        MappingCase{{"hello", "--cwd", "sub/../../other/"}, "hello", R"({"cwd":"/home/u/other"})"},
        MappingCase{{"sessions", "--cwd", "/srv//app/."}, "session.list", R"({"cwd":"/srv/app"})"},
        MappingCase{{"chains", "--cwd", ""}, "chain.list", R"({"cwd":""})"},
        MappingCase{{"context"}, "workspace.context", R"({"cwd":"/home/u/proj"})"},
        MappingCase{{"send", "fix the <b> tag & test", "--attach", "a.txt", "--attach", "dir/",
                     "--session", "s1", "--chain", "c2"},
                    "message.send",
                    R"({"session_id":"s1","chain_id":"c2","cwd":"/home/u/proj",)"
                    R"("text":"fix the \u003cb\u003e tag \u0026 test",)"
                    R"("attachments":[{"path":"a.txt"},{"path":"dir/"}]})"},
        MappingCase{
            {"send", "hi", "--cwd", "/tmp"}, "message.send", R"({"cwd":"/tmp","text":"hi"})"},
        MappingCase{{"nodes", "c1"}, "chain.nodes", R"({"chain_id":"c1"})"},
        MappingCase{{"nodes", "c1", "--limit", "20", "--from", "7"},
                    "chain.nodes",
                    R"({"chain_id":"c1","limit":20,"from_seq":7})"},
        MappingCase{{"page", "c1", "--before", "40", "--limit", "10"},
                    "chain.nodes.page",
                    R"({"chain_id":"c1","before_seq":40,"limit":10})"},
        MappingCase{{"stop", "c1"}, "chain.stop", R"({"chain_id":"c1","cwd":"/home/u/proj"})"},
        MappingCase{{"resume", "--chain", "c1"},
                    "session.resume",
                    R"({"chain_id":"c1","cwd":"/home/u/proj"})"},
        MappingCase{
            {"resume", "--session", "s1", "--cwd", ""}, "session.resume", R"({"session_id":"s1"})"},
        MappingCase{
            {"resume", "c1"}, "session.resume", R"({"chain_id":"c1","cwd":"/home/u/proj"})"},
        MappingCase{{"resume", "c1", "--chain", "c1", "--cwd", "/"},
                    "session.resume",
                    R"({"chain_id":"c1","cwd":"/"})"},
        MappingCase{{"chain-resume", "c1"}, "chain.resume", R"({"chain_id":"c1"})"},
        MappingCase{{"models"}, "model.list", ""},
        MappingCase{{"select", "brain_thinking", "42"},
                    "model.select",
                    R"({"purpose":"brain_thinking","model_id":42})"},
        // The model first, as the chat's /model takes it; the purpose defaults to the main one.
        MappingCase{
            {"select", "42"}, "model.select", R"({"purpose":"brain_thinking","model_id":42})"},
        MappingCase{{"select", "7", "tool_multimodal"},
                    "model.select",
                    R"({"purpose":"tool_multimodal","model_id":7})"},
        MappingCase{{"providers"}, "provider.list", ""},
        // A command's flags put before the command are read as its own.
        MappingCase{
            {"--limit", "20", "nodes", "c1"}, "chain.nodes", R"({"chain_id":"c1","limit":20})"},
        MappingCase{{"--json", "--from=3", "--socket", "/s", "nodes", "c1"},
                    "chain.nodes",
                    R"({"chain_id":"c1","from_seq":3})"},
        MappingCase{{"--cwd", "/", "sessions"}, "session.list", R"({"cwd":"/"})"},
        MappingCase{{"provider-add", "--name", "Local", "--type", "openai", "--api-base",
                     "http://h/v1/", "--api-key", "k", "--model-id", "m1", "--supports-tools"},
                    "provider.add",
                    R"({"name":"Local","type":"openai","api_base":"http://h/v1/","api_key":"k",)"
                    R"("model_id":"m1","supports_tools":true,"supports_vision":false})"},
        MappingCase{{"provider-add", "--name", "A", "--type", "anthropic", "--api-base", "u",
                     "--model-id", "m", "--display-name", "Big", "--supports-vision"},
                    "provider.add",
                    R"({"name":"A","type":"anthropic","api_base":"u","api_key":"","model_id":"m",)"
                    R"("display_name":"Big","supports_tools":false,"supports_vision":true})"},
        MappingCase{{"provider-update", "3", "--name", "N", "--type", "responses", "--api-base",
                     "u", "--enabled", "false"},
                    "provider.update",
                    R"({"id":3,"name":"N","type":"responses","api_base":"u","enabled":false})"},
        MappingCase{{"provider-update", "3", "--name", "N", "--type", "openai", "--api-base", "u",
                     "--api-key", "new"},
                    "provider.update",
                    R"({"id":3,"name":"N","type":"openai","api_base":"u","api_key":"new"})"},
        MappingCase{{"provider-update", "3", "--enabled", "false"},
                    "provider.update",
                    R"({"id":3,"enabled":false})"},
        MappingCase{{"provider-sync", "3"}, "provider.sync", R"({"provider_id":3})"},
        MappingCase{{"config"}, "config.schema", ""},
        MappingCase{{"config-set", "theme", R"("dark")"},
                    "config.update",
                    R"({"key":"theme","value":"dark"})"},
        MappingCase{{"config-set", "history_limit", "200"},
                    "config.update",
                    R"({"key":"history_limit","value":200})"},
        MappingCase{{"config-set", "obj", R"({"z":1,"a":[true,null]})"},
                    "config.update",
                    R"({"key":"obj","value":{"z":1,"a":[true,null]}})"},
        MappingCase{{"token"}, "auth.token.status", "{}"},
        MappingCase{{"token", "--reveal"}, "auth.token.status", R"({"reveal":true})"},
        MappingCase{{"token-regenerate"}, "auth.token.regenerate", ""},
        MappingCase{{"plugins"}, "plugins.list", ""},
        MappingCase{{"plugin-enable", "p1"}, "plugins.enable", R"({"id":"p1"})"},
        MappingCase{{"plugin-disable", "p1"}, "plugins.disable", R"({"id":"p1"})"},
        MappingCase{{"plugin-reload", "p1"}, "plugins.reload", R"({"id":"p1"})"},
        MappingCase{{"skills"}, "skills.list", "{}"},
        MappingCase{{"skills", "--routing-key", "k"}, "skills.list", R"({"routing_key":"k"})"},
        MappingCase{{"skill-activate", "lint", "--routing-key", "k"},
                    "skills.activate",
                    R"({"name":"lint","routing_key":"k"})"},
        MappingCase{{"skill-deactivate", "lint"}, "skills.deactivate", R"({"name":"lint"})"},
        MappingCase{{"apps"}, "applications.list", ""},
        MappingCase{{"app-install", "/opt/app"}, "applications.install", R"({"path":"/opt/app"})"},
        MappingCase{{"app-install", "no-such-dir-here"},
                    "applications.install",
                    R"({"path":"no-such-dir-here"})"},
        MappingCase{{"app-open", "a1", "--chain", "c1", "--config", "{}"},
                    "applications.open",
                    R"({"id":"a1","chain_id":"c1","config":{}})"},
        MappingCase{{"app-open", "a1"}, "applications.open", R"({"id":"a1"})"},
        MappingCase{{"app-close", "7", "--chain", "c1"},
                    "applications.close",
                    R"({"instance":"7","chain_id":"c1"})"},
        MappingCase{{"shutdown"}, "daemon.shutdown", ""},
        MappingCase{{"raw", "chain.list", R"({"cwd":"/x"})"}, "chain.list", R"({"cwd":"/x"})"},
        MappingCase{{"raw", "chain.nodes", R"({"chain_id":"c1","limit":null,"x":1})"},
                    "chain.nodes",
                    R"({"chain_id":"c1","limit":null,"x":1})"},
        MappingCase{{"raw", "ping", "[1]"}, "ping", "[1]"},
        MappingCase{{"raw", "--no-check", "no.such.method"}, "no.such.method", ""},
        MappingCase{{"raw", "hello", "7", "--no-check"}, "hello", "7"}));

TEST(ArgsTest, GlobalOptionsGoBeforeOrAfterTheSubcommand) {
  // Both orders must give the same result, so the two command lines share one set of checks.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "--socket", "/s.sock", "ping"}, {"ping", "--json", "--socket", "/s.sock"}}) {
    Parsed p = ParseArgs(args, TestEnv());
    ASSERT_TRUE(p.invocation.has_value()) << p.err;
    EXPECT_TRUE(p.invocation->json);
    EXPECT_EQ(p.invocation->socket, "/s.sock");
  }
}

TEST(ArgsTest, WatchAndChatOptions) {
  // The timeout takes fractions of a second, so 1.5 must not be cut to 1.
  Parsed w = ParseArgs({"watch", "--count", "2", "--timeout", "1.5"}, TestEnv());
  ASSERT_TRUE(w.invocation.has_value()) << w.err;
  EXPECT_EQ(w.invocation->mode, Mode::kWatch);
  EXPECT_EQ(w.invocation->watch.count, 2);
  EXPECT_DOUBLE_EQ(w.invocation->watch.timeout_seconds, 1.5);

  // With no options given, the values below are the parser's defaults, and cwd falls back to the
  // environment's directory.
  Parsed d = ParseArgs({"chat"}, TestEnv());
  ASSERT_TRUE(d.invocation.has_value()) << d.err;
  EXPECT_EQ(d.invocation->mode, Mode::kChat);
  EXPECT_EQ(d.invocation->chat.cwd, "/home/u/proj");
  // The option is held as an optional because an empty message is a valid one: no value means that
  // --once was not given, and "" means that it was given as empty.
  EXPECT_FALSE(d.invocation->chat.once.has_value());
  EXPECT_EQ(d.invocation->chat.until_role, "assistant");
  EXPECT_EQ(d.invocation->chat.until_type, "message");
  // Not given: a conversation's turn has no limit (--once keeps 30 s).
  EXPECT_LT(d.invocation->chat.timeout_seconds, 0);
  // An explicit 0 has to stay 0, distinct from the negative value that marks a timeout nobody
  // gave.
  Parsed unlimited = ParseArgs({"chat", "--timeout", "0"}, TestEnv());
  ASSERT_TRUE(unlimited.invocation.has_value()) << unlimited.err;
  EXPECT_DOUBLE_EQ(unlimited.invocation->chat.timeout_seconds, 0);

  // Sets each chat option to something other than its default. The relative "w" becomes
  // /home/u/proj/w, and the empty --once and --until-type must survive as given instead of falling
  // back to defaults.
  Parsed c = ParseArgs({"chat", "--cwd", "w", "--session", "s1", "--once", "", "--until-role",
                        "tool", "--until-type", "", "--timeout", "2", "--attach", "x"},
                       TestEnv());
  ASSERT_TRUE(c.invocation.has_value()) << c.err;
  EXPECT_EQ(c.invocation->chat.cwd, "/home/u/proj/w");
  EXPECT_EQ(c.invocation->chat.session_id, "s1");
  ASSERT_TRUE(c.invocation->chat.once.has_value());
  EXPECT_EQ(*c.invocation->chat.once, "");
  EXPECT_EQ(c.invocation->chat.until_role, "tool");
  EXPECT_EQ(c.invocation->chat.until_type, "");
  EXPECT_DOUBLE_EQ(c.invocation->chat.timeout_seconds, 2);
  EXPECT_EQ(c.invocation->chat.attachments, std::vector<std::string>{"x"});
}

TEST(ArgsTest, UsageErrorsExitWithUsageStatus) {
  // The first row is an empty command line. "select" needs a model id, so one purpose alone or two
  // purposes fail, as do a negative id and one too long for 64 bits. "config-set" wants its value
  // as JSON, so the bare word dark fails where "dark" with its quotes would pass. A chat timeout
  // of -1 is refused although a negative number is what the parser itself stores for "not given".
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nosuch"},
      {"send"},
      {"nodes"},
      {"nodes", "c1", "--limit", "many"},
      {"page", "c1"},
      {"select", "brain_thinking"},
      {"select", "brain_thinking", "tool_multimodal"},
      {"select", "-3"},
      {"select", "99999999999999999999999"},
      {"config-set", "theme", "dark"},
      {"app-open", "a1", "--config", "[1]"},
      {"raw", "m", "{bad"},
      {"ping", "extra"},
      {"chat", "--timeout", "-1"},
  };
  for (const auto& args : cases) {
    Parsed p = ParseArgs(args, TestEnv());
    // Each message carries the printed arguments, since the checks do not stop the loop and the
    // failing row could not be told apart otherwise.
    std::string joined = ::testing::PrintToString(args);
    EXPECT_FALSE(p.invocation.has_value()) << joined;
    EXPECT_EQ(p.exit_code, kExitUsage) << joined;
    EXPECT_FALSE(p.err.empty()) << joined;
  }
}

TEST(ArgsTest, HelpForProgramAndSubcommands) {
  // A command line and a fragment that its output must contain; a fragment is enough, so help can
  // be reworded without touching this test.
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  };
  // The subcommand rows look for a flag of that command, which shows that its own help was
  // printed. The version row pins the program version and the protocol number, so it has to change
  // together with them.
  for (const auto& c : std::vector<Case>{{{"--help"}, "watch"},
                                         {{"send", "--help"}, "--attach"},
                                         {{"chat", "-h"}, "--until-role"},
                                         {{"watch", "--help"}, "--count"},
                                         {{"--version"}, "dovrin-code-cli 1.0.0 (client protocol 4)"}}) {
    Parsed p = ParseArgs(c.args, TestEnv());
    // Help and version end the run successfully, yet leave no invocation: a caller has to look at
    // the exit code and the output, not take a missing invocation for an error.
    EXPECT_FALSE(p.invocation.has_value());
    EXPECT_EQ(p.exit_code, kExitOK);
    EXPECT_THAT(p.out, HasSubstr(c.expect));
  }
}

TEST(ArgsTest, SchemaIsPrintedWithoutARequest) {
  Parsed p = ParseArgs({"schema"}, TestEnv());
  EXPECT_FALSE(p.invocation.has_value());
  EXPECT_EQ(p.exit_code, kExitOK);
  // Compared in full, so nothing may be added around the schema text.
  EXPECT_EQ(p.out, protocol::ProtocolSchemaText());
}

TEST(ArgsTest, SocketComesFromFlagThenEnvironmentThenDefault) {
  // The default path and the "~" row below are both expected under this home directory. The call
  // changes the environment of the whole process, so tests that run later in it see the same
  // value.
  setenv("HOME", "/home/tester", 1);
  // An empty string stands for a flag or an environment value that was not given.
  struct Case {
    std::string flag, env, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/f.sock", "/e.sock", "/f.sock"},
           {"", " /e.sock\n", "/e.sock"},
           {"", "", "/home/tester/.dovrin/run/dovrin-code.sock"},
           {"", "   ", "/home/tester/.dovrin/run/dovrin-code.sock"},
           {"~/x.sock", "", "/home/tester/x.sock"},
           {"tcp://127.0.0.1:9", "/e.sock", "tcp://127.0.0.1:9"},
       }) {
    EXPECT_EQ(ResolveSocket(c.flag, Environment{"/", c.env}), c.want) << c.flag << "|" << c.env;
  }
  // The rows above call ResolveSocket directly; this one shows that ParseArgs uses the
  // environment's value when there is no --socket.
  Parsed p = ParseArgs({"ping"}, Environment{"/", "/from-env.sock"});
  ASSERT_TRUE(p.invocation.has_value());
  EXPECT_EQ(p.invocation->socket, "/from-env.sock");
}

// The first line of a usage error, without the program's prefix.
std::string UsageLine(const Parsed& p) {
  // Text without a newline is taken whole, because find then returns npos and substr stops at the
  // end.
  std::string line = p.err.substr(0, p.err.find('\n'));
  const std::string prefix = "dovrin-code-cli: ";
  // A line that lacks the prefix comes back with a "!" in front, so it cannot match an expected
  // text by accident and the failure shows what was printed.
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : "!" + line;
}

TEST(ArgsTest, UsageErrorsNameTheProblemOnceAndPointAtTheHelp) {
  // The two expected lines are kept apart so that the help line, which depends on the command, can
  // be checked with its own text.
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the first line, after "dovrin-code-cli: "
    std::string help;  // the second line
  };
  // The general pointer, expected where no valid command was recognized; once one is known, the
  // second line names that command's help.
  const std::string any = "Run \"dovrin-code-cli --help\" for usage.";
  // In the "--limt 5 nodes c1" row the bad flag comes before its command, yet the message and the
  // suggestion belong to "nodes". A suggestion appears for a near miss, including one in letter
  // case such as "Nodes", but not for "frobnicate", which resembles no command. The --cwd rows
  // depend on the machine: /nonexistent must be missing and /etc/hostname must be an ordinary
  // file.
  for (const auto& c : std::vector<Case>{
           {{}, "a command is required", any},
           {{"--json"}, "a command is required", any},
           {{"sesions"}, R"(unknown command "sesions"; did you mean "sessions"?)", any},
           {{"--socket", "/s", "Nodes", "c1"},
            R"(unknown command "Nodes"; did you mean "nodes"?)",
            any},
           {{"frobnicate"}, R"(unknown command "frobnicate")", any},
           // A flag before the command is named, with the command it is not a flag of.
           {{"--limt", "5", "nodes", "c1"},
            R"(unknown flag "--limt" for "nodes"; did you mean "--limit"?)",
            "Run \"dovrin-code-cli nodes --help\" for usage."},
           {{"--limit", "5", "sessions"},
            R"(unknown flag "--limit" for "sessions")",
            "Run \"dovrin-code-cli sessions --help\" for usage."},
           {{"--jsn"}, R"(unknown flag "--jsn"; did you mean "--json"?)", any},
           {{"help", "nosuch"}, R"(unknown command "nosuch")", any},
           {{"nodes", "c1", "--limt", "5"},
            R"(unknown flag "--limt" for "nodes"; did you mean "--limit"?)",
            "Run \"dovrin-code-cli nodes --help\" for usage."},
           {{"send", "hi", "--attach=a", "--sesion=s"},
            R"(unknown flag "--sesion" for "send"; did you mean "--session"?)",
            "Run \"dovrin-code-cli send --help\" for usage."},
           {{"ping", "--jsn"},
            R"(unknown flag "--jsn" for "ping"; did you mean "--json"?)",
            "Run \"dovrin-code-cli ping --help\" for usage."},
           {{"nodes", "c1", "--limit", "-5"},
            "--limit must not be negative (got -5)",
            "Run \"dovrin-code-cli nodes --help\" for usage."},
           {{"nodes", "c1", "--from=-1"},
            "--from must not be negative (got -1)",
            "Run \"dovrin-code-cli nodes --help\" for usage."},
           {{"page", "c1", "--before", "-3"},
            "--before must not be negative (got -3)",
            "Run \"dovrin-code-cli page --help\" for usage."},
           {{"send", "hi", "--cwd", "/nonexistent/dir"},
            "--cwd /nonexistent/dir: no such file or directory",
            "Run \"dovrin-code-cli send --help\" for usage."},
           {{"send", "hi", "--cwd", "/etc/hostname"},
            "--cwd /etc/hostname: not a directory",
            "Run \"dovrin-code-cli send --help\" for usage."},
           {{"resume", "--cwd", "/nonexistent"},
            "--cwd /nonexistent: no such file or directory",
            "Run \"dovrin-code-cli resume --help\" for usage."},
           {{"resume", "c1", "--chain", "c2"},
            "two different chains given: c1 and --chain c2",
            "Run \"dovrin-code-cli resume --help\" for usage."},
           {{"ping", "extra"},
            "the following argument was not expected: extra",
            "Run \"dovrin-code-cli ping --help\" for usage."},
           {{"provider-update", "3"},
            "nothing to change: give --name, --type, --api-base, --enabled or a key",
            "Run \"dovrin-code-cli provider-update --help\" for usage."},
       }) {
    Parsed p = ParseArgs(c.args, TestEnv());
    std::string joined = ::testing::PrintToString(c.args);
    EXPECT_FALSE(p.invocation.has_value()) << joined;
    EXPECT_EQ(p.exit_code, kExitUsage) << joined;
    EXPECT_EQ(UsageLine(p), c.line) << joined;
    // The full text is compared, so a problem stated twice or any third line fails, even when the
    // first line is right.
    EXPECT_EQ(p.err, "dovrin-code-cli: " + c.line + "\n" + c.help + "\n") << joined;
  }
  // Flags after "--" are not flags, and --help still wins over a bad word.
  EXPECT_TRUE(ParseArgs({"send", "--", "--not-a-flag"}, TestEnv()).invocation.has_value());
  // "nodes" without a chain is a usage error in an earlier test; asking for help has to win over
  // the missing argument.
  EXPECT_EQ(ParseArgs({"nodes", "--help"}, TestEnv()).exit_code, kExitOK);
}

// "raw" takes a method name and JSON as typed, so the schema is what catches mistakes in them
// before a request is built.
TEST(ArgsTest, RawChecksMethodAndParamsAgainstTheSchema) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Messages give the path to the bad value, with array positions counted from zero: in the
  // attachments row the second path is the number 7, hence "attachments[1].path". The syntax error
  // is at offset 1 because the brace at offset 0 is fine and the letter after it is not. "LIMIT"
  // is reported under the schema's spelling, "limit".
  for (const auto& c : std::vector<Case>{
           {{"raw", "chain.lst"}, R"(unknown method "chain.lst"; did you mean "chain.list"?)"},
           {{"raw", "sessions.list", "{}"},
            R"(unknown method "sessions.list"; did you mean "session.list"?)"},
           {{"raw", "chain.list", "[]"}, "params: expected object, got array"},
           {{"raw", "hello", "7"}, "params: expected object, got number"},
           {{"raw", "chain.nodes", R"({"limit":"20"})"},
            "params.limit: expected integer or null, got string"},
           {{"raw", "model.select", R"({"model_id":-1})"},
            "params.model_id: must be at least 0, got -1"},
           {{"raw", "message.send", R"({"attachments":[{"path":"a"},{"path":7}]})"},
            "params.attachments[1].path: expected string or null, got number"},
           {{"raw", "applications.open", R"({"config":"x"})"},
            "params.config: expected object or null, got string"},
           {{"raw", "chain.list", "{bad"}, "params: invalid JSON: syntax error at offset 1"},
           // the bridge reads keys without regard to case, and so does the check
           {{"raw", "chain.nodes", R"({"LIMIT":"x"})"},
            "params.limit: expected integer or null, got string"},
       }) {
    Parsed p = ParseArgs(c.args, TestEnv());
    std::string joined = ::testing::PrintToString(c.args);
    EXPECT_FALSE(p.invocation.has_value()) << joined;
    EXPECT_EQ(p.exit_code, kExitUsage) << joined;
    EXPECT_EQ(UsageLine(p), c.line) << joined;
  }

  // Members the method does not read are sent, with a warning each.
  struct Warned {
    std::vector<std::string> args;
    std::string err;
  };
  // In the first row "chain" is warned about but "Limit" is not, as it matches "limit" without
  // regard to case. "ping" gives no warning for its extra member, and --no-check turns the
  // warnings off for the same mistake as in the first row.
  for (const auto& c : std::vector<Warned>{
           {{"raw", "chain.nodes", R"({"chain":"c1","Limit":3})"},
            "dovrin-code-cli: warning: chain.nodes reads no member \"chain\" (it is ignored); "
            "did you mean \"chain_id\"?\n"},
           {{"raw", "hello", R"({"cwd":"/","zzz":1})"},
            "dovrin-code-cli: warning: hello reads no member \"zzz\" (it is ignored)\n"},
           {{"raw", "ping", R"({"anything":1})"}, ""},
           {{"raw", "--no-check", "chain.nodes", R"({"chain":"c1"})"}, ""},
       }) {
    Parsed p = ParseArgs(c.args, TestEnv());
    ASSERT_TRUE(p.invocation.has_value()) << p.err;
    // An exact comparison, so an empty expected text proves that there was no warning.
    EXPECT_EQ(p.err, c.err) << ::testing::PrintToString(c.args);
  }
}

// The invocation's confirm text carries the decision: non-empty means that the user has to be
// asked first, empty means go ahead.
TEST(ArgsTest, DestructiveCommandsAskUnlessTold) {
  for (const char* cmd : {"shutdown", "token-regenerate"}) {
    Parsed ask = ParseArgs({cmd}, TestEnv());
    ASSERT_TRUE(ask.invocation.has_value()) << ask.err;
    // Checks just that there is a question, so its wording is free to change.
    EXPECT_FALSE(ask.invocation->confirm.empty()) << cmd;
    for (const char* yes : {"--yes", "-y"}) {
      Parsed told = ParseArgs({cmd, yes}, TestEnv());
      ASSERT_TRUE(told.invocation.has_value()) << told.err;
      EXPECT_EQ(told.invocation->confirm, "") << cmd << " " << yes;
    }
  }
  // A command that destroys nothing must not ask, even without --yes.
  Parsed plain = ParseArgs({"ping"}, TestEnv());
  ASSERT_TRUE(plain.invocation.has_value());
  EXPECT_EQ(plain.invocation->confirm, "");
}

TEST(ArgsTest, APIKeyComesFromAFlagStandardInputOrTheEnvironment) {
  Environment env = TestEnv();
  // Stands in for the process environment and covers the three states that matter: set, set but
  // empty, and not set at all.
  env.lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "MY_KEY") return "from-env";
    if (name == "EMPTY_KEY") return "";
    return std::nullopt;
  };
  // A complete "provider-add" apart from the key, so the outcome of each case below depends on the
  // key options alone.
  const std::vector<std::string> add = {"provider-add", "--name", "n",       "--type",
                                        "openai",       "--api-base", "u", "--model-id", "m"};
  // Works on a copy of the base arguments, so options from one case do not leak into the next.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = add;
    args.insert(args.end(), more.begin(), more.end());
    return ParseArgs(args, env);
  };
  Parsed from_env = with({"--api-key-env", "MY_KEY"});
  ASSERT_TRUE(from_env.invocation.has_value()) << from_env.err;
  // The key's value, not the variable's name, must end up in the request.
  EXPECT_EQ(json::StringAt(from_env.invocation->params->as_object(), "api_key"), "from-env");
  EXPECT_EQ(from_env.invocation->secret_from_stdin, "");

  Parsed from_stdin = with({"--api-key-stdin"});
  ASSERT_TRUE(from_stdin.invocation.has_value()) << from_stdin.err;
  // For standard input the invocation holds no key but the name of the params member it belongs
  // in, "api_key".
  EXPECT_EQ(from_stdin.invocation->secret_from_stdin, "api_key");

  Parsed update = ParseArgs({"provider-update", "4", "--api-key-env", "MY_KEY"}, env);
  ASSERT_TRUE(update.invocation.has_value()) << update.err;
  // With "provider-update" the key may be the only change, and the other fields must stay out of
  // the params.
  EXPECT_EQ(CompactJSON(*update.invocation->params), R"({"id":4,"api_key":"from-env"})");
  Parsed update_stdin = ParseArgs({"provider-update", "4", "--api-key-stdin"}, env);
  ASSERT_TRUE(update_stdin.invocation.has_value()) << update_stdin.err;
  EXPECT_EQ(update_stdin.invocation->secret_from_stdin, "api_key");

  // An empty variable is reported like an unset one, so a blank key is not sent by mistake. The
  // key sources exclude each other, and giving two is an error instead of one silently winning.
  for (const auto& bad : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--api-key-env", "UNSET_KEY"}, "--api-key-env: UNSET_KEY is not set"},
           {{"--api-key-env", "EMPTY_KEY"}, "--api-key-env: EMPTY_KEY is not set"},
           {{"--api-key", "k", "--api-key-stdin"}, "--api-key excludes --api-key-stdin"},
           {{"--api-key-stdin", "--api-key-env", "MY_KEY"},
            "--api-key-stdin excludes --api-key-env"},
       }) {
    Parsed p = with(bad.first);
    EXPECT_EQ(p.exit_code, kExitUsage);
    EXPECT_EQ(UsageLine(p), bad.second);
  }
}

TEST(ArgsTest, ProviderUpdateReadsBackWhatItIsNotGiven) {
  // Name, type, address and enabled state are all given, so nothing has to be read back. The key
  // is not among these: it is missing here and still does not count as a gap.
  Parsed all = ParseArgs({"provider-update", "3", "--name", "N", "--type", "openai", "--api-base",
                          "u", "--enabled", "true"},
                         TestEnv());
  ASSERT_TRUE(all.invocation.has_value()) << all.err;
  EXPECT_FALSE(all.invocation->complete_provider.has_value());
  // Each row leaves out at least one of the four fields; the last lacks --enabled alone, which is
  // enough to need the stored provider.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"provider-update", "3", "--name", "N"},
           {"provider-update", "3", "--enabled", "false"},
           {"provider-update", "3", "--api-key", "k"},
           {"provider-update", "3", "--name", "N", "--type", "openai", "--api-base", "u"}}) {
    Parsed p = ParseArgs(args, TestEnv());
    ASSERT_TRUE(p.invocation.has_value()) << p.err;
    // The value is the id of the provider to read, the 3 from the command line.
    EXPECT_EQ(p.invocation->complete_provider, std::optional<uint64_t>(3))
        << ::testing::PrintToString(args);
  }
}

// The subcommands CLI11's own help lists.
std::vector<std::string> SubcommandsOfHelp() {
  Parsed help = ParseArgs({"--help"}, TestEnv());
  std::vector<std::string> names;
  size_t at = help.out.find("Subcommands:");
  // ASSERT macros return without a value and cannot be used in a function that returns a vector.
  // If the heading is missing, the substr below throws std::out_of_range, so the test still ends
  // as a failure.
  EXPECT_NE(at, std::string::npos);
  std::istringstream lines(help.out.substr(at));
  std::string line;
  // Drops the heading line itself, so the loop starts at the first entry.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    // An entry has its name in the third column, after two spaces; a wrapped description has a
    // space there and is skipped. The length test comes first because line[2] is read after it.
    if (line.size() < 3 || line[0] != ' ' || line[2] == ' ') continue;
    // For a line "  nodes   ..." the next space is at index 7, so 7 - 2 = 5 characters are taken,
    // giving "nodes". A name with nothing after it runs to the end of the line.
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST(ArgsTest, HelpIsACommand) {
  struct Case {
    // Two command lines that must print the same text.
    std::vector<std::string> help, same_as;
  };
  for (const auto& c : std::vector<Case>{{{"help"}, {"--help"}},
                                         {{"help", "nodes"}, {"nodes", "--help"}},
                                         {{"--json", "help", "chat"}, {"chat", "--help"}}}) {
    Parsed got = ParseArgs(c.help, TestEnv());
    Parsed want = ParseArgs(c.same_as, TestEnv());
    EXPECT_FALSE(got.invocation.has_value());
    EXPECT_EQ(got.exit_code, kExitOK) << got.err;
    // Without this, two empty outputs would count as equal and the comparison below would prove
    // nothing.
    EXPECT_FALSE(got.out.empty());
    EXPECT_EQ(got.out, want.out) << c.help.back();
  }
  // Guards against both forms printing the general help: --limit belongs to the help of "nodes".
  EXPECT_NE(ParseArgs({"help", "nodes"}, TestEnv()).out.find("--limit"), std::string::npos);
}

// What zsh and fish offer for a partly typed line, from the scripts the
// client prints (zsh's completion built-ins are stood in for by functions that
// print what they are given).
TEST(ArgsTest, ZshAndFishCompletionComplete) {
  // Holds the two scripts and also serves as the directory for the file name case below, so the
  // names "completion.zsh" and "completion.fish" are part of the expected results.
  testkit::TempDir dir;
  std::map<std::string, std::string> scripts;
  for (const char* shell : {"zsh", "fish"}) {
    Parsed p = ParseArgs({"completion", shell}, TestEnv());
    ASSERT_EQ(p.exit_code, kExitOK) << p.err;
    scripts[shell] = dir.str() + "/completion." + shell;
    // The stream is a temporary, destroyed at the end of the statement, so the file is written out
    // and closed before a shell opens it.
    std::ofstream(scripts[shell]) << p.out;
    for (const auto& name : SubcommandsOfHelp()) {
      EXPECT_NE(p.out.find(name), std::string::npos) << shell << ": " << name;
    }
    // With -n the shell parses the script without running it, so a syntax error shows up here and
    // not as a puzzling lack of offers later.
    testkit::Output syntax = testkit::Run({"/usr/bin/env", shell, "-n", scripts[shell]});
    EXPECT_EQ(syntax.status, 0) << shell << ": " << syntax.err;
  }
  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    std::string want;                // one of the offers
    std::string not_offered;         // "" for no such check
  };
  // The not_offered column checks the context: before a command just the global flags fit, so
  // "--so" must not bring up --limit, and after "nodes" the flags of "send" must stay away. The
  // last row expects file names for the value of --cwd.
  for (const auto& c : std::vector<Case>{
           {{"dovrin-code-cli", "nod"}, "nodes", "--limit"},
           {{"dovrin-code-cli", "--socket", "/x.sock", "--json", "sess"}, "sessions", ""},
           {{"dovrin-code-cli", "--so"}, "--socket", "--limit"},
           {{"dovrin-code-cli", "nodes", "c1", "--li"}, "--limit", "--session"},
           {{"dovrin-code-cli", "--socket", "/x", "send", "hi", "--ses"}, "--session", ""},
           {{"dovrin-code-cli", "shutdown", "--y"}, "--yes", ""},
           {{"dovrin-code-cli", "send", "hi", "--cwd", dir.str() + "/compl"},
            dir.str() + "/completion.",
            ""},
       }) {
    std::string line;
    // Words are joined with plain spaces and no quoting, so a word in the table must not contain a
    // space or a quote.
    for (const auto& w : c.words) line += (line.empty() ? "" : " ") + w;
    std::string zsh_words;
    for (const auto& w : c.words) zsh_words += " '" + w + "'";
    const std::string zsh_probe =
        "source " + scripts["zsh"] +
        "\ncompadd() { [[ $1 == -- ]] && shift; print -l -- \"$@\"; }"
        "\n_describe() { local a; for a in ${(P)${@[-1]}}; do print -- ${a%%:*}; done; }"
        "\n_files() { print -l -- " +
        dir.str() +
        "/completion.*; }"
        "\nwords=(" +
        zsh_words + ")\nCURRENT=${#words}\n" + "_dovrin_code_cli\n";
    // The -f option keeps zsh from reading the user's startup files, which could change the
    // result; --no-config does the same for fish.
    testkit::Output zsh = testkit::Run({"/usr/bin/env", "zsh", "-f", "-c", zsh_probe});
    EXPECT_EQ(zsh.status, 0) << line << ": " << zsh.err;
    testkit::Output fish =
        testkit::Run({"/usr/bin/env", "fish", "--no-config", "-c",
                      "source " + scripts["fish"] + "; complete -C " + "'" + line + "'"});
    EXPECT_EQ(fish.status, 0) << line << ": " << fish.err;
    for (const auto& [shell, out] : {std::pair{"zsh", zsh.out}, std::pair{"fish", fish.out}}) {
      std::vector<std::string> offers;
      // Takes the output line by line; each offer must end in a newline to be counted.
      for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        std::string w = out.substr(start, nl - start);
        // fish puts a tab and a description after an offer, so the line is cut at the tab. Without
        // one, find returns npos and the whole line stays.
        offers.push_back(w.substr(0, w.find('\t')));
      }
      EXPECT_TRUE(std::any_of(offers.begin(), offers.end(),
                              [&](const std::string& o) { return o.rfind(c.want, 0) == 0; }))
          << shell << " for \"" << line << "\" offers:\n"
          << out;
      if (!c.not_offered.empty()) {
        // This side compares whole offers, so a longer flag that merely begins with the same text
        // would not count.
        EXPECT_EQ(std::find(offers.begin(), offers.end(), c.not_offered), offers.end())
            << shell << " for \"" << line << "\" offers:\n"
            << out;
      }
    }
  }
}

TEST(ArgsTest, BashCompletionCoversEveryCommandAndCompletes) {
  Parsed p = ParseArgs({"completion", "bash"}, TestEnv());
  ASSERT_FALSE(p.invocation.has_value());
  ASSERT_EQ(p.exit_code, kExitOK) << p.err;
  const std::vector<std::string> commands = SubcommandsOfHelp();
  // A floor on the count, so that a change in the help's layout which leaves few or no names
  // cannot make the loop below pass without checking anything.
  ASSERT_GT(commands.size(), 30u);
  for (const auto& name : commands) {
    // Looks for the command's own branch in the script's case statement, since the bare name could
    // also appear in a list or inside another word.
    EXPECT_NE(p.out.find(" " + name + ") flags="), std::string::npos) << name;
  }
  EXPECT_NE(p.out.find("complete -F _dovrin_code_cli dovrin-code-cli"), std::string::npos);

  testkit::TempDir dir;
  // The only file this test puts in the directory, so completing "/compl" there has one answer:
  // this path.
  const std::string script = dir.str() + "/completion.bash";
  std::ofstream(script) << p.out;
  testkit::Output syntax = testkit::Run({"/bin/bash", "-n", script});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  // What bash offers for a partly typed line.
  struct Case {
    // A trailing space means that a new, still empty word is being completed.
    std::string line;  // words so far; the last one is being completed
    std::string want;
  };
  // The last row completes the value of --limit, a number, for which nothing must be offered.
  for (const auto& c : std::vector<Case>{
           {"dovrin-code-cli nod", "nodes"},
           {"dovrin-code-cli --socket /x.sock --json sess", "sessions"},
           {"dovrin-code-cli --so", "--socket"},
           {"dovrin-code-cli nodes c1 --li", "--limit"},
           {"dovrin-code-cli provider-add --api-key-e", "--api-key-env"},
           {"dovrin-code-cli shutdown --y", "--yes"},
           {"dovrin-code-cli raw --no", "--no-check"},
           {"dovrin-code-cli send hi --cwd " + dir.str() + "/compl", script},
           {"dovrin-code-cli nodes --limit ", ""},
       }) {
    // Sets up what bash passes to a completion function. A trailing space would vanish in the
    // array, so an explicit '' takes its place: "nodes --limit " becomes four words, and
    // COMP_CWORD is 4 - 1 = 3, as bash counts from 0.
    const std::string probe = "source " + script + "\nCOMP_WORDS=(" + c.line +
                              (c.line.back() == ' ' ? "''" : "") +
                              ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_dovrin_code_cli\n"
                              "printf '%s\\n' \"${COMPREPLY[*]}\"\n";
    testkit::Output o = testkit::Run({"/bin/bash", "-c", probe});
    EXPECT_EQ(o.status, 0) << c.line << ": " << o.err;
    // The offers are joined with spaces into one line, so an unwanted second offer fails the
    // comparison as surely as a missing one.
    EXPECT_EQ(o.out, c.want + "\n") << c.line;
  }
}

}  // namespace
}  // namespace dovrin::cli
