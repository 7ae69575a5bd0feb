// The program's own surface: help, version, and the exit status of a bad
// command line or a plugin that cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

namespace dovrin::devhost {
namespace {

using ::testing::HasSubstr;

// Each case runs the built program as a child process, so the statuses checked are those a shell
// or a supervisor would see.
TEST(DevhostMain, ExitStatusesAreDocumentedAndUsed) {
  const std::string program = testkit::BuiltProgram("dovrin-devhost");
  testkit::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  // Status 2 covers a command line that cannot be used: "many" is no number, 70000 exceeds the
  // highest port 65535, and a history limit of 0 is refused. The last row parses well but names a
  // plugin that does not exist, so it ends with 1.
  for (const auto& c : std::vector<Case>{
           {{"--port", "many"}, 2, "dovrin-devhost: --port"},
           {{"--port", "70000"}, 2, "dovrin-devhost: --port"},
           {{"--history-limit", "0"}, 2, "dovrin-devhost: --history-limit"},
           {{"--no-such-flag"}, 2, "dovrin-devhost: the following argument was not expected"},
           {{"extra"}, 2, "Run \"dovrin-devhost --help\" for usage."},
           {{"--plugin", dir.str() + "/missing", "--state", ":memory:", "--socket",
             dir.str() + "/dc.sock"},
            1, "dovrin-devhost: "},
       }) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // HOME points into the temporary directory, which keeps the run away from the user's own
    // files.
    testkit::Output o = testkit::Run(argv, {{"HOME", dir.str()}});
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }

  testkit::Output help = testkit::Run({program, "--help"});
  EXPECT_EQ(help.status, 0);
  // The strings include indentation and column spacing, so a change of the help layout fails here
  // too.
  for (const char* line : {"  0  stopped by SIGTERM", "  1  the plugin could not be started",
                           "  2  usage error"}) {
    EXPECT_THAT(help.out, HasSubstr(line));
  }
  testkit::Output version = testkit::Run({program, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("dovrin-devhost "));
}

}  // namespace
}  // namespace dovrin::devhost
