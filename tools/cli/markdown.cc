/*
 * Turns CommonMark text into terminal lines by one recursive walk over the tree cmark parses. Each
 * block gets two prefixes, one for the first line it writes and one for the lines after it; quotes
 * and list items lengthen both and recurse, so nesting appears as longer prefixes. Paragraphs and
 * headings become styled pieces first, which are joined into words and filled to the width, while
 * code and HTML blocks keep their own lines. Finished lines are appended to one shared vector, so
 * blocks have to be visited in document order.
 */
#include "cli/markdown.h"

#include <cmark.h>
#include <fmt/format.h>

#include <memory>

#include "support/text.h"

namespace dovrin::cli {

namespace {

// ANSI styles.
constexpr std::string_view kBold = "1";
constexpr std::string_view kItalic = "3";
constexpr std::string_view kUnderline = "4";
constexpr std::string_view kDim = "2";
constexpr std::string_view kCode = "36";

constexpr std::string_view kBullet = "• ";
constexpr std::string_view kQuote = "│ ";
constexpr std::string_view kCodeIndent = "    ";
constexpr size_t kRuleColumns = 40;

// A run of inline text in one style; or a line break.
struct Piece {
  std::string text;
  std::string codes;  // ANSI codes joined with ";", empty for none
  // When set, wrap ends the line here and ignores text and codes.
  bool line_break = false;
};

// Strips spaces only, so a prefix standing alone loses its padding ("│ " becomes "│"), while
// spaces before a closing escape sequence stay.
std::string RightTrimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Good for one Render call: the collected lines are moved out at its end.
class Renderer {
 public:
  Renderer(size_t width, bool color) : width_(width), color_(color) {}

  std::vector<std::string> Render(std::string_view text) {
    // The tree is freed through the deleter on every way out. Nodes and their literals belong to
    // it, so they are used only while doc lives.
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
        cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT), cmark_node_free);
    if (doc) blocks(doc.get(), "", "", false);
    return std::move(lines_);
  }

 private:
  // The child blocks of parent, a blank line between them unless tight.
  void blocks(cmark_node* parent, std::string first, const std::string& rest, bool tight) {
    bool any = false;
    for (cmark_node* n = cmark_node_first_child(parent); n != nullptr; n = cmark_node_next(n)) {
      // The separator carries the continuation prefix, so a gap between two paragraphs of a quote
      // still shows its bar.
      if (any && !tight) lines_.push_back(RightTrimmed(rest));
      // Only the first child may use `first`; a second paragraph in a list item is indented under
      // the text instead of repeating the marker.
      block(n, any ? rest : first, rest, tight);
      any = true;
    }
  }

  void block(cmark_node* n, const std::string& first, const std::string& rest, bool tight) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        wrap(inlines(n), first, rest);
        break;
      case CMARK_NODE_HEADING:
        heading(n, first, rest);
        break;
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK:
        literal(n, first, rest);
        break;
      case CMARK_NODE_THEMATIC_BREAK: {
        size_t n_columns = kRuleColumns;
        if (width_ > 0) {
          // Taking the maximum before subtracting keeps the unsigned result at 1 or more: width 20
          // with a 2-column prefix gives 18, width 1 with the same prefix gives 3 - 2 = 1.
          n_columns = std::min(n_columns, std::max<size_t>(width_, 1 + DisplayWidth(first)) -
                                              DisplayWidth(first));
        }
        std::string rule;
        for (size_t i = 0; i < n_columns; ++i) rule += "─";
        lines_.push_back(first + paint(kDim, rule));
        break;
      }
      case CMARK_NODE_BLOCK_QUOTE:
        blocks(n, first + std::string(kQuote), rest + std::string(kQuote), false);
        break;
      case CMARK_NODE_LIST:
        list(n, first, rest);
        break;
      default:
        // An item outside a list, or a kind this renderer does not know.
        blocks(n, first, rest, tight);
        break;
    }
  }

  void list(cmark_node* n, const std::string& first, const std::string& rest) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(n) != 0;
    int number = cmark_node_get_list_start(n);
    size_t count = 0;
    // The last number decides the marker's width, so the items are counted first. Three items from
    // 9 end at 11: two digits plus ". " make 4 columns, and 9 is written as " 9. ".
    for (cmark_node* i = cmark_node_first_child(n); i != nullptr; i = cmark_node_next(i)) ++count;
    // Numbers are right-aligned, so their texts line up.
    const size_t marker_runes =
        ordered ? std::to_string(number + static_cast<int>(count) - 1).size() + 2 : 2;
    bool any = false;
    for (cmark_node* item = cmark_node_first_child(n); item != nullptr;
         item = cmark_node_next(item), ++number) {
      if (any && !tight) lines_.push_back(RightTrimmed(rest));
      std::string marker(kBullet);
      if (ordered) marker = fmt::format("{:>{}}. ", number, marker_runes - 2);
      // The spaces match the marker's columns, so wrapped lines and nested blocks start under the
      // item's text.
      blocks(item, (any ? rest : first) + marker, rest + std::string(marker_runes, ' '), tight);
      any = true;
    }
  }

  void heading(cmark_node* n, const std::string& first, const std::string& rest) {
    const int level = cmark_node_get_heading_level(n);
    std::vector<Piece> pieces = inlines(n, level == 1 && color_ ? "1;4" : std::string(kBold));
    // Marks where this heading's lines begin, so that the underline below is as long as the
    // longest of them, prefix not counted.
    const size_t before = lines_.size();
    wrap(pieces, first, rest);
    // Plain output underlines levels 1 and 2 only; deeper headings are left as bare text.
    if (color_ || level > 2) return;
    size_t longest = 0;
    for (size_t i = before; i < lines_.size(); ++i) {
      longest =
          std::max(longest, DisplayWidth(lines_[i]) - DisplayWidth(i == before ? first : rest));
    }
    lines_.push_back(rest + std::string(longest, level == 1 ? '=' : '-'));
  }

  // A code or HTML block: its lines as they are, set apart.
  void literal(cmark_node* n, const std::string& first, const std::string& rest) {
    const bool code = cmark_node_get_type(n) == CMARK_NODE_CODE_BLOCK;
    std::string_view text = cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "";
    // Drops the one line end that closes the block, which would otherwise give an extra empty
    // line; blank lines before it are kept.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    bool any = false;
    for (size_t start = 0;;) {
      size_t nl = text.find('\n', start);
      // At the last line nl is npos, which as a count means the rest of the text.
      std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
      std::string out = any ? rest : first;
      if (code) out += kCodeIndent;
      out += code ? paint(kCode, line) : std::string(line);
      lines_.push_back(RightTrimmed(std::move(out)));
      any = true;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  // The inline content of n as pieces, in the style `codes` and what the
  // content adds to it.
  std::vector<Piece> inlines(cmark_node* n, std::string codes = "") {
    std::vector<Piece> out;
    addInlines(n, codes, out);
    return out;
  }

  // Styles accumulate, since paint resets everything after each part: strong text inside emphasis
  // has to carry "3;1" itself.
  static std::string With(const std::string& codes, std::string_view more) {
    return codes.empty() ? std::string(more) : codes + ";" + std::string(more);
  }

  void addInlines(cmark_node* parent, const std::string& codes, std::vector<Piece>& out) {
    for (cmark_node* n = cmark_node_first_child(parent); n != nullptr; n = cmark_node_next(n)) {
      const char* lit = cmark_node_get_literal(n);
      const std::string text = lit != nullptr ? lit : "";
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
          out.push_back({text, codes});
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          out.push_back({"", "", true});
          break;
        case CMARK_NODE_CODE:
          out.push_back(color_ ? Piece{text, With(codes, kCode)} : Piece{"`" + text + "`", codes});
          break;
        case CMARK_NODE_EMPH:
          addInlines(n, With(codes, kItalic), out);
          break;
        case CMARK_NODE_STRONG:
          addInlines(n, With(codes, kBold), out);
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          const bool image = cmark_node_get_type(n) == CMARK_NODE_IMAGE;
          const char* url_c = cmark_node_get_url(n);
          const std::string url = url_c != nullptr ? url_c : "";
          // The link's pieces start at this index; their joined text is compared with the address
          // below, so that a link whose text is its own address is not shown twice.
          const size_t at = out.size();
          if (image) out.push_back({"[image: ", codes});
          addInlines(n, image ? codes : With(codes, kUnderline), out);
          if (image) out.push_back({"]", codes});
          std::string shown;
          for (size_t i = at; i < out.size(); ++i) shown += out[i].text;
          if (!url.empty() && shown != url && shown != "[image: " + url + "]") {
            // The leading space ends the word before it, so the address may wrap to the next line.
            out.push_back({" (" + url + ")", With(codes, kDim)});
          }
          break;
        }
        default:
          addInlines(n, codes, out);
          break;
      }
    }
  }

  std::string paint(std::string_view codes, std::string_view text) const {
    // Empty text gets no escapes, so a blank code line can still be trimmed to its prefix.
    if (!color_ || codes.empty() || text.empty()) return std::string(text);
    return fmt::format("\033[{}m{}\033[0m", codes, text);
  }

  // Fills lines with the words of pieces: `first` before the first line,
  // `rest` before the others.
  void wrap(const std::vector<Piece>& pieces, const std::string& first, const std::string& rest) {
    std::string line = first;
    size_t columns = DisplayWidth(first);
    bool has_word = false;
    std::string word;  // as written, escapes included
    size_t word_columns = 0;
    auto flush_word = [&] {
      // Reached on each of several spaces in a row, which therefore collapse into one.
      if (word_columns == 0) return;
      // The 1 is the joining space: at width 10, "hello" and "world" need 5 + 1 + 5 = 11 and are
      // split. Without has_word, an overlong word would leave an empty line before it.
      if (has_word && width_ > 0 && columns + 1 + word_columns > width_) {
        lines_.push_back(RightTrimmed(std::move(line)));
        line = rest;
        columns = DisplayWidth(rest);
        has_word = false;
      }
      if (has_word) {
        line += ' ';
        ++columns;
      }
      line += word;
      columns += word_columns;
      has_word = true;
      word.clear();
      word_columns = 0;
    };
    auto end_line = [&] {
      lines_.push_back(RightTrimmed(std::move(line)));
      line = rest;
      columns = DisplayWidth(rest);
      has_word = false;
    };
    for (const Piece& p : pieces) {
      if (p.line_break) {
        flush_word();
        end_line();
        continue;
      }
      // Split the piece at spaces; each part joins the word being built.
      size_t start = 0;
      for (;;) {
        size_t sp = p.text.find_first_of(" \t", start);
        std::string_view part =
            std::string_view(p.text).substr(start, sp == std::string::npos ? sp : sp - start);
        if (!part.empty()) {
          word += paint(p.codes, part);
          // Counts the unpainted part, so escapes take no room in the width.
          word_columns += DisplayWidth(part);
        }
        // The end of a piece does not end the word: text that changes style midway stays together
        // on one line.
        if (sp == std::string::npos) break;
        flush_word();
        start = sp + 1;
      }
    }
    flush_word();
    // With no word pending, a line is written only if its prefix differs from `rest`, as a list
    // marker does; a trailing line break adds no empty line.
    if (has_word || RightTrimmed(line) != RightTrimmed(rest)) end_line();
  }

  const size_t width_;
  const bool color_;
  std::vector<std::string> lines_;
};

}  // namespace

std::vector<std::string> RenderMarkdown(std::string_view text, size_t width, bool color) {
  return Renderer(width, color).Render(text);
}

}  // namespace dovrin::cli
