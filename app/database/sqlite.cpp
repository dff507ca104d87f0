// The SQLite connection, statement, row and transaction wrappers.
#include "app/database/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace nv::db {
namespace {

// Wraps SQLite's handles in owning types and turns its result codes into errors. A Connection
// prepares a Statement, which is bound and then stepped, and a Row reads the columns of the row it
// currently stands on. A Transaction sends its BEGIN, COMMIT and ROLLBACK through the connection
// and keeps a pointer to it, so that Connection must stay in place until the transaction ends.
// Error text is read from the connection itself and has to be fetched before another call on it
// replaces the message.
Error sqlite_error(sqlite3* db, int rc) {
  // With no connection (a failed allocation) only the code's own text is known.
  if (db == nullptr) return Error(sqlite3_errstr(rc));
  return Error(sqlite3_errmsg(db)).with_code(sqlite3_extended_errcode(db));
}

// Used for the text of type errors only. SQLITE_NULL has no case of its own and takes the default.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // closes the handle on every path, including a failed open
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(raw, rc));
  // From here on result codes can be extended ones, such as SQLITE_CONSTRAINT_UNIQUE in place of
  // SQLITE_CONSTRAINT. A comparison with a primary error code would miss them; OK, ROW and DONE
  // are unaffected.
  sqlite3_extended_result_codes(raw, 1);
  return conn;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // With sqlite3_close_v2, a connection that still has unfinalized statements stays alive inside
  // SQLite until the last of them is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Connection::exec(const std::string& sql) {
  char* msg = nullptr;
  // Runs every statement in the text, one after another. If one fails, the earlier ones keep their
  // effect unless a transaction surrounds them, as it does in migrate_schema.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is copied into the error before sqlite3_free releases it.
    Error e(msg != nullptr ? msg : sqlite3_errstr(rc));
    e.with_code(sqlite3_extended_errcode(db_));
    sqlite3_free(msg);
    return tl::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminating zero. Only the first statement in the
  // text is compiled, so several statements belong in exec.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::unexpected(sqlite_error(db_, rc));
  }
  return Statement(stmt, db_);
}

// Counts the rows changed directly by the latest INSERT, UPDATE or DELETE. Rows removed by a
// foreign key cascade are not included, though total_changes does count them.
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, so zero means a
// transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

Status Connection::set_busy_timeout_ms(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_, rc));
  return {};
}

Error Connection::last_error() const { return sqlite_error(db_, sqlite3_errcode(db_)); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_, rc));
  return {};
}

Status Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may be a temporary
  // that is gone before the statement runs.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind(int index, const std::optional<std::string>& value) {
  // The explicit string_view selects the text overload; a plain std::string could convert to
  // either that one or this optional one.
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Status Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(sqlite_error(db_, rc));
}

Status Statement::run() {
  // Steps to the end and drops any rows, so it suits statements whose only result is their effect.
  for (;;) {
    auto more = step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
  }
}

// ---- Row ----

Result<int> Row::index_of(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(stmt_, i);
    // The comparison is case-sensitive, and the first column with the name wins.
    if (col != nullptr && name == col) return i;
  }
  return failf("Invalid column name: {}", name);
}

Error Row::type_error(int index, std::string_view name) const {
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(stmt_, index)),
                           index, name));
}

Result<std::optional<std::string>> Row::opt_text(std::string_view name) const {
  auto i = index_of(name);
  if (!i) return tl::unexpected(i.error());
  // The stored type is checked first because SQLite would otherwise convert: an integer 42 would
  // read as the text "42" instead of giving an error.
  switch (sqlite3_column_type(stmt_, *i)) {
    case SQLITE_NULL:
      return std::optional<std::string>();
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *i));
      // Asked for after sqlite3_column_text, so it is the byte length of that UTF-8 text. Using it
      // keeps zero bytes inside the value.
      int len = sqlite3_column_bytes(stmt_, *i);
      return std::optional<std::string>(std::string(p != nullptr ? p : "", static_cast<size_t>(len)));
    }
    default:
      return tl::unexpected(type_error(*i, name));
  }
}

Result<std::string> Row::text(std::string_view name) const {
  auto v = opt_text(name);
  if (!v) return tl::unexpected(v.error());
  // The name was found a moment ago, so this second lookup succeeds. For a NULL created_at in the
  // device columns the message is "Invalid column type Null at index: 2, name: created_at".
  if (!*v) return tl::unexpected(type_error(*index_of(name), name));
  return std::move(**v);
}

Result<std::optional<int64_t>> Row::opt_i64(std::string_view name) const {
  auto i = index_of(name);
  if (!i) return tl::unexpected(i.error());
  switch (sqlite3_column_type(stmt_, *i)) {
    case SQLITE_NULL:
      return std::optional<int64_t>();
    case SQLITE_INTEGER:
      return std::optional<int64_t>(sqlite3_column_int64(stmt_, *i));
    default:
      return tl::unexpected(type_error(*i, name));
  }
}

Result<int64_t> Row::i64(std::string_view name) const {
  auto v = opt_i64(name);
  if (!v) return tl::unexpected(v.error());
  if (!*v) return tl::unexpected(type_error(*index_of(name), name));
  return **v;
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no file lock yet, so a busy database shows up at the first statement that reads
  // or writes, not here.
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return tl::unexpected(r.error());
  return Transaction(conn);
}

// This is what undoes the work on an early error return. After a successful commit conn_ is null
// and nothing happens.
Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (conn_ == nullptr) return fail("transaction already ended");
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A COMMIT can fail, for example on a busy database, and leave the transaction open. Rolling
    // back frees the connection for the next BEGIN, and the caller still gets the commit's error.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // A failed statement may already have ended the transaction (SQLite rolls back on some errors).
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  // A null conn_ marks the transaction as ended: a second rollback does nothing and a later commit
  // is an error.
  conn_ = nullptr;
}

}  // namespace nv::db
