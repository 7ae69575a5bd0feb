#include "devhost/plugin_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "support/fd_io.h"
#include "support/mutex.h"

extern char** environ;

namespace dovrin::devhost {

// The host's end of the bus: the child's standard output to read, its
// standard input to write. Closing shuts only the writing side, so answers
// still in flight from the plugin can be read to the end.
class PipeStream : public pluginbus::Stream {
 public:
  PipeStream(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  ~PipeStream() override {
    ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(read_fd_, buf, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return Fail(kEOF);
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read plugin output"));
    }
  }

  Status Write(std::string_view data) override {
    MutexLock g(write_mu_);
    if (write_fd_ < 0) return Failf("write plugin input: closed");
    if (auto st = WriteAll(write_fd_, data); !st) return Fail(Wrap(st.error(), "write plugin input"));
    return Ok();
  }

  Status Close() override {
    // A writer blocked on a full pipe holds the lock until the child reads or
    // dies; the descriptor is then left to the destructor rather than closed
    // under that writer's feet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!write_mu_.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return Failf("close plugin input: busy");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
    write_mu_.unlock();
    return Ok();
  }

 private:
  const int read_fd_;
  Mutex write_mu_;
  int write_fd_ DOVRIN_GUARDED_BY(write_mu_);  // -1 once closed
};

void WriteStderrLine(std::string_view line) {
  std::string buf(line);
  if (buf.empty() || buf.back() != '\n') buf += '\n';
  (void)WriteAll(STDERR_FILENO, buf);  // nowhere left to report a failing stderr
}

PluginProcess::PluginProcess(RequestHandler on_request)
    : on_request_(std::move(on_request)), ended_(WithCancel(Context::Background())) {}

PluginProcess::~PluginProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (conn_) (void)conn_->Close();
  if (reader_.joinable()) reader_.join();
  if (stderr_relay_.joinable()) stderr_relay_.join();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

Status PluginProcess::Start(const std::string& path) {
  // Takes the error number before anything else may change errno.
  auto failed = [&path](int e) { return Fail(ErrnoError("start plugin " + path, e)); };
  if (::access(path.c_str(), X_OK) != 0) return failed(errno);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return failed(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return failed(e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return failed(e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The host blocks and ignores signals it handles itself; the plugin starts
  // with the defaults, in a process group of its own.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
  int rc = posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return failed(rc);
  }

  stream_ = std::make_shared<PipeStream>(out[0], in[1]);
  auto on_incoming = [this](pluginbus::Conn&, pluginbus::Envelope env) {
    // Answers to our own calls never reach here; events, acks and cancels
    // of the plugin need no action because every request is served at once.
    if (env.Kind == pluginbus::kKindRequest) on_request_(env);
  };
  conn_ = std::make_shared<pluginbus::Conn>("devhost", stream_, std::move(on_incoming));
  stderr_fd_ = err[0];
  reader_ = std::thread([this] {
    conn_->ReadLoop(Context::Background());
    ended_.second();
  });
  stderr_relay_ = std::thread([this] { relayStderr(stderr_fd_); });
  return Ok();
}

Status PluginProcess::Send(const pluginbus::Envelope& env) {
  if (!conn_) return Failf("plugin not started");
  return conn_->Send(env);
}

Result<pluginbus::Envelope> PluginProcess::Call(const Context& ctx, std::string subject,
                                                json::Any params,
                                                std::chrono::milliseconds timeout) {
  if (!conn_) return Failf("plugin not started");
  return conn_->Call(ctx, std::move(subject), std::move(params), timeout);
}

void PluginProcess::CloseStdin() {
  if (conn_) (void)conn_->Close();
}

int PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  auto decode = [](int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status_ = decode(st);
  // With the child gone its pipes reach their end; once both readers are
  // done no request of the plugin is still being served.
  if (reader_.joinable()) reader_.join();
  if (stderr_relay_.joinable()) stderr_relay_.join();
  return *status_;
}

void PluginProcess::relayStderr(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      WriteStderrLine(std::string_view(pending).substr(start, nl - start + 1));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) WriteStderrLine(pending);
}

}  // namespace dovrin::devhost
