/*
 * Runs SQL through SQLite's C API and turns its failures into exceptions. A connection lends a
 * statement from the idle list of its text, or prepares one when that list is empty; once bound,
 * stepped and read, the statement goes back to the same list from its destructor. Each step first
 * passes through the connection, which may open a transaction. The first opening also hooks the
 * call SQLite opens files with, and the note this hook leaves on a thread is taken up by the next
 * DatabaseError built there for a file failure.
 */
#include "corvanthel/storage/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/ordered_map.hpp"
#include "corvanthel/support/system_errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::sqlite {

namespace {

// SQLite's text for the last failed call on the handle, copied because a later call may overwrite
// it. Without a handle, the general text of the code serves.
std::string message_of(sqlite3* database, int code) {
  if (database != nullptr) {
    const char* text = sqlite3_errmsg(database);
    if (text != nullptr) return text;
  }
  return sqlite3_errstr(code);
}

// Whether the last file SQLite tried to open on this thread was refused for
// lack of descriptors (EMFILE, ENFILE): the error number, 0 when it was not.
thread_local int refused_descriptor = 0;

// The system call SQLite opens its files with (a database, its log, journal
// and shared memory, a temporary file, a directory to flush), replaced by
// one that notes the lack of descriptors. SQLite tries some files again
// read-only after a refusal, and keeps as the connection's error number
// that of the last call before it reports the failure (the read-only try's
// ENOENT for a log that does not exist, an access() that followed): the
// note is what tells the cause.
using OpenCall = int (*)(const char*, int, int);
// Null until configure_sqlite_once has saved the original call; noting_open must not be installed
// before that.
OpenCall system_open = nullptr;

int noting_open(const char* path, int flags, int mode) {
  const int descriptor = system_open(path, flags, mode);
  // A success clears the note, while a failure for another reason leaves it: EMFILE followed by
  // ENOENT on the read-only try still reads EMFILE.
  if (descriptor >= 0) {
    refused_descriptor = 0;
  } else if (support::lacks_descriptors(errno)) {
    refused_descriptor = errno;
  }
  return descriptor;
}

// The system's error of a failure: for a file SQLite could not open or use,
// the lack of descriptors its last open met when the error number it kept
// says otherwise. Taking it clears the note.
int system_error_of(int code, int system_error) noexcept {
  // Expects a primary code. For other failures the note is left in place, as it says nothing about
  // them.
  if (code != SQLITE_CANTOPEN && code != SQLITE_IOERR) return system_error;
  const int refused = std::exchange(refused_descriptor, 0);
  if (refused != 0 && !support::lacks_descriptors(system_error)) return refused;
  return system_error;
}

}  // namespace

// The mask gives system_error_of a primary code even if an extended one comes in: 526
// (SQLITE_CANTOPEN_ISDIR) becomes 14. The note is per thread, so the error must be built on the
// thread whose call failed.
DatabaseError::DatabaseError(const std::string& message, int code, int extended_code, int system_error)
    : std::runtime_error(message),
      code_(code),
      extended_code_(extended_code),
      system_error_(system_error_of(code & 0xff, system_error)) {}

ClosedDatabaseError::ClosedDatabaseError(const std::string& message)
    : DatabaseError(message, SQLITE_MISUSE, SQLITE_MISUSE) {}

std::error_code DatabaseError::system_cause() const noexcept {
  if (system_error_ == 0) return {};
  return {system_error_, std::generic_category()};
}

// Relies on code_ being the primary code, which is why the throwing functions mask it: a broken
// UNIQUE rule, 2067, becomes 19, SQLITE_CONSTRAINT.
bool DatabaseError::is_constraint_violation() const noexcept { return code_ == SQLITE_CONSTRAINT; }

// ---------------------------------------------------------------------------
// Statement

struct Statement::Names {
  // Set once the map is filled. The object travels with the statement into the idle list, so a
  // reused statement does not resolve its names again.
  bool built = false;
  std::unordered_map<std::string, int, support::StringHash, std::equal_to<>> positions;
};

Statement::Statement(Connection* connection, sqlite3_stmt* statement, std::shared_ptr<Names> names,
                     std::vector<IdleStatement>* idle_slot)
    : connection_(connection),
      statement_(statement),
      names_(std::move(names)),
      idle_slot_(idle_slot) {}

// The source is left with a null statement, which its destructor skips; otherwise both would give
// back the same one.
Statement::Statement(Statement&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      names_(std::move(other.names_)),
      idle_slot_(std::exchange(other.idle_slot_, nullptr)) {}

// The reset ends a read still under way, and clearing the bindings drops pointers to texts bound
// in place. If the connection was closed meanwhile, its lists are gone: the statement is finalised
// without touching idle_slot_.
Statement::~Statement() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  if (idle_slot_ != nullptr && connection_ != nullptr && connection_->is_open()) {
    connection_->give_back(*idle_slot_, statement_, std::move(names_));
  } else {
    sqlite3_finalize(statement_);
  }
}

void Statement::fail(int code) const {
  sqlite3* database = sqlite3_db_handle(statement_);
  throw DatabaseError(message_of(database, code), code & 0xff,
                      database != nullptr ? sqlite3_extended_errcode(database) : code,
                      database != nullptr ? sqlite3_system_errno(database) : 0);
}

// As with the other bindings, SQLite refuses an index outside the statement's parameters, and a
// statement that was stepped but not reset; both end in fail.
Statement& Statement::bind(int index, std::nullptr_t) {
  int code = sqlite3_bind_null(statement_, index);
  if (code != SQLITE_OK) fail(code);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int code = sqlite3_bind_int64(statement_, index, value);
  if (code != SQLITE_OK) fail(code);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int code = sqlite3_bind_double(statement_, index, value);
  if (code != SQLITE_OK) fail(code);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  return bind_text(index, value, true);
}

Statement& Statement::bind_text(int index, std::string_view value, bool copy) {
  // Bytes that are not UTF-8 would be stored as text that no reader (this
  // system's or the assistant's) can read back.
  if (!detail::is_stored_utf8(value)) throw support::ValueError("Texte UTF-8 invalide.");
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning; SQLITE_STATIC keeps the
  // caller's pointer.
  int code = sqlite3_bind_text64(statement_, index, value.data(), value.size(),
                                 copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
  if (code != SQLITE_OK) fail(code);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const std::optional<int>& value) {
  return value ? bind(index, static_cast<std::int64_t>(*value)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const Value& value) {
  return std::visit([&](const auto& held) -> Statement& { return bind(index, held); }, value);
}

Statement& Statement::bind_all(const std::vector<Value>& values, int first_index) {
  int index = first_index;
  for (const auto& value : values) bind(index++, value);
  return *this;
}

Statement& Statement::bind_all_in_place(const std::vector<Value>& values, int first_index) {
  int index = first_index;
  for (const auto& value : values) {
    // Points at the string inside the vector, not at a copy, since SQLite reads these bytes during
    // the later steps. Numbers and NULL are bound by value.
    if (const auto* text = std::get_if<std::string>(&value)) {
      bind_text(index++, *text, false);
    } else {
      bind(index++, value);
    }
  }
  return *this;
}

// SQLite gives a null mutex for a connection opened with SQLITE_OPEN_NOMUTEX, as those here are;
// entering and leaving a null mutex does nothing.
HeldConnectionMutex::HeldConnectionMutex(const Statement& statement)
    : mutex_(sqlite3_db_mutex(sqlite3_db_handle(statement.handle()))) {
  sqlite3_mutex_enter(mutex_);
}

HeldConnectionMutex::~HeldConnectionMutex() { sqlite3_mutex_leave(mutex_); }

bool Statement::step() {
  if (connection_ != nullptr) connection_->before_step(statement_);
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Includes SQLITE_BUSY: a lock still held after the waiting time raises an error and is not
  // retried here.
  fail(code);
}

// Steps to the end because, outside an explicit transaction, SQLite commits a write when its
// statement finishes.
void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The returned code is ignored: it repeats the error of the last step, which step has already
  // thrown. Once cleared, a parameter left unbound reads as NULL in the next run, not as its
  // former value.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

void Statement::rewind() { sqlite3_reset(statement_); }

int Statement::column_count() const { return sqlite3_column_count(statement_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return name != nullptr ? name : std::string();
}

int Statement::column_index(std::string_view name) const {
  // Filled at the first lookup by name. For columns named id, name, id, the map holds id at 0 and
  // name at 1, as emplace keeps an existing entry.
  if (!names_->built) {
    int count = column_count();
    for (int column = 0; column < count; ++column) {
      // The first of two equal names wins, as lookups by name do elsewhere.
      names_->positions.emplace(column_name(column), column);
    }
    // Set last: if an allocation fails in the loop, the next lookup goes through the columns
    // again.
    names_->built = true;
  }
  auto found = names_->positions.find(name);
  if (found == names_->positions.end()) {
    throw support::ValueError("colonne absente du résultat : " + std::string(name));
  }
  return found->second;
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::string Statement::describe_column(int column) const {
  return "colonne " + column_name(column) + " : valeur " +
         detail::column_type_name(sqlite3_column_type(statement_, column));
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  HeldConnectionMutex held(*this);
  sqlite3_value* value = sqlite3_column_value(statement_, column);
  int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) return std::nullopt;
  // Checked before the read, because sqlite3_value_int64 would turn the text "12a" into 12 without
  // an error.
  if (type != SQLITE_INTEGER) {
    throw support::ValueError(describe_column(column) + " au lieu d'un entier");
  }
  return sqlite3_value_int64(value);
}

std::int64_t Statement::integer(int column) const {
  auto value = optional_integer(column);
  if (!value) throw support::ValueError(describe_column(column) + " au lieu d'un entier");
  return *value;
}

std::optional<double> Statement::optional_real(int column) const {
  int type = sqlite3_column_type(statement_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  // Integers are accepted too: a stored 3 reads as 3.0. Beyond 2^53 in size, an integer may be
  // rounded.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    throw support::ValueError(describe_column(column) + " au lieu d'un réel");
  }
  return sqlite3_column_double(statement_, column);
}

std::optional<std::string_view> Statement::optional_text_view(int column) const {
  HeldConnectionMutex held(*this);
  sqlite3_value* column_value = sqlite3_column_value(statement_, column);
  int type = sqlite3_value_type(column_value);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    throw support::ValueError(describe_column(column) + " au lieu d'un texte");
  }
  // The text is asked for before its length, so that the length is that of the UTF-8 form. Using
  // the length keeps a text with a NUL byte whole.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(column_value));
  std::string_view value(bytes != nullptr ? bytes : "",
                         static_cast<std::size_t>(sqlite3_value_bytes(column_value)));
  if (!detail::is_stored_utf8(value)) {
    throw support::ValueError("colonne " + column_name(column) + " : texte UTF-8 invalide");
  }
  return value;
}

std::optional<std::string> Statement::optional_text(int column) const {
  std::optional<std::string> text;
  if (auto value = optional_text_view(column)) text.emplace(*value);
  return text;
}

std::string_view Statement::text_view(int column) const {
  auto value = optional_text_view(column);
  if (!value) throw support::ValueError(describe_column(column) + " au lieu d'un texte");
  return *value;
}

std::string Statement::text(int column) const { return std::string(text_view(column)); }

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* database) : database_(database) {}

namespace {

// SQLite counts every allocation of the process under one mutex unless told
// otherwise before it starts; the counts are never read here, and that mutex
// would make connections that read side by side wait for one another. Its
// files are opened through noting_open. Set once, before the first
// connection (a library that started SQLite earlier keeps its counting).
void configure_sqlite_once() {
  static const bool configured = [] {
    // Must come before sqlite3_vfs_find, which starts SQLite; after that this setting is refused.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (sqlite3_vfs* files = sqlite3_vfs_find(nullptr); files != nullptr && files->xGetSystemCall != nullptr) {
      system_open = reinterpret_cast<OpenCall>(files->xGetSystemCall(files, "open"));
      // The original is saved before the replacement, since noting_open calls it. A file layer
      // without a call named "open" is left as it is.
      if (system_open != nullptr) {
        files->xSetSystemCall(files, "open", reinterpret_cast<sqlite3_syscall_ptr>(noting_open));
      }
    }
    return true;
  }();
  (void)configured;
}

}  // namespace

Connection Connection::open(const std::string& path, bool create) {
  configure_sqlite_once();
  sqlite3* database = nullptr;
  // One thread at a time uses a connection (its owner serialises access):
  // SQLite's own mutex around every call would only cost.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int code = sqlite3_open_v2(path.c_str(), &database, flags, nullptr);
  if (code != SQLITE_OK) {
    // On failure SQLite usually still gives a handle, which holds the error details: they are read
    // first, then the handle is closed. Closing a null handle does nothing.
    std::string message = message_of(database, code);
    int extended = database != nullptr ? sqlite3_extended_errcode(database) : code;
    int system_error = database != nullptr ? sqlite3_system_errno(database) : 0;
    sqlite3_close_v2(database);
    throw DatabaseError(message + " (" + path + ")", code & 0xff, extended, system_error);
  }
  sqlite3_extended_result_codes(database, 1);
  return Connection(database);
}

Connection Connection::open_reader(const std::string& path) {
  configure_sqlite_once();
  sqlite3* database = nullptr;
  // Without SQLITE_OPEN_CREATE, a missing file is an error and no empty database appears.
  int code = sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             nullptr);
  if (code != SQLITE_OK) {
    std::string message = message_of(database, code);
    int extended = database != nullptr ? sqlite3_extended_errcode(database) : code;
    int system_error = database != nullptr ? sqlite3_system_errno(database) : 0;
    sqlite3_close_v2(database);
    throw DatabaseError(message + " (" + path + ")", code & 0xff, extended, system_error);
  }
  sqlite3_extended_result_codes(database, 1);
  return Connection(database);
}

std::string Connection::file_name() const {
  const char* name = sqlite3_db_filename(handle(), "main");
  return name != nullptr ? name : std::string();
}

Connection::Connection(Connection&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)),
      idle_(std::move(other.idle_)),
      begin_before_writes_(other.begin_before_writes_),
      busy_timeout_(other.busy_timeout_) {
  // A moved-from map has no guaranteed content; emptying it keeps the two connections from
  // finalising the same statements.
  other.idle_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Releases the present handle and its idle statements before their pointers are overwritten.
    close();
    database_ = std::exchange(other.database_, nullptr);
    idle_ = std::move(other.idle_);
    other.idle_.clear();
    begin_before_writes_ = other.begin_before_writes_;
    busy_timeout_ = other.busy_timeout_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (database_ == nullptr) return;
  for (auto& [text, slot] : idle_) {
    // The lists hold plain pointers, so clearing the map alone would leak the statements.
    for (auto& idle : slot) sqlite3_finalize(idle.statement);
  }
  idle_.clear();
  // close_v2 defers the close past any statement still borrowed, instead of
  // failing with SQLITE_BUSY and leaking the handle.
  sqlite3_close_v2(database_);
  // Makes a second close do nothing, and tells statements still borrowed to finalise themselves.
  database_ = nullptr;
}

sqlite3* Connection::handle() const {
  if (database_ == nullptr) {
    throw ClosedDatabaseError("La base de données est fermée.");
  }
  return database_;
}

void Connection::fail(int code, const std::string& context) const {
  std::string message = message_of(database_, code);
  if (!context.empty()) message += " (" + context + ")";
  throw DatabaseError(message, code & 0xff, database_ != nullptr ? sqlite3_extended_errcode(database_) : code,
                      database_ != nullptr ? sqlite3_system_errno(database_) : 0);
}

Statement Connection::prepare(const std::string& sql) {
  sqlite3* database = handle();
  // The list of the text stays in place for the life of the connection: a
  // statement goes back to it without looking its text up again.
  auto& slot = idle_[sql];
  // A borrowed statement leaves the list, so a nested use of the same text finds the list empty
  // and prepares its own, with separate bindings and position. Both later come back to this list.
  if (!slot.empty()) {
    IdleStatement idle = std::move(slot.back());
    slot.pop_back();
    return Statement(this, idle.statement, std::move(idle.names), &slot);
  }
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v3(database, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (code != SQLITE_OK) fail(code, sql);
  return Statement(this, statement, std::make_shared<Statement::Names>(), &slot);
}

Statement Connection::prepare_uncached(const std::string& sql) {
  sqlite3* database = handle();
  sqlite3_stmt* statement = nullptr;
  int code =
      sqlite3_prepare_v2(database, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) fail(code, sql);
  // The null slot makes the destructor finalise the statement, so varying texts do not fill the
  // cache.
  return Statement(this, statement, std::make_shared<Statement::Names>(), nullptr);
}

void Connection::give_back(std::vector<IdleStatement>& slot, sqlite3_stmt* statement,
                           std::shared_ptr<Statement::Names> names) noexcept {
  // Runs from a destructor, where an exception would end the program: if the list cannot grow, the
  // statement is dropped from the cache instead.
  try {
    slot.push_back(IdleStatement{statement, std::move(names)});
  } catch (...) {
    sqlite3_finalize(statement);
  }
}

// The statements of the script run in turn; those before a failing one have already taken effect
// unless a transaction is rolled back.
void Connection::execute_script(const std::string& sql) {
  char* error = nullptr;
  int code = sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, &error);
  if (code != SQLITE_OK) {
    std::string message = error != nullptr ? error : sqlite3_errstr(code);
    // The message was allocated by SQLite and is freed once copied.
    sqlite3_free(error);
    throw DatabaseError(message, code & 0xff, sqlite3_extended_errcode(database_), sqlite3_system_errno(database_));
  }
}

void Connection::execute(const std::string& sql) { prepare_uncached(sql).run(); }

void Connection::before_step(sqlite3_stmt* statement) {
  // A statement is busy between its first row and its end, so the test acts at the start of a run,
  // not at each row. The BEGIN goes through execute_script, which does not come back here. Nothing
  // here ends the transaction: the caller commits or rolls back.
  if (begin_before_writes_ && sqlite3_get_autocommit(database_) != 0 &&
      sqlite3_stmt_readonly(statement) == 0 && sqlite3_stmt_busy(statement) == 0) {
    execute_script("BEGIN");
  }
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(handle()); }

int Connection::parameter_limit() const {
  // A limit of -1 asks for the present value without changing it.
  return sqlite3_limit(handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

void Connection::set_busy_timeout(int milliseconds) {
  int code = sqlite3_busy_timeout(handle(), milliseconds);
  if (code != SQLITE_OK) fail(code);
  // Recorded after SQLite accepts it, so a failed call leaves the former value.
  busy_timeout_ = milliseconds;
}

void Connection::commit_if_open() {
  // If the COMMIT fails with SQLITE_BUSY, the transaction stays open and can be committed again.
  if (in_transaction()) execute_script("COMMIT");
}

void Connection::rollback_if_open() {
  // Some errors, such as a full disk, can make SQLite roll back by itself; a ROLLBACK without a
  // transaction would then fail and hide the first error.
  if (in_transaction()) execute_script("ROLLBACK");
}

namespace detail {

bool is_stored_utf8(std::string_view text) {
  bool ascii = true;
  // Goes through the whole text without an early exit, which keeps the loop simple and fast. "é"
  // is the bytes C3 A9, both above 7F, so it goes on to the full check; an empty text passes at
  // once.
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  return ascii || support::is_valid_utf8(text);
}

const char* column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace detail

}  // namespace corvanthel::storage::sqlite
