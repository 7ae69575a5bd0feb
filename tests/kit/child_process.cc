#include "kit/child_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "kit/wait.h"

extern char** environ;

namespace dovrin::testkit {

std::string BuiltProgram(const std::string& name) {
  // Test binaries live under <build>/tests/...; the programs in <build>.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (std::filesystem::is_regular_file(dir / name, ec)) return (dir / name).string();
  }
  return name;
}

int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  int st = 0;
  pid_t r = 0;
  bool ended = WaitFor(
      [&] {
        while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
        }
        return r != 0;  // reaped, or not a child of ours (any more)
      },
      timeout);
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  if (r != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    Wait(5s);
  }
  CloseStdin();
  if (stdout_ >= 0) ::close(stdout_);
  stopCollecting();
}

void ChildProcess::stopCollecting() {
  if (!collector_.joinable()) return;
  (void)!::write(wake_[1], "x", 1);
  collector_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, Streams streams) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawn(&pid_, args.at(0).c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    pid_ = -1;
    for (int fd : {in[1], out[0], err[0], wake_[0], wake_[1]}) ::close(fd);
    ADD_FAILURE() << "cannot start " << args[0] << ": " << strerror(rc);
    return false;
  }
  stdin_ = in[1];
  if (streams == Streams::kTakeBus) {
    stdout_ = out[0];
    collector_ = std::thread([this, e = err[0]] { collect(-1, e); });
  } else {
    collector_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
  }
  return true;
}

int ChildProcess::TakeStdin() { return std::exchange(stdin_, -1); }
int ChildProcess::TakeStdout() { return std::exchange(stdout_, -1); }

void ChildProcess::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    status_ = WaitChild(pid_, timeout);
    reaped_ = true;
    // The pipes of a process that ended reach their end at once, unless a
    // grandchild holds them too; its output is then taken as it is.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 1s, [&] { return output_ended_; });
  }
  return status_;
}

Output ChildProcess::Finish(std::chrono::milliseconds timeout) {
  CloseStdin();
  int st = Wait(timeout);
  stopCollecting();
  return Output{st, Out(), Err()};
}

void ChildProcess::collect(int out_fd, int err_fd) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  int open = (out_fd >= 0) + (err_fd >= 0);
  char buf[65536];
  // Reads until the pipes reach their end, which they do when the child (and
  // whatever it started) has ended, or until told to stop.
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      {
        std::lock_guard g(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  {
    std::lock_guard g(mu_);
    output_ended_ = true;
  }
  cv_.notify_all();
}

std::string ChildProcess::Out() const {
  std::lock_guard g(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard g(mu_);
  return err_;
}

bool ChildProcess::WaitStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return err_.find(needle) != std::string::npos; });
}

namespace {

// What one look at a thread shows: its scheduler state ('R' running or
// runnable, 'S' asleep, 'Z' gone...) and how often it has been switched out.
struct ThreadLook {
  char state = '?';
  uint64_t switches = 0;
  bool operator==(const ThreadLook&) const = default;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every thread of pid and of its descendants, keyed by thread id.
void LookAt(pid_t pid, std::map<pid_t, ThreadLook>& out) {
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  // Threads and processes may end while they are looked at: every error ends
  // the listing rather than throwing.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(task_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path& t = it->path();
    const std::string dir = t.string();
    ThreadLook look;
    // The state follows the command name, which is in parentheses and may
    // itself hold any character.
    std::string stat = ReadFile(dir + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    look.state = stat[close + 2];
    std::istringstream status(ReadFile(dir + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        look.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    const pid_t tid = static_cast<pid_t>(std::stol(t.filename().string()));
    out[tid] = look;
    std::istringstream children(ReadFile(dir + "/children"));
    for (pid_t child; children >> child;) LookAt(child, out);
  }
}

}  // namespace

bool WaitIdle(pid_t pid, std::chrono::milliseconds timeout, pid_t except) {
  auto look = [&] {
    std::map<pid_t, ThreadLook> threads;
    LookAt(pid, threads);
    threads.erase(except);
    return threads;
  };
  std::map<pid_t, ThreadLook> before = look();
  return WaitFor(
      [&] {
        std::map<pid_t, ThreadLook> now = look();
        // A thread asleep at both looks that was never switched out in
        // between did not run in between.
        bool idle = now == before;
        for (const auto& [tid, t] : now) idle = idle && (t.state == 'S' || t.state == 'Z');
        before = std::move(now);
        return idle;
      },
      timeout);
}

bool ChildProcess::WaitIdle(std::chrono::milliseconds timeout) const {
  return pid_ <= 0 || reaped_ || testkit::WaitIdle(pid_, timeout);
}

Output Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           std::chrono::milliseconds timeout) {
  ChildProcess p;
  if (!p.Start(argv, env)) return Output{};
  return p.Finish(timeout);
}

}  // namespace dovrin::testkit
