// A thin layer over SQLite: one connection and prepared statements whose
// values are always bound, never spliced into the SQL text.
//
//   auto db = Database::Open(path);
//   Stmt st(db->handle(), "SELECT value FROM kv WHERE key = ?");
//   st.Bind(1, key);
//   auto row = st.Step();            // true while a row is available
//   if (row && *row) use(st.Text(0));
//
// Neither type is synchronised; the store serialises every use of a connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace dovrin::devhost {

class Stmt {
 public:
  // Prepares sql; a failure is kept and reported by the first Step or Run.
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1.
  Stmt& Bind(int i, std::string_view text);
  Stmt& Bind(int i, const char* text) { return Bind(i, std::string_view(text)); }
  Stmt& Bind(int i, const std::string& text) { return Bind(i, std::string_view(text)); }
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, uint64_t v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int i, double v);
  // NULL when absent.
  Stmt& Bind(int i, const std::optional<std::string>& text);
  Stmt& Bind(int i, const std::optional<uint64_t>& v);

  // Binds every argument in order, starting at parameter 1.
  template <class... A>
  Stmt& Args(const A&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances: true when a row is available, false when done.
  Result<bool> Step();
  // Steps until done.
  Status Run();

  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;  // none for NULL
  int64_t Int(int col) const;
  double Real(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  bool IsNull(int col) const;

  // Every remaining row, each read by `from_row(*this)`.
  template <class FromRow>
  auto All(FromRow from_row) -> Result<std::vector<decltype(from_row(*this))>> {
    std::vector<decltype(from_row(*this))> out;
    for (;;) {
      auto row = Step();
      if (!row) return tl::unexpected<Error>(row.error());
      if (!*row) return out;
      out.push_back(from_row(*this));
    }
  }

  // The next row read by `from_row(*this)`, or none when there is none.
  template <class FromRow>
  auto First(FromRow from_row) -> Result<std::optional<decltype(from_row(*this))>> {
    auto row = Step();
    if (!row) return tl::unexpected<Error>(row.error());
    if (!*row) return std::nullopt;
    return std::optional<decltype(from_row(*this))>(from_row(*this));
  }

 private:
  Error failure(std::string_view what) const;
  sqlite3* const db_;
  sqlite3_stmt* st_ = nullptr;
  std::optional<Error> err_;  // the first preparation or binding failure
};

class Database {
 public:
  // Opens (creating when missing) the database file, or an in-memory one for
  // ":memory:". Errors: "open state %s: %s".
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs one statement without parameters and without result rows.
  Status Exec(std::string_view sql);
  // The rowid of the last insert on this connection.
  int64_t LastInsertID() const;
  // Rows changed by the last statement.
  int Changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* const db_;
};

// Begins a transaction that rolls back unless Commit is called.
class Transaction {
 public:
  explicit Transaction(Database* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The outcome of BEGIN; check it before relying on the transaction.
  const Status& Begun() const { return begun_; }
  Status Commit();

 private:
  Database* const db_;
  Status begun_;
  bool done_ = false;
};

}  // namespace dovrin::devhost
