// Line editing and history for the chat on a terminal, through libedit's
// readline-compatible callback interface, so that the chat's own poll loop
// keeps the terminal and the bridge's socket in one wait:
//
//   auto ed = LineEditor::Open(STDIN_FILENO, stdout, HistoryFile(cwd, getenv(...), HomeDir()));
//   ed->SetPrompt("you › ");
//   // when STDIN_FILENO is readable:
//   for (auto& in : ed->Read()) { if (in.eof) ...; else if (in.more) keep(in.line); else ... }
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
#include <vector>

namespace dovrin::cli {

// The history file of a working directory:
// <state>/dovrin-code/history/<16 hex digits of the directory's FNV-1a hash>,
// where <state> is xdg_state_home when it is an absolute path, else
// <home>/.local/state. "" when neither is usable.
std::string HistoryFile(std::string_view cwd, const char* xdg_state_home, std::string_view home);

// Splits what a terminal sends into the keys for the editor and what goes
// past it: a bracketed paste (between ESC [ 200 ~ and ESC [ 201 ~) and
// Alt-Enter (ESC followed by CR or LF). Bytes that may start one of those
// are held until the next Feed tells; a paste may come over many. Pure.
class TerminalInput {
 public:
  struct Piece {
    enum Kind { kKeys, kPaste, kLineBreak };
    Kind kind = kKeys;
    // kKeys: bytes for the editor. kPaste: the pasted text, each line break
    // (CR, LF or CR LF) as one "\n", other control characters but tab left out.
    std::string text;
    bool operator==(const Piece&) const = default;
  };
  std::vector<Piece> Feed(std::string_view bytes);

 private:
  void addPasted(std::string_view text);

  bool in_paste_ = false;
  std::string held_;       // the start of a sequence, not yet told apart
  std::string paste_;      // the paste so far
  bool paste_cr_ = false;  // the paste's last byte was CR (a LF after it adds no break)
};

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

  // What a read produced: a line entered, or end of input (Ctrl-D on an
  // empty line, or the terminal gone). `more`: the line ended with a line
  // break inside the message (Alt-Enter, a pasted one, or a typed "\" at its
  // end, which is dropped), which goes on on the next line, drawn after the
  // continuation prompt. `glued`: with `more`, the next line goes on without
  // a line break (a pasted line longer than kLongestLine is held aside, never
  // put on the line to edit, and comes as an input of its own). `pasted`: the
  // line began with pasted text, or holds line breaks (a message of several
  // lines brought back from the history): a message, never a command.
  struct Input {
    bool eof = false;
    std::string line;
    bool more = false;
    bool pasted = false;
    bool glued = false;
  };
  // The longest line libedit is given to edit: it fails on lines of some
  // 56 KiB, and redraws long ones slowly. A paste that would make the line
  // longer is held aside (`glued`); longer messages are not kept in the
  // history.
  static constexpr size_t kLongestLine = 16 * 1024;
  // Call when in_fd is readable: reads what is waiting and returns the inputs
  // it completed, in order (each Enter its own). May block briefly while the
  // rest of a multi-byte key arrives.
  std::vector<Input> Read();

  // Keeps text in the history, and its file, unless it is blank or longer
  // than kLongestLine: what was sent, a whole message of several lines as one
  // entry, which the up arrow brings back whole.
  void Remember(const std::string& text);

  // Changes the prompt and redraws the line being typed.
  void SetPrompt(std::string prompt);
  // The prompt of the line after a line break inside a message.
  void SetContinuationPrompt(std::string prompt) { continuation_prompt_ = std::move(prompt); }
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

 private:
  LineEditor(int in_fd, FILE* out, std::string history_file)
      : in_fd_(in_fd), out_(out), history_file_(std::move(history_file)) {}
  // Gives the editor the keys and collects the lines they complete.
  void feedKeys(const std::string& keys, std::vector<Input>& out);
  // Ends the line being typed with a line break inside the message.
  void breakLine(std::vector<Input>& out);
  // Bytes on the line being typed.
  size_t lineLength() const;
  // Gives a pasted line too long to edit as an input of its own (glued to
  // what is on the line, which goes first).
  void holdAside(std::string part, std::vector<Input>& out);
  void startLine(const std::string& prompt);
  void bracketedPaste(bool on);

  const int in_fd_;
  FILE* const out_;
  const std::string history_file_;
  std::string prompt_;
  std::string continuation_prompt_;
  TerminalInput input_;
  bool pasted_ = false;    // the line being typed began with pasted text
  bool breaking_ = false;  // the line ends with a line break inside the message
  bool gluing_ = false;    // ... or goes on with no line break
  bool history_dir_made_ = false;
  bool fresh_ = true;  // no key read since the last line was entered
};

}  // namespace dovrin::cli
