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

#include "support/text.h"

namespace dovrin::cli {

namespace {

// libedit's readline layer is one editor per process; so is this.
bool g_open = false;
// What the line callback received during the current Read.
std::optional<LineEditor::Input> g_input;
// The keys libedit reads next (through NextKey), and the terminal for the
// rest of a key that came split over two reads.
std::string g_keys;
size_t g_keys_at = 0;
int g_in_fd = -1;

constexpr std::string_view kPasteStart = "\033[200~";
constexpr std::string_view kPasteEnd = "\033[201~";
// How long the rest of a key split over two reads may take to come.
constexpr int kKeyRestMillis = 500;

int NextByte() {
  if (g_keys_at < g_keys.size()) return static_cast<unsigned char>(g_keys[g_keys_at++]);
  pollfd p{g_in_fd, POLLIN, 0};
  unsigned char c = 0;
  if (::poll(&p, 1, kKeyRestMillis) <= 0 || ::read(g_in_fd, &c, 1) != 1) return -1;
  return c;
}

// libedit's source of characters: the keys the editor was given, decoded
// from UTF-8. A key cut short reads as BEL, which the editor only beeps at.
int NextKey(FILE*) {
  int lead = NextByte();
  if (lead < 0) return '\a';
  int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  std::string bytes(1, static_cast<char>(lead));
  for (int i = 0; i < more; ++i) {
    int c = NextByte();
    if (c < 0) break;
    bytes += static_cast<char>(c);
  }
  size_t len = 0;
  return static_cast<int>(DecodeRune(bytes, 0, len));
}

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

std::vector<TerminalInput::Piece> TerminalInput::Feed(std::string_view bytes) {
  std::vector<Piece> out;
  auto keys = [&](std::string_view k) {
    if (k.empty()) return;
    if (!out.empty() && out.back().kind == Piece::kKeys) {
      out.back().text += k;
    } else {
      out.push_back({Piece::kKeys, std::string(k)});
    }
  };
  std::string data = std::move(held_);
  held_.clear();
  data += bytes;
  const std::string_view all(data);
  size_t i = 0;
  while (i < all.size()) {
    if (in_paste_) {
      size_t end = all.find(kPasteEnd, i);
      if (end == std::string_view::npos) {
        // The end marker may have begun in the last bytes.
        size_t keep = std::min(kPasteEnd.size() - 1, all.size() - i);
        while (keep > 0 && !all.ends_with(kPasteEnd.substr(0, keep))) --keep;
        addPasted(all.substr(i, all.size() - keep - i));
        held_ = all.substr(all.size() - keep);
        return out;
      }
      addPasted(all.substr(i, end - i));
      out.push_back({Piece::kPaste, std::move(paste_)});
      paste_.clear();
      paste_cr_ = false;
      in_paste_ = false;
      i = end + kPasteEnd.size();
      continue;
    }
    size_t esc = all.find('\033', i);
    if (esc == std::string_view::npos) {
      keys(all.substr(i));
      break;
    }
    keys(all.substr(i, esc - i));
    std::string_view rest = all.substr(esc);
    if (rest.starts_with(kPasteStart)) {
      in_paste_ = true;
      i = esc + kPasteStart.size();
    } else if (rest.size() >= 2 && (rest[1] == '\r' || rest[1] == '\n')) {
      out.push_back({Piece::kLineBreak, ""});
      i = esc + 2;
    } else if (rest.size() < kPasteStart.size() && kPasteStart.starts_with(rest)) {
      held_ = rest;  // the next bytes tell
      break;
    } else {
      keys(rest.substr(0, 1));
      i = esc + 1;
    }
  }
  return out;
}

void TerminalInput::addPasted(std::string_view text) {
  for (char c : text) {
    const bool cr = c == '\r';
    if (cr || (c == '\n' && !paste_cr_)) {
      paste_ += '\n';
    } else if (c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) {
      paste_ += c;
    }
    paste_cr_ = cr;
  }
}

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
  std::unique_ptr<LineEditor> ed(new LineEditor(in_fd, out, std::move(history_file)));
  g_in_fd = in_fd;
  rl_readline_name = "dovrin-code";  // for ~/.editrc
  rl_instream = in;
  rl_outstream = out;
  // The chat handles Ctrl-C and the end itself; libedit must not take the signals.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  // Keys reach libedit through Read, which takes pastes and Alt-Enter first.
  rl_getc_function = NextKey;
  using_history();
  stifle_history(1000);
  if (!ed->history_file_.empty()) read_history(ed->history_file_.c_str());
  rl_callback_handler_install("", OnLine);
  ed->bracketedPaste(true);
  return ed;
}

LineEditor::~LineEditor() {
  rl_callback_handler_remove();
  bracketedPaste(false);
  // Leaves the cursor on a fresh line for whatever the program prints next.
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  clear_history();
  if (rl_instream != stdin) std::fclose(rl_instream);
  rl_instream = nullptr;
  g_input.reset();
  g_keys.clear();
  g_keys_at = 0;
  g_in_fd = -1;
  g_open = false;
}

std::vector<LineEditor::Input> LineEditor::Read() {
  std::vector<Input> out;
  char buf[4096];
  ssize_t got = ::read(in_fd_, buf, sizeof buf);
  if (got == 0) out.push_back(Input{true, ""});
  if (got <= 0) return out;
  for (auto& piece : input_.Feed(std::string_view(buf, static_cast<size_t>(got)))) {
    if (!out.empty() && out.back().eof) break;
    switch (piece.kind) {
      case TerminalInput::Piece::kKeys:
        feedKeys(piece.text, out);
        break;
      case TerminalInput::Piece::kLineBreak:
        breakLine(out);
        break;
      case TerminalInput::Piece::kPaste: {
        // Each pasted line break ends a line of the message; the last line
        // stays to be edited, and Enter sends the message.
        std::string_view text = piece.text;
        if (LineEmpty()) pasted_ = true;
        for (size_t start = 0;;) {
          size_t nl = text.find('\n', start);
          std::string part(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
          // (Counting what is on the line already: pastes may follow one another.)
          if (lineLength() + part.size() > kLongestLine) {
            holdAside(std::move(part), out);
          } else if (!part.empty()) {
            rl_insert_text(part.c_str());
            fresh_ = false;
            Hide();
            Show();
          }
          if (nl == std::string_view::npos) break;
          breakLine(out);
          pasted_ = true;
          start = nl + 1;
        }
        break;
      }
    }
  }
  return out;
}

void LineEditor::feedKeys(const std::string& keys, std::vector<Input>& out) {
  g_keys = keys;
  g_keys_at = 0;
  while (g_keys_at < g_keys.size()) {
    g_input.reset();
    rl_callback_read_char();
    fresh_ = false;
    if (!g_input) continue;
    Input in = std::move(*g_input);
    g_input.reset();
    if (in.eof) {
      out.push_back(std::move(in));
      break;
    }
    in.more = breaking_;
    in.glued = breaking_ && gluing_;
    // (A line with line breaks in it is a message recalled from the history.)
    in.pasted = pasted_ || in.line.find('\n') != std::string::npos;
    // A typed line ending in "\" goes on on the next line, without the "\".
    if (!in.more && !in.pasted && !in.line.empty() && in.line.back() == '\\') {
      in.line.pop_back();
      in.more = true;
    }
    // libedit keeps the entered line (and the terminal's cooked mode) until
    // the next key; installing the handler again starts a clean line now.
    startLine(in.more && !continuation_prompt_.empty() ? continuation_prompt_ : prompt_);
    out.push_back(std::move(in));
  }
  g_keys.clear();
  g_keys_at = 0;
}

void LineEditor::breakLine(std::vector<Input>& out) {
  breaking_ = true;
  feedKeys("\r", out);
  breaking_ = false;
}

void LineEditor::holdAside(std::string part, std::vector<Input>& out) {
  // What was typed before it on the line goes first, joined to it.
  if (!LineEmpty()) {
    gluing_ = true;
    breakLine(out);
    gluing_ = false;
  }
  Print(fmt::format("{}{}… ({} characters pasted, kept for the message)\n", continuation_prompt_,
                    FirstColumns(part, 40), part.size()));
  Input in;
  in.line = std::move(part);
  in.more = true;
  in.glued = true;
  in.pasted = true;
  out.push_back(std::move(in));
  pasted_ = true;
}

void LineEditor::startLine(const std::string& prompt) {
  prompt_ = prompt;
  rl_callback_handler_remove();
  rl_callback_handler_install(Marked(prompt_).c_str(), OnLine);
  fresh_ = true;
  pasted_ = false;
}

void LineEditor::bracketedPaste(bool on) {
  std::fputs(on ? "\033[?2004h" : "\033[?2004l", out_);
  std::fflush(out_);
}

void LineEditor::Remember(const std::string& text) {
  if (text.find_first_not_of(" \t\n") == std::string::npos) return;
  // Brought back, it would be on the line: a pasted log is not kept.
  if (text.size() > kLongestLine) return;
  add_history(text.c_str());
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

bool LineEditor::LineEmpty() const { return lineLength() == 0; }

size_t LineEditor::lineLength() const { return fresh_ ? 0 : static_cast<size_t>(rl_end); }

void LineEditor::Insert(std::string_view text) {
  rl_insert_text(std::string(text).c_str());
  fresh_ = false;
  Hide();
  Show();
}

void LineEditor::Suspend() {
  rl_callback_handler_remove();  // the terminal's own mode again
  bracketedPaste(false);
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
}

void LineEditor::Resume() {
  bracketedPaste(true);
  startLine(prompt_);
}

void LineEditor::ClearLine() {
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  startLine(prompt_);
}

}  // namespace dovrin::cli
