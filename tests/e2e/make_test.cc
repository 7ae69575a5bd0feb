// The Makefile as a person uses it: `make run` shows the chat and nothing of
// make's own, and the default number of jobs follows the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

extern const char* const kDovrinSourceDir;  // the source tree (see dovrin_source_dir)

namespace dovrin::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::BuiltProgram;
using testkit::Output;
using testkit::TempDir;

// (make's own "Entering directory" line is what -C asks for; a person in the
// project's directory sees none.)
TEST(Make, RunShowsTheChatWithoutRecipeLines) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "proj");
  std::filesystem::create_directories(dir.path() / "home");
  const std::string build =
      std::filesystem::path(BuiltProgram("dovrin-code-cli")).parent_path().string();
  Output o = testkit::Run({"/usr/bin/env", "make", "-C", kDovrinSourceDir, "run", "BUILD=" + build},
                          {{"HOME", dir.str() + "/home"},
                           {"XDG_STATE_HOME", dir.str() + "/state"},
                           {"DOVRIN_CODE_SOCKET", ""},
                           {"DOVRIN_RUN_NEW", ""},
                           {"DOVRIN_RUN_CWD", dir.str() + "/proj"},
                           {"DOVRIN_DEVHOST_STATE", ":memory:"},
                           {"DOVRIN_RUN_MESSAGE", "hello make"},
                           {"MAKEFLAGS", ""},
                           {"MAKELEVEL", ""}},
                          120s);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string all = o.out + o.err;
  EXPECT_NE(all.find("agent › You said: hello make"), std::string::npos) << all;
  for (const char* echo : {"cmake --build", "scripts/run", "scripts/bootstrap",
                           "ninja: no work to do", "DOVRIN_RUN_CWD=", "make["}) {
    EXPECT_EQ(all.find(echo), std::string::npos) << echo << " in:\n" << all;
  }
}

TEST(Make, JobsFollowTheCoresAndTheMemory) {
  TempDir dir;
  struct Case {
    std::string cores;
    std::string meminfo;  // "" : no MemAvailable line
    std::string want;
  };
  const std::string gib = "1048576";  // KiB
  for (const auto& c : std::vector<Case>{
           {"16", "MemAvailable:   24117248 kB\n", "15"},  // 23 GiB: 15 jobs of 1.5 GiB
           {"16", "MemAvailable:    4194304 kB\n", "2"},   // 4 GiB
           {"4", "MemAvailable:    1048576 kB\n", "1"},    // 1 GiB: still one
           {"8", "MemTotal:       8000000 kB\n", "8"},     // no figure: the cores
           {"2", "MemAvailable:  104857600 kB\n", "2"},    // memory to spare
       }) {
    const std::string meminfo = dir.str() + "/meminfo";
    std::ofstream(meminfo) << "MemTotal:       99999999 kB\n" << c.meminfo;
    Output o = testkit::Run({std::string(kDovrinSourceDir) + "/scripts/build-jobs"},
                            {{"DOVRIN_NPROC", c.cores}, {"DOVRIN_MEMINFO", meminfo}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want + "\n") << c.cores << " cores, " << c.meminfo;
  }
  // make takes the script's figure unless told (the machine given to both,
  // so that the figure holds still; a JOBS of a make around the test is not
  // passed down).
  const std::string meminfo = dir.str() + "/meminfo";
  std::ofstream(meminfo) << "MemAvailable:   24117248 kB\n";
  Output dry = testkit::Run({"/usr/bin/env", "-u", "JOBS", "make", "-C", kDovrinSourceDir, "-n",
                             "build", "BUILD=/nonexistent"},
                            {{"MAKEFLAGS", ""},
                             {"MAKELEVEL", ""},
                             {"DOVRIN_NPROC", "6"},
                             {"DOVRIN_MEMINFO", meminfo}});
  EXPECT_NE(dry.out.find("cmake --build /nonexistent -j6"), std::string::npos)
      << dry.out << dry.err;
  Output told = testkit::Run({"/usr/bin/env", "make", "-C", kDovrinSourceDir, "-n", "build",
                              "BUILD=/nonexistent", "JOBS=3"},
                             {{"MAKEFLAGS", ""}, {"MAKELEVEL", ""}});
  EXPECT_NE(told.out.find("cmake --build /nonexistent -j3"), std::string::npos) << told.out;
}

// Every script says what it does with --help, and does nothing else then
// (the installer installs no package named "--help"); one that takes no such
// option refuses it.
TEST(Make, ScriptsAnswerHelpAndRefuseUnknownOptions) {
  struct Case {
    const char* script;
    const char* says;
  };
  for (const auto& c : std::vector<Case>{{"bootstrap", "usage: scripts/bootstrap"},
                                         {"build-jobs", "usage: scripts/build-jobs"},
                                         {"run", "Runs the whole system here"},
                                         {"protocol-examples", "Captures one real exchange"}}) {
    const std::string script = std::string(kDovrinSourceDir) + "/scripts/" + c.script;
    Output help = testkit::Run({script, "--help"}, {}, 30s);
    EXPECT_EQ(help.status, 0) << c.script << ": " << help.out << help.err;
    EXPECT_NE(help.out.find(c.says), std::string::npos) << c.script << ": " << help.out;
  }
  for (const char* script : {"bootstrap", "build-jobs"}) {
    Output bad = testkit::Run({std::string(kDovrinSourceDir) + "/scripts/" + script, "--nope"});
    EXPECT_EQ(bad.status, 2) << script << ": " << bad.out << bad.err;
    EXPECT_NE(bad.err.find("--help"), std::string::npos) << script << ": " << bad.err;
  }
}

}  // namespace
}  // namespace dovrin::e2e
