// Line editing and history for the chat on a terminal, through libedit's
// readline-compatible callback interface, so that the chat's own poll loop
// keeps the terminal and the bridge's socket in one wait:
//
//   auto ed = LineEditor::Open(STDIN_FILENO, stdout, HistoryFile(cwd, getenv(...), HomeDir()));
//   ed->SetPrompt("you › ");
//   // when STDIN_FILENO is readable:
//   for (auto& in : ed->Read()) { if (in.eof) ...; else handle(in.line); }
//   ed->Print("agent › hello\n");  // above the line being typed
//
// libedit keeps one editor per process: at most one LineEditor may be open at
// a time. Not safe to share between threads.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrin::cli {

// The history file of a working directory:
// <state>/dovrin-code/history/<16 hex digits of the directory's FNV-1a hash>,
// where <state> is xdg_state_home when it is an absolute path, else
// <home>/.local/state. "" when neither is usable.
std::string HistoryFile(std::string_view cwd, const char* xdg_state_home, std::string_view home);

class LineEditor {
 public:
  // Takes the terminal on in_fd (output to out) and loads the history from
  // history_file ("" keeps none; the file and its directories are created on
  // the first line entered, directories with mode 0700). Fails (none) when
  // another editor is open.
  static std::unique_ptr<LineEditor> Open(int in_fd, FILE* out, std::string history_file);
  // Gives the terminal back as it was.
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // What one read produced: a line entered (kept in the history when it is not
  // blank), or end of input (Ctrl-D on an empty line).
  struct Input {
    bool eof = false;
    std::string line;
  };
  // Call when in_fd is readable: reads one key and returns the input it
  // completed, if any. May block briefly while a multi-byte key arrives.
  std::optional<Input> Read();

  // Changes the prompt and redraws the line being typed.
  void SetPrompt(std::string prompt);
  // Writes text (whole lines) above the line being typed, which is redrawn
  // below it.
  void Print(std::string_view text);
  // Print in two steps, for text written elsewhere (another stream): Hide
  // clears the line being typed, Show draws it again below what was written.
  void Hide();
  void Show();
  // Takes a new terminal size into account (after SIGWINCH).
  void Resize();
  // Whether the line being typed is empty.
  bool LineEmpty() const;
  // Drops the line being typed (as Ctrl-C does in a shell).
  void ClearLine();
  // Puts text on the line being typed, at the cursor, and redraws it.
  void Insert(std::string_view text);
  // Gives the terminal back before the process stops (Ctrl-Z), and takes it
  // again with the line redrawn once it continues.
  void Suspend();
  void Resume();
  // Whether more input is already waiting: the rest of a paste, since no one
  // types the next key as the line ends.
  bool MoreWaiting() const;

 private:
  LineEditor(FILE* out, std::string history_file)
      : out_(out), history_file_(std::move(history_file)) {}
  void remember(const std::string& line);

  FILE* const out_;
  const std::string history_file_;
  std::string prompt_;
  bool history_dir_made_ = false;
  bool fresh_ = true;  // no key read since the last line was entered
};

}  // namespace dovrin::cli
