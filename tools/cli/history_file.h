// The chat's history file, opened so that another user cannot redirect it.
//
// The history lives in <state>/dovrin-code/history/ (see HistoryFile). Both
// of those folders must be the user's own and writable by no one else: a
// folder another user owns or may write lets that user plant a link that
// turns the history's next write onto any file of the user's. The folders
// are created (mode 0700) when missing and opened without following links,
// and so is the file (mode 0600), which must be a regular file of the
// user's with no other name.
//
//   auto history = OpenHistoryFile(HistoryFile(cwd, getenv("XDG_STATE_HOME"), HomeDir()));
//   if (!history) note("history is off: " + history.error().message());
//   auto ed = LineEditor::Open(fd, stdout, history ? history->EditorPath() : "");
//
// The editor then reads and writes the file through /proc/self/fd, that is
// the very file opened here, whatever is done to its path meanwhile.
#pragma once

#include <string>

#include "support/error.h"

namespace dovrin::cli {

class OpenHistory {
 public:
  explicit OpenHistory(int fd) : fd_(fd) {}
  OpenHistory(OpenHistory&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenHistory& operator=(OpenHistory&&) = delete;
  OpenHistory(const OpenHistory&) = delete;
  ~OpenHistory();

  // The path that names the opened file while this object lives.
  std::string EditorPath() const;

 private:
  int fd_;
};

// Opens the history file at path (<state>/<app>/<folder>/<name>). Fails with
// the reason when a folder or the file is not safe to use, or path is "".
Result<OpenHistory> OpenHistoryFile(const std::string& path);

}  // namespace dovrin::cli
