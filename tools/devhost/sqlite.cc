/*
 * Runs SQL on one SQLite connection: text is prepared into a statement, given its values and
 * stepped row by row. Exec and the transaction's BEGIN, COMMIT and ROLLBACK also go through Stmt.
 * Preparing and binding return no error, so the first failure is kept in the statement and comes
 * out of Step. Statements borrow the connection and must be destroyed before its Database.
 */
#include "devhost/sqlite.h"

namespace dovrin::devhost {

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) !=
      SQLITE_OK) {
    err_ = failure("prepare");
  }
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

// Reads the connection's latest error text, so it has to run right after the failing call, before
// another call on db_ replaces it.
Error Stmt::failure(std::string_view what) const {
  return Errorf("sqlite {}: {}", what, sqlite3_errmsg(db_));
}

Stmt& Stmt::Bind(int i, std::string_view text) {
  if (err_) return *this;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary argument may be gone before the
  // first Step.
  if (sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    err_ = failure("bind");
  }
  return *this;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  if (err_) return *this;
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) err_ = failure("bind");
  return *this;
}

Stmt& Stmt::Bind(int i, double v) {
  if (err_) return *this;
  if (sqlite3_bind_double(st_, i, v) != SQLITE_OK) err_ = failure("bind");
  return *this;
}

Stmt& Stmt::Bind(int i, const std::optional<std::string>& text) {
  if (text) return Bind(i, std::string_view(*text));
  if (err_) return *this;
  if (sqlite3_bind_null(st_, i) != SQLITE_OK) err_ = failure("bind");
  return *this;
}

Stmt& Stmt::Bind(int i, const std::optional<uint64_t>& v) {
  if (v) return Bind(i, *v);
  if (err_) return *this;
  if (sqlite3_bind_null(st_, i) != SQLITE_OK) err_ = failure("bind");
  return *this;
}

// Do not step again after false: SQLite would start the statement over, repeating a write.
Result<bool> Stmt::Step() {
  if (err_) return Fail(*err_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(failure("step"));
}

Status Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
  }
}

std::string Stmt::Text(int col) const {
  // The text is fetched before its byte count: fetching may convert the value to UTF-8, and the
  // count must be of that form.
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(st_, col); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite can hand back a handle even when opening fails; it is closed once its message has
    // been copied.
    sqlite3_close(db);
    return Failf("open state {}: {}", path, msg);
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() { sqlite3_close(db_); }

Status Database::Exec(std::string_view sql) { return Stmt(db_, sql).Run(); }

int64_t Database::LastInsertID() const { return sqlite3_last_insert_rowid(db_); }

int Database::Changes() const { return sqlite3_changes(db_); }

Transaction::Transaction(Database* db) : db_(db), begun_(db->Exec("BEGIN IMMEDIATE")) {}

Transaction::~Transaction() {
  if (begun_ && !done_) (void)db_->Exec("ROLLBACK");
}

Status Transaction::Commit() {
  if (!begun_) return begun_;
  // Set before COMMIT so that the destructor does not roll back as well. A failed COMMIT can leave
  // the transaction open, hence the explicit rollback below.
  done_ = true;
  auto st = db_->Exec("COMMIT");
  if (!st) (void)db_->Exec("ROLLBACK");
  return st;
}

}  // namespace dovrin::devhost
