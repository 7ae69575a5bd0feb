/*
 * Converts one column of the current row to the type of a record's member; overload resolution on
 * out picks the conversion. None of them reports an error: JSON or time text that does not parse
 * ends in a fallback value or an unchanged out.
 */
#include "devhost/columns.h"

namespace dovrin::devhost {

void ReadColumn(const Stmt& st, int col, std::string& out) { out = st.Text(col); }

void ReadColumn(const Stmt& st, int col, std::optional<std::string>& out) { out = st.OptText(col); }

void ReadColumn(const Stmt& st, int col, int64_t& out) { out = st.Int(col); }

// SQLite integers are signed 64-bit, so the cast restores values above 2^63 - 1: a stored -1 reads
// as 18446744073709551615.
void ReadColumn(const Stmt& st, int col, uint64_t& out) {
  out = static_cast<uint64_t>(st.Int(col));
}

void ReadColumn(const Stmt& st, int col, double& out) { out = st.Real(col); }

void ReadColumn(const Stmt& st, int col, bool& out) { out = st.Bool(col); }

void ReadColumn(const Stmt& st, int col, std::optional<bool>& out) {
  if (st.IsNull(col)) {
    out.reset();
  } else {
    out = st.Bool(col);
  }
}

void ReadColumn(const Stmt& st, int col, json::Value& out) {
  if (auto v = json::Parse(st.Text(col))) out = std::move(*v);
}

void ReadColumn(const Stmt& st, int col, json::Object& out) {
  auto v = json::Parse(st.Text(col));
  out = v && v->is_object() ? std::move(v->get_object()) : json::Object{};
}

void ReadColumn(const Stmt& st, int col, std::vector<std::string>& out) {
  out.clear();
  const std::string text = st.Text(col);
  if (!text.empty()) (void)json::DecodeText(text, out);
}

void ReadColumn(const Stmt& st, int col, Time& out) {
  auto t = ParseRFC3339(st.Text(col));
  out = t ? *t : Time{};
}

}  // namespace dovrin::devhost
