// A small RAII layer over SQLite's C API: one owned connection, prepared statements with typed
// binding and reading, transactions that roll back unless committed, and the shared, locked
// connection every subsystem uses. Every failure carries SQLite's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nv::db {

class Statement;

// One open database connection; closed when destroyed.
class Connection {
 public:
  // Opens `path` with SQLite's open flags (SQLITE_OPEN_*), with extended result codes switched on.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements separated by semicolons, discarding any rows.
  Status exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Rows changed by every INSERT, UPDATE or DELETE since the connection opened: it grows with each
  // change this connection makes, so an unchanged count means unchanged tables.
  int64_t total_changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  bool read_only() const;
  Status set_busy_timeout_ms(int ms);
  // SQLite's message for the connection's last failure.
  Error last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The current row of a statement; columns are found by name, and each read checks the stored type.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Result<int> index_of(std::string_view name) const;
  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> opt_text(std::string_view name) const;
  Result<int64_t> i64(std::string_view name) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view name) const;

 private:
  Error type_error(int index, std::string_view name) const;
  sqlite3_stmt* stmt_;
};

// A prepared statement; parameters are numbered from 1 as "?1", "?2" in the text.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, int64_t value);
  Status bind_null(int index);
  Status bind(int index, const std::optional<std::string>& value);
  Status bind(int index, const std::optional<int64_t>& value);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows to its end.
  Status run();
  Row row() const { return Row(stmt_); }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Status check_bind(int rc);
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// "BEGIN DEFERRED" on construction through begin(); rolled back when dropped uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();
  // Ends the transaction now; issued only while the connection is inside one.
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// The library connection shared by every subsystem: statements run only while the mutex is held.
class Database {
 public:
  explicit Database(Connection conn) : conn_(std::move(conn)) {}

  // Holds the mutex for as long as it lives.
  class Locked {
   public:
    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_; }

   private:
    friend class Database;
    Locked(std::mutex& m, Connection& c) : lock_(m), conn_(&c) {}
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
  };

  Locked lock() { return Locked(mutex_, conn_); }

 private:
  std::mutex mutex_;
  Connection conn_;
};

using SharedDb = std::shared_ptr<Database>;

}  // namespace nv::db
