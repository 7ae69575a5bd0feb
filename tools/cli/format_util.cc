/*
 * Turns timestamps, model records and cell text into short strings, and lays rows of them out as a
 * padded text table. Widths are display columns, not bytes, so accented text still lines up.
 * Table::Render measures the cells, narrows flexible columns when given a width, then cuts what no
 * longer fits with Clip or ClipFront.
 */
#include "cli/format_util.h"

#include <algorithm>

#include "cli/format.h"
#include "support/text.h"

namespace dovrin::cli::fmtutil {

std::string ShortTime(std::string_view t) {
  if (t.empty() || t.substr(0, 4) == "0001") return "";
  // Text without the expected length and "T" passes through unchanged. Otherwise the fraction and
  // zone are dropped without conversion: a time part of 10:20:30.5Z ends as 10:20:30.
  if (t.size() < 19 || t[10] != 'T') return std::string(t);
  std::string out(t.substr(0, 19));
  out[10] = ' ';
  return out;
}

std::string ShortTime(const Time& t) { return ShortTime(FormatRFC3339(t)); }

std::string Clip(std::string_view s, size_t n) {
  s = s.substr(0, s.find('\n'));
  if (DisplayWidth(s) <= n) return std::string(s);
  std::string out(FirstColumns(s, n > 0 ? n - 1 : 0));
  out += "…";
  return out;
}

std::string ClipFront(std::string_view s, size_t n) {
  s = s.substr(0, s.find('\n'));
  size_t columns = DisplayWidth(s);
  if (columns <= n) return std::string(s);
  // Skip the characters that do not fit, keeping room for "…".
  const size_t room = n > 0 ? n - 1 : 0;
  // With n = 5, "abcdefgh" loses four characters and gives "…efgh". A wide character goes whole,
  // so the result may be narrower than n.
  size_t i = 0;
  while (i < s.size() && columns > room) {
    size_t len;
    DecodeRune(s, i, len);
    columns -= DisplayWidth(s.substr(i, len));
    i += len;
  }
  std::string out = n > 0 ? "…" : "";
  out += s.substr(i);
  return out;
}

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& x : list) {
    if (!out.empty()) out += ", ";
    out += x;
  }
  return out;
}

std::string ModelName(const protocol::Model& model) {
  for (const std::string* s : {&model.DisplayName, &model.ModelID, &model.ModelKey}) {
    if (!s->empty()) return *s;
  }
  return "";
}

std::string ModelLabel(const protocol::Model* model) {
  if (model == nullptr) return "none";
  return fmt::format("{} (#{})", ModelName(*model), model->ID);
}

std::string Table::Render(size_t indent, size_t width) const {
  std::vector<size_t> widths(headers_.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  };
  measure(headers_);
  for (const auto& r : rows_) measure(r);

  std::vector<std::optional<Cut>> cut(widths.size());
  if (width > 0) {
    size_t total = indent;
    for (size_t w : widths) total += w;
    total += widths.empty() ? 0 : 2 * (widths.size() - 1);
    // Widths 20 and 12 with no indent total 34 with the gap; for width 24 the first shrinks to 12,
    // then both end at 11 (floors permitting).
    while (total > width) {
      // The widest flexible column still above its floor gives one character.
      size_t pick = widths.size();
      for (const auto& f : flexible_) {
        if (f.column >= widths.size()) continue;
        const size_t floor = std::max(kMinFlexibleRunes, DisplayWidth(headers_[f.column]));
        if (widths[f.column] <= floor) continue;
        if (pick == widths.size() || widths[f.column] > widths[pick]) pick = f.column;
      }
      // With all flexible columns at their floors the lines stay wider than asked; without this
      // exit the loop would not end.
      if (pick == widths.size()) break;
      for (const auto& f : flexible_) {
        if (f.column == pick) cut[pick] = f.cut;
      }
      --widths[pick];
      --total;
    }
  }

  std::string out;
  auto line = [&](const std::vector<std::string>& row) {
    std::string l(indent, ' ');
    for (size_t i = 0; i < widths.size(); ++i) {
      std::string cell = i < row.size() ? row[i] : std::string();
      if (cut[i] && DisplayWidth(cell) > widths[i]) {
        cell = *cut[i] == Cut::kFront ? ClipFront(cell, widths[i]) : Clip(cell, widths[i]);
      }
      l += cell;
      // The subtraction is unsigned: it relies on the cell being no wider than its column, which
      // measuring and cutting ensure.
      if (i + 1 < widths.size()) l.append(widths[i] - DisplayWidth(cell) + 2, ' ');
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l;
    out += '\n';
  };
  line(headers_);
  for (const auto& r : rows_) line(r);
  return out;
}

}  // namespace dovrin::cli::fmtutil
