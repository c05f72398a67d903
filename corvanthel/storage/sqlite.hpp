// A thin RAII layer over SQLite's C API: a connection that owns its handle and
// a cache of prepared statements, and statements that bind values and read
// columns by position or by name with type checks.
//
// The databases read here are outside input (another process writes into the
// same files), so every column read checks the stored type and every text is
// checked to be valid UTF-8; a mismatch raises support::ValueError instead of
// being coerced the way sqlite3_column_int and friends would silently do.
//
// Thread safety: a Connection is used by one thread at a time (its owner
// serialises access, the repository with its lock). Statements borrowed from
// a connection must be released before the connection is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "corvanthel/support/system_errors.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;

namespace corvanthel::storage::sqlite {

// An error reported by SQLite, with its primary and extended result codes,
// and the operating system's error number behind it when SQLite gives one
// (EMFILE when no file could be opened; 0 when none).
class DatabaseError : public std::runtime_error, public support::SystemCause {
 public:
  DatabaseError(const std::string& message, int code, int extended_code, int system_error = 0);
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }
  int system_error() const noexcept { return system_error_; }
  std::error_code system_cause() const noexcept override;
  // Any violation of a NOT NULL, CHECK, UNIQUE, PRIMARY KEY or FOREIGN KEY rule.
  bool is_constraint_violation() const noexcept;

 private:
  int code_;
  int extended_code_;
  int system_error_;
};

// A connection closed for good, used all the same: a repository closed
// because its profile was deleted (or the program is stopping) while a
// request still held it. The request is then answered as one for a profile
// that does not exist (404), never as a fault.
class ClosedDatabaseError : public DatabaseError {
 public:
  explicit ClosedDatabaseError(const std::string& message);
};

// A value bound to a parameter: NULL, an integer, a real or a text.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Connection;
struct IdleStatement;

// A prepared statement borrowed from a connection. Moving it transfers the
// borrow; destroying it resets the statement and gives it back to the
// connection's cache (or finalises it when it was prepared uncached).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  // Refuses text that is not valid UTF-8 with support::ValueError.
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind(int index, const std::optional<int>& value);
  Statement& bind(int index, const Value& value);
  // Binds the values to the parameters 1..n, in order.
  Statement& bind_all(const std::vector<Value>& values, int first_index = 1);
  // The same without copying the texts: SQLite reads them in place, so the
  // values must stay alive and unchanged until the statement has run and is
  // rebound or reset. For bulk writes, where the copies are most of the cost.
  Statement& bind_all_in_place(const std::vector<Value>& values, int first_index = 1);
  // One text bound the same way, read in place.
  Statement& bind_in_place(int index, std::string_view value) {
    return bind_text(index, value, false);
  }

  // Runs one step: true when a row is available, false when the statement is done.
  bool step();
  // Runs the statement to its end, ignoring rows; for writes.
  void run();
  // Makes the statement ready to run again with new bindings.
  void reset();
  // Makes it ready to run again, keeping the bindings: for a caller that
  // binds every parameter before each run.
  void rewind();

  int column_count() const;
  std::string column_name(int column) const;
  // Position of a result column by its exact name; ValueError when absent.
  int column_index(std::string_view name) const;
  bool is_null(int column) const;
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }

  // Typed reads. "optional_" variants give nullopt for NULL; the others refuse
  // NULL. Any other stored type than the one asked for is refused.
  std::optional<std::int64_t> optional_integer(int column) const;
  std::int64_t integer(int column) const;
  std::optional<double> optional_real(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::string text(int column) const;
  // The same without a copy, valid until the next step or reset.
  std::optional<std::string_view> optional_text_view(int column) const;
  std::string_view text_view(int column) const;
  std::optional<std::int64_t> optional_integer(std::string_view name) const {
    return optional_integer(column_index(name));
  }
  std::int64_t integer(std::string_view name) const { return integer(column_index(name)); }
  std::optional<double> optional_real(std::string_view name) const {
    return optional_real(column_index(name));
  }
  std::optional<std::string> optional_text(std::string_view name) const {
    return optional_text(column_index(name));
  }
  std::string text(std::string_view name) const { return text(column_index(name)); }

  sqlite3_stmt* handle() const noexcept { return statement_; }

 private:
  friend class Connection;
  friend struct IdleStatement;
  struct Names;
  Statement(Connection* connection, sqlite3_stmt* statement, std::shared_ptr<Names> names,
            std::vector<IdleStatement>* idle_slot);
  [[noreturn]] void fail(int code) const;
  Statement& bind_text(int index, std::string_view value, bool copy);
  std::string describe_column(int column) const;

  Connection* connection_;
  sqlite3_stmt* statement_;
  std::shared_ptr<Names> names_;
  // The connection's list of idle statements of the same text, to which this
  // one goes back; null when uncached.
  std::vector<IdleStatement>* idle_slot_;
};

// Holds the connection mutex of a statement (recursive) for its lifetime.
// Every sqlite3_column_* call takes that mutex again; a loop over millions of
// rows holds it once around the loop so that each column read re-enters it
// cheaply instead of acquiring it. The column reads use the sqlite3_value_*
// functions under it, where a value is protected.
class HeldConnectionMutex {
 public:
  explicit HeldConnectionMutex(const Statement& statement);
  ~HeldConnectionMutex();
  HeldConnectionMutex(const HeldConnectionMutex&) = delete;
  HeldConnectionMutex& operator=(const HeldConnectionMutex&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// A prepared statement kept for reuse, with the column names it resolved.
struct IdleStatement {
  sqlite3_stmt* statement;
  std::shared_ptr<Statement::Names> names;
};

class Connection {
 public:
  // Opens (or creates) a database file. Extended result codes are switched
  // on; the handle is usable from any thread, one at a time
  // (SQLITE_OPEN_NOMUTEX: the owner serialises access).
  static Connection open(const std::string& path, bool create = true);
  // Opens an existing database file for reading only, for one thread at a
  // time without SQLite's own mutex (its owner serialises access).
  static Connection open_reader(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const noexcept { return database_ != nullptr; }
  // Finalises every cached statement and closes the handle; idempotent.
  void close();

  // A statement kept prepared for reuse under its text.
  Statement prepare(const std::string& sql);
  // A statement prepared for this use only (texts that vary, such as IN lists).
  Statement prepare_uncached(const std::string& sql);
  // Runs a script of one or more statements without results.
  void execute_script(const std::string& sql);
  // Runs one statement without parameters, ignoring rows.
  void execute(const std::string& sql);

  // True while a transaction is open (SQLite's autocommit mode is off).
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The largest number of parameters one statement may have.
  int parameter_limit() const;
  void set_busy_timeout(int milliseconds);
  // The last waiting time set (0, SQLite's default, when none was).
  int busy_timeout() const noexcept { return busy_timeout_; }
  // The file of the main database; empty for a database in memory.
  std::string file_name() const;

  // While on, a plain BEGIN is issued right before the first statement that
  // changes data (not before reads) when no transaction is open yet. Only
  // statements stepped through Statement (prepare, prepare_uncached, execute)
  // are seen; execute_script bypasses it.
  void set_begin_before_writes(bool on) noexcept { begin_before_writes_ = on; }
  void commit_if_open();
  void rollback_if_open();

  sqlite3* handle() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* database);
  void give_back(std::vector<IdleStatement>& slot, sqlite3_stmt* statement,
                 std::shared_ptr<Statement::Names> names) noexcept;
  void before_step(sqlite3_stmt* statement);
  [[noreturn]] void fail(int code, const std::string& context = {}) const;

  sqlite3* database_ = nullptr;
  // Idle prepared statements by their text; several for one text when a
  // statement is borrowed again while already in use.
  std::unordered_map<std::string, std::vector<IdleStatement>> idle_;
  bool begin_before_writes_ = false;
  int busy_timeout_ = 0;
};

namespace detail {
// Whether a text read from or bound to the database is valid UTF-8 (most
// stored texts are ASCII: checked byte by byte before any decoding).
bool is_stored_utf8(std::string_view text);
// The name of a column's storage class as the read errors give it.
const char* column_type_name(int type);
}  // namespace detail

}  // namespace corvanthel::storage::sqlite
