/*
 * Shortens values to fit a table cell and lays out the table, counting widths in characters rather
 * than bytes so that accented text still lines up.
 */
#include "cli/format_util.h"

#include <algorithm>

#include "cli/format.h"
#include "support/text.h"

namespace dovrin::cli::fmtutil {

std::string ShortTime(std::string_view t) {
  if (t.empty() || t.substr(0, 4) == "0001") return "";
  // Text not laid out like "2024-05-01T10:20:30" is returned whole. Otherwise the fraction and
  // zone are dropped without converting, so the time stays in the zone it was written in.
  if (t.size() < 19 || t[10] != 'T') return std::string(t);
  std::string out(t.substr(0, 19));
  out[10] = ' ';
  return out;
}

std::string ShortTime(const Time& t) { return ShortTime(FormatRFC3339(t)); }

std::string Clip(std::string_view s, size_t n) {
  s = s.substr(0, s.find('\n'));
  if (RuneCount(s) <= n) return std::string(s);
  // The ellipsis counts towards n: with n = 5, "abcdefg" becomes "abcd…".
  std::string out(FirstRunes(s, n > 0 ? n - 1 : 0));
  out += "…";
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

std::string Table::Render(size_t indent) const {
  std::vector<size_t> width(headers_.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    // Cells beyond the headers are ignored, here and when printing.
    for (size_t i = 0; i < row.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], RuneCount(row[i]));
    }
  };
  measure(headers_);
  for (const auto& r : rows_) measure(r);
  std::string out;
  auto line = [&](const std::vector<std::string>& row) {
    std::string l(indent, ' ');
    for (size_t i = 0; i < width.size(); ++i) {
      std::string_view cell = i < row.size() ? std::string_view(row[i]) : std::string_view();
      l += cell;
      // The measured width is never below the cell's own, so the unsigned subtraction cannot wrap.
      // The last column needs no padding.
      if (i + 1 < width.size()) l.append(width[i] - RuneCount(cell) + 2, ' ');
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
