#include "cli/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "cli/format.h"
#include "protocol/schema.h"

namespace dovrin::cli {
namespace {

using ::testing::HasSubstr;

Environment TestEnv() { return Environment{"/home/u/proj", ""}; }

struct MappingCase {
  std::vector<std::string> args;
  std::string method;
  std::string params;  // compact JSON, "" for no "params" at all
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, MapsArgumentsToRequest) {
  const MappingCase& c = GetParam();
  Parsed p = ParseArgs(c.args, TestEnv());
  ASSERT_TRUE(p.invocation.has_value()) << p.err;
  EXPECT_EQ(p.invocation->mode, Mode::kCall);
  EXPECT_EQ(p.invocation->method, c.method);
  std::string params = p.invocation->params ? CompactJSON(*p.invocation->params) : "";
  EXPECT_EQ(params, c.params);
}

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
            {"send", "hi", "--cwd", "/tmp/w"}, "message.send", R"({"cwd":"/tmp/w","text":"hi"})"},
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
        MappingCase{{"chain-resume", "c1"}, "chain.resume", R"({"chain_id":"c1"})"},
        MappingCase{{"models"}, "model.list", ""},
        MappingCase{{"select", "brain_thinking", "42"},
                    "model.select",
                    R"({"purpose":"brain_thinking","model_id":42})"},
        MappingCase{{"providers"}, "provider.list", ""},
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
                    R"({"id":3,"name":"N","type":"openai","api_base":"u","api_key":"new",)"
                    R"("enabled":true})"},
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
        MappingCase{{"raw", "no.such.method"}, "no.such.method", ""},
        MappingCase{{"raw", "hello", "7"}, "hello", "7"}));

TEST(ArgsTest, GlobalOptionsGoBeforeOrAfterTheSubcommand) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "--socket", "/s.sock", "ping"}, {"ping", "--json", "--socket", "/s.sock"}}) {
    Parsed p = ParseArgs(args, TestEnv());
    ASSERT_TRUE(p.invocation.has_value()) << p.err;
    EXPECT_TRUE(p.invocation->json);
    EXPECT_EQ(p.invocation->socket, "/s.sock");
  }
}

TEST(ArgsTest, WatchAndChatOptions) {
  Parsed w = ParseArgs({"watch", "--count", "2", "--timeout", "1.5"}, TestEnv());
  ASSERT_TRUE(w.invocation.has_value()) << w.err;
  EXPECT_EQ(w.invocation->mode, Mode::kWatch);
  EXPECT_EQ(w.invocation->watch.count, 2);
  EXPECT_DOUBLE_EQ(w.invocation->watch.timeout_seconds, 1.5);

  Parsed d = ParseArgs({"chat"}, TestEnv());
  ASSERT_TRUE(d.invocation.has_value()) << d.err;
  EXPECT_EQ(d.invocation->mode, Mode::kChat);
  EXPECT_EQ(d.invocation->chat.cwd, "/home/u/proj");
  EXPECT_FALSE(d.invocation->chat.once.has_value());
  EXPECT_EQ(d.invocation->chat.until_role, "assistant");
  EXPECT_EQ(d.invocation->chat.until_type, "message");
  EXPECT_DOUBLE_EQ(d.invocation->chat.timeout_seconds, 30);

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
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nosuch"},
      {"send"},
      {"nodes"},
      {"nodes", "c1", "--limit", "many"},
      {"page", "c1"},
      {"select", "brain_thinking"},
      {"config-set", "theme", "dark"},
      {"app-open", "a1", "--config", "[1]"},
      {"raw", "m", "{bad"},
      {"ping", "extra"},
      {"chat", "--timeout", "0"},
  };
  for (const auto& args : cases) {
    Parsed p = ParseArgs(args, TestEnv());
    std::string joined = ::testing::PrintToString(args);
    EXPECT_FALSE(p.invocation.has_value()) << joined;
    EXPECT_EQ(p.exit_code, kExitUsage) << joined;
    EXPECT_FALSE(p.err.empty()) << joined;
  }
}

TEST(ArgsTest, HelpForProgramAndSubcommands) {
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  };
  for (const auto& c : std::vector<Case>{{{"--help"}, "watch"},
                                         {{"send", "--help"}, "--attach"},
                                         {{"chat", "-h"}, "--until-role"},
                                         {{"watch", "--help"}, "--count"},
                                         {{"--version"}, "dovrin-code-cli 1.0.0 (client protocol 4)"}}) {
    Parsed p = ParseArgs(c.args, TestEnv());
    EXPECT_FALSE(p.invocation.has_value());
    EXPECT_EQ(p.exit_code, kExitOK);
    EXPECT_THAT(p.out, HasSubstr(c.expect));
  }
}

TEST(ArgsTest, SchemaIsPrintedWithoutARequest) {
  Parsed p = ParseArgs({"schema"}, TestEnv());
  EXPECT_FALSE(p.invocation.has_value());
  EXPECT_EQ(p.exit_code, kExitOK);
  EXPECT_EQ(p.out, protocol::ProtocolSchemaText());
}

TEST(ArgsTest, SocketComesFromFlagThenEnvironmentThenDefault) {
  setenv("HOME", "/home/tester", 1);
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
  Parsed p = ParseArgs({"ping"}, Environment{"/", "/from-env.sock"});
  ASSERT_TRUE(p.invocation.has_value());
  EXPECT_EQ(p.invocation->socket, "/from-env.sock");
}

}  // namespace
}  // namespace dovrin::cli
