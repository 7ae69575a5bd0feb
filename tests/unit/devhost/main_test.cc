// The program's own surface: help, version, and the exit status of a bad
// command line or a plugin that cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

namespace dovrin::devhost {
namespace {

using ::testing::HasSubstr;

TEST(DevhostMain, ExitStatusesAreDocumentedAndUsed) {
  const std::string program = testkit::BuiltProgram("dovrin-devhost");
  testkit::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  for (const auto& c : std::vector<Case>{
           {{"--port", "many"}, 2, "dovrin-devhost: --port"},
           {{"--port", "70000"}, 2, "dovrin-devhost: --port"},
           {{"--history-limit", "0"}, 2, "dovrin-devhost: --history-limit"},
           {{"--no-such-flag"}, 2, "dovrin-devhost: the following argument was not expected"},
           {{"extra"}, 2, "Run \"dovrin-devhost --help\" for usage."},
           {{"--plugin", dir.str() + "/missing", "--state", ":memory:", "--socket",
             dir.str() + "/dc.sock"},
            1,
            "dovrin-devhost: "},
       }) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::Output o = testkit::Run(argv, {{"HOME", dir.str()}});
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }

  testkit::Output help = testkit::Run({program, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* line :
       {"  0  stopped by SIGTERM", "  1  the plugin could not be started", "  2  usage error"}) {
    EXPECT_THAT(help.out, HasSubstr(line));
  }
  testkit::Output version = testkit::Run({program, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("dovrin-devhost "));
}

// The control API's first status line for GET path, asked by bash over TCP as
// uid 65534 (through setpriv) or, when as_owner, by this user with header.
std::string StatusLineOf(const std::string& api, const std::string& path, bool as_owner,
                         const std::string& header = "X-None: 0") {
  const std::string hostport = api.substr(api.find("//") + 2);
  const std::string host = hostport.substr(0, hostport.rfind(':'));
  const std::string port = hostport.substr(hostport.rfind(':') + 1);
  const std::string script =
      "exec 3<>/dev/tcp/$0/$1 || exit 2; printf 'GET %s HTTP/1.0\\r\\n%s\\r\\n\\r\\n' \"$2\" "
      "\"$3\" >&3; head -n 1 <&3";
  std::vector<std::string> argv;
  if (!as_owner) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const std::string& a :
       {std::string("/bin/bash"), std::string("-c"), script, host, port, path, header}) {
    argv.push_back(a);
  }
  testkit::Output o = testkit::Run(argv);
  EXPECT_EQ(o.status, 0) << o.err;
  std::string line = o.out.substr(0, o.out.find('\r'));
  return line;
}

// The URL of the control API from the ready line.
std::string ApiOf(const testkit::ChildProcess& host) {
  const std::string err = host.Err();
  const size_t at = err.find(" api=");
  if (at == std::string::npos) return "";
  return err.substr(at + 5, err.find_first_of(" \n", at + 5) - at - 5);
}

std::string CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another user on this machine reaches the control API's port: without the
// token, given in a file or made at random, it gets 401 and nothing else;
// the token is never on the command line.
TEST(DevhostMain, ControlApiAlwaysRequiresAToken) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running as another user needs root and setpriv";
  }
  const std::string program = testkit::BuiltProgram("dovrin-devhost");
  testkit::TempDir dir;
  const std::string token_file = dir.str() + "/token";
  { std::ofstream(token_file) << "tok-0123456789abcdef\n"; }
  ASSERT_EQ(::chmod(token_file.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string token;  // "" when made at random
  } cases[] = {
      {"no token given", {}, ""},
      {"a token file", {"--token-file", token_file}, "tok-0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {program, "--state", ":memory:", "--socket",
                                     dir.str() + "/dc.sock"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::ChildProcess host;
    ASSERT_TRUE(host.Start(argv, {{"HOME", dir.str()}}));
    ASSERT_TRUE(host.WaitStderr("dovrin-devhost: ready")) << host.Err();
    const std::string api = ApiOf(host);
    ASSERT_FALSE(api.empty()) << host.Err();
    for (const char* path : {"/api/chains", "/api/plugins", "/api/auth/token?reveal=1"}) {
      EXPECT_EQ(StatusLineOf(api, path, false), "HTTP/1.1 401 Unauthorized") << path;
    }
    if (!c.token.empty()) {
      EXPECT_EQ(StatusLineOf(api, "/api/chains", true, "X-Dovrin-Token: " + c.token),
                "HTTP/1.1 200 OK");
      EXPECT_EQ(CommandLineOf(host.pid()).find(c.token), std::string::npos);
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 0) << host.Err();
  }
}

TEST(DevhostMain, TokenFilesOthersCouldReadAreRefused) {
  const std::string program = testkit::BuiltProgram("dovrin-devhost");
  testkit::TempDir dir;
  const std::string file = dir.str() + "/token";
  const std::string empty = dir.str() + "/empty";
  std::ofstream(file) << "tok-abc\n";
  std::ofstream(empty) << " \n";
  ASSERT_EQ(::chmod(empty.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir.str() + "/link").c_str()), 0);
  struct Case {
    mode_t mode;  // of file
    std::string path;
    std::string err;
  } cases[] = {
      {0644, file,
       "dovrin-devhost: token file " + file +
           " is readable or writable by other users (mode 644); make it 0600"},
      {0620, file,
       "dovrin-devhost: token file " + file +
           " is readable or writable by other users (mode 620); make it 0600"},
      {0600, empty, "dovrin-devhost: token file " + empty + " is empty"},
      {0600, dir.str() + "/link", "dovrin-devhost: token file " + dir.str() + "/link: "},
      {0600, dir.str() + "/missing", "dovrin-devhost: token file " + dir.str() + "/missing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    testkit::Output o = testkit::Run({program, "--state", ":memory:", "--socket",
                                      dir.str() + "/dc.sock", "--token-file", c.path},
                                     {{"HOME", dir.str()}});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace dovrin::devhost
