// Child processes for tests: start a program with pipes on its standard
// streams, collect what it writes, wait for it with a deadline, and never leave
// it running or unreaped.
//
//   ChildProcess p;
//   ASSERT_TRUE(p.Start({BuiltProgram("dovrin-devhost"), "--state", ":memory:"}));
//   ASSERT_TRUE(p.WaitStderr("ready"));
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(), 0);
//
// The child leads a process group of its own, so that whatever it starts ends
// with it when its owner goes. Standard error is always collected. Standard output is collected too, unless
// the caller takes it (with standard input) to speak a protocol over them, as
// the fake host does with the plugin bus. A ChildProcess is used by one test
// thread; the collected output may be read while the collector runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrin::testkit {

using namespace std::chrono_literals;

// The path of a program built with the tests (dovrin-code, dovrin-devhost,
// dovrin-code-cli): the nearest directory above the test binary that holds it.
std::string BuiltProgram(const std::string& name);

// Waits for the child pid to end: its exit status, 128 + the signal that
// ended it, or -1 when it was still running after `timeout` (it is then killed
// and reaped, so no zombie is left) or is no child of this process.
int WaitChild(pid_t pid, std::chrono::milliseconds timeout);

// Waits until every thread of process pid and of its descendants (but the
// thread `except`, such as the caller's own) is asleep, and none of them ran
// between two looks: whatever they were woken for is done. Read from /proc;
// false when that does not happen within timeout.
bool WaitIdle(pid_t pid, std::chrono::milliseconds timeout, pid_t except = 0);

struct Output {
  int status = -1;  // as WaitChild gives it
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills the child's process group (a child still running is reaped) and
  // stops collecting its output.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Which standard streams stay with the caller.
  enum class Streams {
    kCollect,  // output collected; input left open until CloseStdin
    kTakeBus,  // input and output taken by the caller with TakeStdin/TakeStdout
  };

  // Starts argv[0] (a path) with the current environment plus `env` (which
  // wins). False, with a test failure, when the program cannot be started.
  bool Start(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env = {},
             Streams streams = Streams::kCollect);

  // The write end of the child's standard input, and the read end of its
  // standard output (kTakeBus only); the caller owns them from then on.
  int TakeStdin();
  int TakeStdout();
  void CloseStdin();

  void Signal(int sig);
  // See WaitChild; the status is remembered, so waiting again gives it at once.
  // Then it waits for the end of the collected output, so that Out and Err
  // hold all the child wrote; a grandchild that keeps the pipes open is not
  // waited for beyond a second.
  int Wait(std::chrono::milliseconds timeout = 30s);
  // Closes standard input, waits for the end (see Wait) and stops collecting.
  Output Finish(std::chrono::milliseconds timeout = 30s);

  // WaitIdle for the child; at once true when it was reaped.
  bool WaitIdle(std::chrono::milliseconds timeout = 10s) const;

  std::string Out() const;
  std::string Err() const;
  // Waits until standard error holds needle.
  bool WaitStderr(const std::string& needle, std::chrono::milliseconds timeout = 15s) const;

  pid_t pid() const { return pid_; }

 private:
  void collect(int out_fd, int err_fd);
  // Ends the collector, even while a grandchild still holds the pipes.
  void stopCollecting();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int stdin_ = -1;   // -1 once closed or taken
  int stdout_ = -1;  // kTakeBus only, until taken
  std::thread collector_;
  int wake_[2] = {-1, -1};  // a byte written to wake_[1] ends the collector

  mutable std::mutex mu_;  // guards the output below
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool output_ended_ = false;  // the collector has seen the end of every pipe
};

// Runs a program to its end (standard input closed at once).
Output Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
           std::chrono::milliseconds timeout = 30s);

}  // namespace dovrin::testkit
