// Real processes for end-to-end tests: run a command to completion, or keep a
// long-running one (the development host, a watching client) and read its
// output as it comes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Spawns a child with its three standard streams on pipes and gathers both output streams on a
// thread of its own, while the test's thread waits for text or for the exit. The reader appends to
// the two strings under a mutex, and lookups take the same mutex. Finishing ends the child's
// input, reaps the child, joins the reader and then copies the strings, so the result holds the
// output up to end of file. The exit state and the input descriptor have no lock, so signalling,
// waiting and finishing belong on one thread.
extern char** environ;

namespace dovrin::e2e {

using namespace std::chrono_literals;

struct Output {
  int status = -1;  // exit status; 128+signal; -1 on timeout
  std::string out;
  std::string err;
};

// A started process whose standard output and error are collected.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
       const std::string& stdin_text = "") {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of other children; a stray copy of a write end
    // would hold off end of file. The copies made by dup2 on 0, 1 and 2 lack the flag and survive
    // the exec.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Assigned after the inherited variables, so an entry in env replaces the inherited value of
    // the same name.
    for (auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
    // envs is complete before pointers into it are taken: a later push_back could move its strings
    // and leave envp dangling.
    std::vector<char*> envp, args;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    argv_ = argv;
    for (auto& s : argv_) args.push_back(s.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, argv_[0].c_str(), &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!stdin_text.empty()) (void)!::write(in[1], stdin_text.data(), stdin_text.size());
    stdin_ = in[1];
    // The thread gets both read ends by value and closes them itself.
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
  }
  // Killing a child that still runs closes its pipe ends, which lets the reader finish. The join
  // must come before the members go, since the reader writes to them.
  ~Proc() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    CloseStdin();
    if (reader_.joinable()) reader_.join();
  }

  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Polls every 5 ms. The result is kept because a reaped child cannot be waited for twice. A
  // child ended by SIGTERM (15) gives 128 + 15 = 143; one that outlasts the timeout is killed,
  // reaped and reported as -1.
  int Wait(std::chrono::milliseconds timeout = 30s) {
    if (done_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        done_ = true;
        status_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Waits until standard error (or output) holds needle.
  bool WaitFor(const std::string& needle, bool in_stderr = true, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard g(mu_);
        // Searches the whole text so far, so a needle split over two reads is found, as is one
        // that came before the call.
        if ((in_stderr ? err_ : out_).find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Out() {
    std::lock_guard g(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard g(mu_);
    return err_;
  }
  Output Finish(std::chrono::milliseconds timeout = 30s) {
    CloseStdin();
    int st = Wait(timeout);
    if (reader_.joinable()) reader_.join();
    return Output{st, Out(), Err()};
  }
  pid_t pid() const { return pid_; }

 private:
  void Read(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        // A hang-up sets revents even without POLLIN; the read below then gives 0 and ends that
        // stream.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, so the other stream goes on alone until open reaches
          // 0.
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard g(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
  }

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_, err_;
};

// Runs a command to completion.
inline Output Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  std::chrono::milliseconds timeout = 30s) {
  Proc p(argv, env);
  return p.Finish(timeout);
}

}  // namespace dovrin::e2e
