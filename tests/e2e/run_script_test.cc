// scripts/run (what `make run` runs) with piped input: where it listens, which
// session it continues, and what it keeps when a run fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

extern const char* const kDovrinSourceDir;  // the source tree (see dovrin_source_dir)

namespace dovrin::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::BuiltProgram;
using testkit::Output;
using testkit::TempDir;

// Gives each test a home, a project and a state directory of its own. Runs within one test share
// them, which is what lets a second run find the session of the first.
class RunScript : public ::testing::Test {
 protected:
  RunScript() {
    std::filesystem::create_directories(dir_.path() / "proj");
    std::filesystem::create_directories(dir_.path() / "home");
  }

  std::string Home() const { return dir_.str() + "/home"; }
  // Has to agree with the default that the script derives from HOME. With a test directory /tmp/x
  // it is /tmp/x/home/.dovrin/run/dovrin-code.sock.
  std::string DefaultSocket() const { return Home() + "/.dovrin/run/dovrin-code.sock"; }
  // The directory the client was built in, passed as BUILD so that the script starts the programs
  // under test.
  std::string Build() const {
    return std::filesystem::path(BuiltProgram("dovrin-code-cli")).parent_path().string();
  }

  Output Run(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{std::string(kDovrinSourceDir) + "/scripts/run"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The development host's state is a file here and not ":memory:", because sessions must
    // outlive the run that made them.
    std::map<std::string, std::string> all{
        {"HOME", Home()},
        {"BUILD", Build()},
        {"XDG_STATE_HOME", dir_.str() + "/state"},
        {"DOVRIN_CODE_SOCKET", ""},
        {"DOVRIN_RUN_NEW", ""},
        {"DOVRIN_RUN_CWD", dir_.str() + "/proj"},
        {"DOVRIN_DEVHOST_STATE", dir_.str() + "/devhost.db"},
        {"DOVRIN_RUN_MESSAGE", "hello script"},
    };
    // Applied last, so a caller's entry replaces the default of the same name, as the failing runs
    // do with DOVRIN_DEVHOST_STATE.
    for (auto& [k, v] : env) all[k] = v;
    return testkit::Run(argv, all, 60s);
  }

  // The session the chat used, from "session ID on chain" or "continuing session ID".
  static std::string SessionOf(const Output& o) {
    std::smatch m;
    // The first group only chooses between the two wordings and captures nothing, so m[1] is the
    // id: 36 hexadecimal digits and dashes.
    if (std::regex_search(o.err, m, std::regex("(?:continuing session|session) ([0-9a-f-]{36})"))) {
      return m[1];
    }
    // No session named in the output. Callers that go on to use the id have to rule this out
    // first.
    return "";
  }

  TempDir dir_;
};

TEST_F(RunScript, ListensWhereTheCLILooksAndContinuesTheLatestSession) {
  Output first = Run();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("[1] you › hello script\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("agent › You said: hello script"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("dovrin-code listens on " + DefaultSocket() +
                           "; from another terminal: " + Build() + "/dovrin-code-cli sessions\n"),
            std::string::npos)
      << first.err;
  std::string session = SessionOf(first);
  // Needed for the next check: with an empty id, "continuing session " would match whichever
  // session was continued.
  ASSERT_FALSE(session.empty()) << first.err;

  Output again = Run();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("continuing session " + session), std::string::npos) << again.err;

  // Each pair asks for a new session in one way only, first by the option and then by the
  // variable, so neither can hide a failure of the other.
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--new"}, {}}, {{}, {{"DOVRIN_RUN_NEW", "1"}}}}) {
    Output fresh = Run(args, env);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.err.find("continuing session"), std::string::npos) << fresh.err;
    EXPECT_NE(SessionOf(fresh), session) << fresh.err;
  }
  Output bad = Run({"--bogus"});
  // A refused argument has a status of its own, apart from the 1 of a run that fails later.
  EXPECT_EQ(bad.status, 64);
  EXPECT_NE(bad.err.find("unknown argument --bogus"), std::string::npos) << bad.err;
}

TEST_F(RunScript, UsesASocketOfItsOwnWhenTheDefaultIsServed) {
  testkit::ChildProcess other;
  // This host takes the default socket before the script starts, under the same HOME, so both mean
  // the same path.
  ASSERT_TRUE(other.Start(
      {BuiltProgram("dovrin-devhost"), "--socket", DefaultSocket(), "--state", ":memory:"},
      {{"HOME", Home()}}));
  // Without this wait the script could look before the socket is served and take the default for
  // itself.
  ASSERT_TRUE(other.WaitStderr("dovrin-devhost: ready")) << other.Err();
  Output o = Run();
  ASSERT_EQ(o.status, 0) << o.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.err, m, std::regex("this run uses (\\S+/dovrin-code\\.sock)")))
      << o.err;
  std::string own = m[1];
  EXPECT_NE(own, DefaultSocket());
  // The hint has to name the socket here, since a client without --socket would reach the other
  // host.
  EXPECT_NE(o.err.find("from another terminal: " + Build() + "/dovrin-code-cli --socket " + own +
                       " sessions"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("You said: hello script"), std::string::npos) << o.out;
  other.Signal(SIGTERM);
  EXPECT_EQ(other.Wait(20s), 0);
}

TEST_F(RunScript, AFailedRunKeepsTheDevelopmentHostsLog) {
  // A directory where the state file should be: the development host cannot start.
  std::string not_a_file = dir_.str() + "/proj";
  Output o = Run({}, {{"DOVRIN_DEVHOST_STATE", not_a_file}});
  EXPECT_EQ(o.status, 1) << o.err;
  std::smatch m;
  // The log's name is known only from the message, so the path is read from there and then checked
  // on disk.
  ASSERT_TRUE(std::regex_search(o.err, m, std::regex("log is kept at (\\S+\\.log)"))) << o.err;
  std::string log = m[1];
  // rfind at position 0 can match only at the start, so this tests that the path begins with the
  // log directory.
  EXPECT_EQ(log.rfind(dir_.str() + "/state/dovrin-code/logs/devhost-", 0), 0u) << log;
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_GT(std::filesystem::file_size(log), 0u);
}

// The kept log names the control API's address and its errors: the folder
// is the user's alone (even one that was there before, open to others) and
// so is the file, whatever the umask.
TEST_F(RunScript, AFailedRunsLogIsKeptForTheUserAlone) {
  const std::string logs = dir_.str() + "/state/dovrin-code/logs";
  std::filesystem::create_directories(logs);
  // create_directories is subject to the umask, so the open mode is set explicitly; the run then
  // has something to tighten.
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  // The script inherits this mask, under which a plainly created file would be 0644. The old mask
  // is put back before the first check can leave the test.
  const mode_t old_mask = ::umask(022);
  Output o = Run({}, {{"DOVRIN_DEVHOST_STATE", dir_.str() + "/proj"}});
  ::umask(old_mask);
  EXPECT_EQ(o.status, 1) << o.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.err, m, std::regex("log is kept at (\\S+\\.log)"))) << o.err;
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(std::string(m[1]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace dovrin::e2e
