/*
 * Opens the history file by walking down from the state folder one name at a time, each opened
 * relative to the descriptor of the folder above it. Ownership, mode and file type are checked on
 * the opened descriptor, so a path changed meanwhile cannot swap what was checked. The last
 * descriptor passes to OpenHistory, which closes it when destroyed.
 */
#include "cli/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace dovrin::cli {

namespace {

// The folders under <state> that must be the user's alone.
constexpr int kPrivateFolders = 2;

// mkdir -p with mode 0700 for what it creates.
Status makeDirs(const std::string& dir) {
  // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". EEXIST also covers a
  // non-folder, which the later open with O_DIRECTORY refuses.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      return Fail(ErrnoError("mkdir " + part, err));
    }
  }
  return Ok();
}

// Why the opened fd (named path) may not hold the history, or "".
std::string unsafe(int fd, const std::string& path, bool folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "stat " + path + ": " + std::strerror(errno);
  if (st.st_uid != ::geteuid()) {
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by other users";
  if (!folder && !S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (!folder && st.st_nlink != 1) return path + " has other names (hard links)";
  return "";
}

}  // namespace

OpenHistory::~OpenHistory() {
  // A moved-from object holds -1, so the descriptor is closed once.
  if (fd_ >= 0) ::close(fd_);
}

std::string OpenHistory::EditorPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

Result<OpenHistory> OpenHistoryFile(const std::string& path) {
  if (path.empty()) return Failf("no folder for it (neither XDG_STATE_HOME nor HOME is set)");
  std::filesystem::path p(path);
  std::vector<std::string> names;  // the private folders, then the file
  // Peels three names off the end: "/s/x/y/f" leaves "/s" as the state folder and x, y, f in
  // names, in opening order.
  for (int i = 0; i <= kPrivateFolders; ++i) {
    names.insert(names.begin(), p.filename().string());
    p = p.parent_path();
  }
  // <state> is the user's choice of place: made when missing, taken as it is.
  const std::string state = p.string();
  if (auto st = makeDirs(state); !st) return Fail(st.error());
  int dir = ::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(ErrnoError("open " + state));
  std::string named = state;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool folder = i + 1 < names.size();
    named += "/" + names[i];
    // An existing folder is accepted here and judged by unsafe() once opened.
    if (folder && ::mkdirat(dir, names[i].c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(dir);
      return Fail(ErrnoError("mkdir " + named, err));
    }
    const int flags = O_NOFOLLOW | O_CLOEXEC | (folder ? O_RDONLY | O_DIRECTORY : O_RDWR | O_CREAT);
    const int next = ::openat(dir, names[i].c_str(), flags, 0600);
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      struct stat st {};
      // The open has already failed; lstat only chooses the wording of the message.
      if ((err == ELOOP || err == ENOTDIR) && ::lstat(named.c_str(), &st) == 0) {
        return Failf("{} is {}", named, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder");
      }
      return Fail(ErrnoError("open " + named, err));
    }
    if (auto why = unsafe(next, named, folder); !why.empty()) {
      ::close(next);
      return Fail(Error(why));
    }
    // The parent is already closed, so one descriptor is held at a time; after the last name it is
    // the file's own.
    dir = next;
  }
  return OpenHistory(dir);
}

}  // namespace dovrin::cli
