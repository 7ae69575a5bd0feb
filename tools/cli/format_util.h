// Helpers shared by the formatting files: reading a received answer into its
// protocol record, and a plain text table. Internal to the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/purposes.h"
#include "support/json.h"
#include "support/time.h"

namespace dovrin::cli::fmtutil {

// The value read as T (a protocol record, or a list of them), or none when it
// does not have T's shape: a record must be a JSON object; a list may be null,
// which reads as empty.
template <class T>
std::optional<T> Read(const json::Value& v) {
  if constexpr (json::Record<T>) {
    if (!v.is_object()) return std::nullopt;
  }
  T out{};
  if (!json::Decode(v, out)) return std::nullopt;
  return out;
}

// "yes" or "".
inline std::string YesIf(bool b) { return b ? "yes" : ""; }
// A timestamp shortened to "YYYY-MM-DD HH:MM:SS" ("" for the zero instant).
std::string ShortTime(std::string_view rfc3339);
std::string ShortTime(const Time& t);
// The first line of s, cut to n characters with "…" when longer.
std::string Clip(std::string_view s, size_t n);
// Strings joined with ", ".
std::string Join(const std::vector<std::string>& list);
// A model's display name: display name, else model id, else model key.
std::string ModelName(const protocol::Model& model);
// "Name (#id)" of a model, or "none" without one.
std::string ModelLabel(const protocol::Model* model);
inline std::string ModelLabel(const std::optional<protocol::Model>& model) {
  return ModelLabel(model ? &*model : nullptr);
}

// The first line of s cut from the front to n characters, "…" first when
// longer: the end of a path says more than its start.
std::string ClipFront(std::string_view s, size_t n);

// Columns padded to their widest cell (counted in characters), two spaces
// apart. Given a width, the flexible columns give way, the widest first,
// their cells cut with "…", until the lines fit or each is down to its floor
// (its header, and at least kMinFlexibleRunes characters); the other columns
// are never cut.
class Table {
 public:
  static constexpr size_t kMinFlexibleRunes = 8;
  enum class Cut { kEnd, kFront };  // which end of a cell gives way

  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // Lets the column give way to the width.
  void Flexible(size_t column, Cut cut = Cut::kEnd) { flexible_.push_back({column, cut}); }
  size_t size() const { return rows_.size(); }
  // Header and rows, each line indented by `indent` spaces and, unless width
  // is 0, fitted to width characters as far as the flexible columns allow.
  std::string Render(size_t indent = 0, size_t width = 0) const;

 private:
  struct FlexibleColumn {
    size_t column;
    Cut cut;
  };
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<FlexibleColumn> flexible_;
};

}  // namespace dovrin::cli::fmtutil
