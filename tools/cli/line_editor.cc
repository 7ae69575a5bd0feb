#include "cli/line_editor.h"

#include <editline/readline.h>
#include <fmt/format.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace dovrin::cli {

namespace {

// libedit's readline layer is one editor per process; so is this.
bool g_open = false;
// What the line callback received during the current Read.
std::optional<LineEditor::Input> g_input;

void OnLine(char* line) {
  if (line == nullptr) {
    g_input = LineEditor::Input{true, ""};
    return;
  }
  std::string text(line);
  std::free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  g_input = LineEditor::Input{false, std::move(text)};
}

// libedit reads characters as the C library's locale decodes them: without a
// UTF-8 locale, typed accents would arrive as separate bytes.
void UseUTF8Input() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
    return;
  }
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

// mkdir -p with mode 0700 for what it creates.
bool MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The prompt with its escape sequences marked as taking no room on the line
// (between RL_PROMPT_START_IGNORE and RL_PROMPT_END_IGNORE).
std::string Marked(std::string_view prompt) {
  std::string out;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] != '\033') {
      out += prompt[i];
      continue;
    }
    size_t end = prompt.find('m', i);
    if (end == std::string_view::npos) end = prompt.size() - 1;
    out += RL_PROMPT_START_IGNORE;
    out += prompt.substr(i, end - i + 1);
    out += RL_PROMPT_END_IGNORE;
    i = end;
  }
  return out;
}

}  // namespace

std::string HistoryFile(std::string_view cwd, const char* xdg_state_home, std::string_view home) {
  std::string state;
  if (xdg_state_home != nullptr && xdg_state_home[0] == '/') {
    state = xdg_state_home;
  } else if (!home.empty()) {
    state = std::string(home) + "/.local/state";
  } else {
    return "";
  }
  // FNV-1a, 64 bits: stable across builds, which std::hash is not.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : cwd) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{}/dovrin-code/history/{:016x}", state, h);
}

std::unique_ptr<LineEditor> LineEditor::Open(int in_fd, FILE* out, std::string history_file) {
  if (g_open) return nullptr;
  FILE* in = in_fd == STDIN_FILENO ? stdin : fdopen(dup(in_fd), "r");
  if (in == nullptr) return nullptr;
  g_open = true;
  UseUTF8Input();
  std::unique_ptr<LineEditor> ed(new LineEditor(out, std::move(history_file)));
  rl_readline_name = "dovrin-code";  // for ~/.editrc
  rl_instream = in;
  rl_outstream = out;
  // The chat handles Ctrl-C and the end itself; libedit must not take the signals.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  using_history();
  stifle_history(1000);
  if (!ed->history_file_.empty()) read_history(ed->history_file_.c_str());
  rl_callback_handler_install("", OnLine);
  return ed;
}

LineEditor::~LineEditor() {
  rl_callback_handler_remove();
  // Leaves the cursor on a fresh line for whatever the program prints next.
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  clear_history();
  if (rl_instream != stdin) std::fclose(rl_instream);
  rl_instream = nullptr;
  g_input.reset();
  g_open = false;
}

std::optional<LineEditor::Input> LineEditor::Read() {
  g_input.reset();
  rl_callback_read_char();
  std::optional<Input> in = std::move(g_input);
  g_input.reset();
  fresh_ = false;
  if (in && !in->eof) {
    remember(in->line);
    // libedit keeps the entered line (and the terminal's cooked mode) until
    // the next key; installing the handler again starts a clean line now.
    rl_callback_handler_remove();
    rl_callback_handler_install(Marked(prompt_).c_str(), OnLine);
    fresh_ = true;
  }
  return in;
}

void LineEditor::remember(const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  add_history(line.c_str());
  if (history_file_.empty()) return;
  if (!history_dir_made_) {
    history_dir_made_ = MakeDirs(history_file_.substr(0, history_file_.rfind('/')));
  }
  // The whole (bounded) history each time: a chat that ends badly keeps it.
  write_history(history_file_.c_str());
}

void LineEditor::SetPrompt(std::string prompt) {
  if (prompt == prompt_) return;
  prompt_ = std::move(prompt);
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  rl_set_prompt(Marked(prompt_).c_str());
  rl_forced_update_display();
}

void LineEditor::Print(std::string_view text) {
  Hide();
  std::fwrite(text.data(), 1, text.size(), out_);
  Show();
}

void LineEditor::Hide() {
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
}

void LineEditor::Show() {
  std::fflush(out_);
  rl_forced_update_display();
}

void LineEditor::Resize() { rl_resize_terminal(); }

bool LineEditor::LineEmpty() const { return fresh_ || rl_end == 0; }

void LineEditor::Insert(std::string_view text) {
  rl_insert_text(std::string(text).c_str());
  fresh_ = false;
  rl_forced_update_display();
}

void LineEditor::Suspend() {
  rl_callback_handler_remove();  // the terminal's own mode again
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
}

void LineEditor::Resume() {
  rl_callback_handler_install(Marked(prompt_).c_str(), OnLine);
  fresh_ = true;
}

bool LineEditor::MoreWaiting() const {
  if (rl_instream == nullptr) return false;
  pollfd p{fileno(rl_instream), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void LineEditor::ClearLine() {
  rl_callback_handler_remove();
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  rl_callback_handler_install(Marked(prompt_).c_str(), OnLine);
  fresh_ = true;
}

}  // namespace dovrin::cli
