// Helpers shared by the formatting files: field access on received JSON and a
// plain text table. Internal to the client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace dovrin::cli::fmtutil {

// The member `key` of an object, or nullptr (also when v is not an object).
const json::Value* Get(const json::Value& v, std::string_view key);
// The member as display text: strings as they are, other scalars as JSON,
// missing or null as "".
std::string Str(const json::Value& v, std::string_view key);
// True when the member is the boolean true.
bool Bool(const json::Value& v, std::string_view key);
// The member when it is an array, else nullptr.
const json::Array* List(const json::Value& v, std::string_view key);
// "yes" or "".
inline std::string YesIf(bool b) { return b ? "yes" : ""; }
// A timestamp shortened to "YYYY-MM-DD HH:MM:SS" ("" for the zero instant).
std::string ShortTime(std::string_view rfc3339);
// The first line of s, cut to n characters with "…" when longer.
std::string Clip(std::string_view s, size_t n);
// A model's display name: display name, else model id, else model key.
std::string ModelName(const json::Value& model);
// "Name (#id)" of a model, or "none" for a missing or null one.
std::string ModelLabel(const json::Value* model);

// Columns padded to their widest cell (counted in characters).
class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  size_t size() const { return rows_.size(); }
  // Header and rows, each line indented by `indent` spaces.
  std::string Render(size_t indent = 0) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace dovrin::cli::fmtutil
