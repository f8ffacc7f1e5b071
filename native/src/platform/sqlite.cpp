/*
 * Wraps SQLite's C interface in move-only owners whose failures come back as result codes in
 * std::expected. A database is opened, statements are prepared from it, and a statement is then
 * bound, stepped and read column by column, with a reset before it is run again. Each owner sets
 * its pointer to null when moved from, so its destructor then does nothing. A transaction keeps a
 * pointer to the SqliteDatabase object itself, so that object must stay alive and in place until
 * the transaction ends.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace vir::platform {
namespace {

std::unexpected<SqliteError> fail(int code) { return std::unexpected(SqliteError{code}); }

std::expected<void, SqliteError> check(int rc) {
  // Only SQLITE_OK passes, so this does not suit sqlite3_step, whose SQLITE_ROW and SQLITE_DONE
  // are successes too.
  if (rc != SQLITE_OK) return fail(rc);
  return {};
}

}  // namespace

std::expected<SqliteDatabase, SqliteError> SqliteDatabase::open(const std::filesystem::path& path,
                                                                Create create) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (create == Create::Yes) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a handle that must be closed; closing null does
    // nothing.
    sqlite3_close_v2(db);
    return fail(rc);
  }
  // Later errors carry the detailed code, for example 2067 (SQLITE_CONSTRAINT_UNIQUE) instead of
  // 19 (SQLITE_CONSTRAINT). The low byte is still the primary code: 2067 & 0xFF is 19.
  sqlite3_extended_result_codes(db, 1);
  return SqliteDatabase(db);
}

SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
  if (this != &other) {
    // The v2 close lets a connection with unfinalized statements linger until the last of them is
    // finalized, so a statement may outlive its database object.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close_v2(db_); }

std::expected<void, SqliteError> SqliteDatabase::execute(const std::string& sql) {
  // The batch stops at its first failing statement; the ones before it stay in effect unless a
  // surrounding transaction is rolled back.
  return check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr));
}

std::expected<SqliteStatement, SqliteError> SqliteDatabase::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  if (rc != SQLITE_OK) return fail(rc);
  // Empty or comment-only SQL compiles without error to a null statement. Refusing it here means a
  // freshly prepared SqliteStatement holds a real one.
  if (statement == nullptr) return fail(SQLITE_MISUSE);
  return SqliteStatement(db_, statement);
}

std::int64_t SqliteDatabase::changes() const { return sqlite3_changes64(db_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalized before its pointer is overwritten. db_ is merely copied,
    // because a statement does not own its connection.
    sqlite3_finalize(statement_);
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

std::expected<void, SqliteError> SqliteStatement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(statement_, index, value));
}

std::expected<void, SqliteError> SqliteStatement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's buffer
  // may go right after binding.
  return check(
      sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, SqliteError> SqliteStatement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must still be a blob, not NULL: SQLite needs a non-null pointer for that.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return check(sqlite3_bind_blob64(statement_, index, data, value.size(), SQLITE_TRANSIENT));
}

std::expected<void, SqliteError> SqliteStatement::bind_null(int index) {
  return check(sqlite3_bind_null(statement_, index));
}

std::expected<void, SqliteError> SqliteStatement::bind_optional_int64(int index,
                                                                      std::optional<std::int64_t> value) {
  // An absent value is stored as NULL, while a present 0 stays the integer 0.
  return value ? bind_int64(index, *value) : bind_null(index);
}

std::expected<SqliteStep, SqliteError> SqliteStatement::step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return SqliteStep::Row;
  if (rc == SQLITE_DONE) return SqliteStep::Done;
  return fail(rc);
}

// After a failed step, sqlite3_reset returns that step's error again although the statement has
// been reset. Bound values survive a reset.
std::expected<void, SqliteError> SqliteStatement::reset() { return check(sqlite3_reset(statement_)); }

std::expected<std::int64_t, SqliteError> SqliteStatement::column_int64(int index) const {
  // The type is tested first because SQLite would otherwise convert, reading the text "12" as 12
  // and NULL as 0. Columns count from 0, unlike parameters.
  if (sqlite3_column_type(statement_, index) != SQLITE_INTEGER) return fail(SQLITE_MISMATCH);
  return sqlite3_column_int64(statement_, index);
}

std::expected<std::string_view, SqliteError> SqliteStatement::column_text_view(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_TEXT) return fail(SQLITE_MISMATCH);
  const unsigned char* text = sqlite3_column_text(statement_, index);
  // The column is known to be text, so a null pointer can only mean that memory ran out.
  if (text == nullptr) return fail(SQLITE_NOMEM);
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
}

std::expected<std::span<const std::uint8_t>, SqliteError> SqliteStatement::column_blob_view(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_BLOB) return fail(SQLITE_MISMATCH);
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
  const int size = sqlite3_column_bytes(statement_, index);
  // SQLite returns a null pointer for a zero-length blob, which is a valid empty answer; null with
  // a size above 0 is a failure.
  if (data == nullptr && size > 0) return fail(SQLITE_NOMEM);
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

std::expected<std::string, SqliteError> SqliteStatement::column_text(int index) const {
  auto text = column_text_view(index);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

std::expected<std::vector<std::uint8_t>, SqliteError> SqliteStatement::column_blob(int index) const {
  auto blob = column_blob_view(index);
  if (!blob) return std::unexpected(blob.error());
  return std::vector<std::uint8_t>(blob->begin(), blob->end());
}

std::expected<SqliteTransaction, SqliteError> SqliteTransaction::begin(SqliteDatabase& db) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up as an error here and not at
  // the first write.
  auto begun = db.execute("BEGIN IMMEDIATE");
  if (!begun) return std::unexpected(begun.error());
  return SqliteTransaction(&db);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteTransaction::~SqliteTransaction() {
  // After a commit or a move db_ is null and nothing is rolled back. A destructor cannot report an
  // error, so the result is dropped.
  if (db_) (void)db_->execute("ROLLBACK");
}

std::expected<void, SqliteError> SqliteTransaction::commit() {
  if (!db_) return fail(SQLITE_MISUSE);
  auto committed = db_->execute("COMMIT");
  // db_ stays set after a failed commit, so the caller can try again or let the destructor roll
  // back.
  if (!committed) return committed;
  db_ = nullptr;
  return {};
}

}  // namespace vir::platform
