// The store's records as table rows: each record declares its columns once,
// the SQL each is selected with and the member it is read into, so that a
// SELECT list and the reading of its rows cannot drift apart.
//
//   const Columns<ChainRecord> kChains{
//       "chains",
//       Col("id", &ChainRecord::ID),
//       Col("status", &ChainRecord::Status),
//   };
//   Stmt st(db, kChains.Select() + " WHERE id = ?");
//   auto chain = st.First(kChains.Reader());
//
// A member is read by its type: text as is, optional text with NULL as none,
// integers, reals, 0/1 flags, stored JSON (objects, lists of strings, any
// record) and stored RFC 3339 instants. Tables are immutable once built and
// may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devhost/sqlite.h"
#include "support/json.h"
#include "support/time.h"

namespace dovrin::devhost {

// Reads column col of the current row into out, by out's type. Stored JSON
// that does not parse, or is not what out holds, leaves out empty (an object
// or a list) or as it was (a value, a record); a stored instant that does not
// parse gives the zero instant.
void ReadColumn(const Stmt& st, int col, std::string& out);
void ReadColumn(const Stmt& st, int col, std::optional<std::string>& out);
void ReadColumn(const Stmt& st, int col, int64_t& out);
void ReadColumn(const Stmt& st, int col, uint64_t& out);
void ReadColumn(const Stmt& st, int col, double& out);
void ReadColumn(const Stmt& st, int col, bool& out);
void ReadColumn(const Stmt& st, int col, std::optional<bool>& out);
void ReadColumn(const Stmt& st, int col, json::Value& out);
void ReadColumn(const Stmt& st, int col, json::Object& out);
void ReadColumn(const Stmt& st, int col, std::vector<std::string>& out);
void ReadColumn(const Stmt& st, int col, Time& out);
// Any other member holds a JSON record or list of records.
template <class T>
void ReadColumn(const Stmt& st, int col, T& out) {
  (void)json::DecodeText(st.Text(col), out);
}

// One column of record R: what the SELECT list holds for it, and how the
// value read fills the record.
template <class R>
struct Column {
  std::string sql;
  std::function<void(const Stmt& st, int col, R& record)> read;
};

// The column selected as `sql` and read into `member`.
template <class R, class M>
Column<R> Col(std::string sql, M R::*member) {
  return Column<R>{std::move(sql),
                   [member](const Stmt& st, int col, R& r) { ReadColumn(st, col, r.*member); }};
}

template <class R>
class Columns {
 public:
  // The columns, each a Column<R>, as selected from `from` (a table, or
  // tables joined).
  template <class... C>
  explicit Columns(std::string from, C... columns)
      : from_(std::move(from)), columns_{std::move(columns)...} {}

  // The SELECT list: "a, b, c", for a RETURNING clause too.
  std::string List() const {
    std::string out;
    for (const auto& c : columns_) {
      if (!out.empty()) out += ", ";
      out += c.sql;
    }
    return out;
  }
  // "SELECT <list> FROM <from>".
  std::string Select() const { return "SELECT " + List() + " FROM " + from_; }
  // The record in the current row of a statement that selected List().
  R Read(const Stmt& st) const {
    R r;
    for (size_t i = 0; i < columns_.size(); ++i) columns_[i].read(st, static_cast<int>(i), r);
    return r;
  }
  // Read as a row reader for Stmt::All and Stmt::First; the table must
  // outlive it.
  auto Reader() const {
    return [this](const Stmt& st) { return Read(st); };
  }

 private:
  const std::string from_;
  const std::vector<Column<R>> columns_;
};

}  // namespace dovrin::devhost
