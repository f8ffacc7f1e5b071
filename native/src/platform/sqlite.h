#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vir::platform {

// The SQLite result code of a failed call (SQLITE_BUSY, SQLITE_CORRUPT, ...). Callers map it to their
// own codes; its text never leaves the process.
struct SqliteError {
  int code = 0;
};

class SqliteStatement;

enum class SqliteStep { Row, Done };

class SqliteDatabase {
 public:
  enum class Create { Yes, No };

  // Opens read-write with URI file names allowed and without SQLite's connection mutex: each
  // connection is used by one thread at a time under the owner's own lock.
  static std::expected<SqliteDatabase, SqliteError> open(const std::filesystem::path& path, Create create);

  SqliteDatabase(SqliteDatabase&&) noexcept;
  SqliteDatabase& operator=(SqliteDatabase&&) noexcept;
  ~SqliteDatabase();

  // Runs a batch of statements that return no rows.
  std::expected<void, SqliteError> execute(const std::string& sql);
  std::expected<SqliteStatement, SqliteError> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&&) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) noexcept;
  ~SqliteStatement();

  // Parameters are numbered from 1, as ?1, ?2 in the statement text.
  std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
  std::expected<void, SqliteError> bind_text(int index, std::string_view value);
  std::expected<void, SqliteError> bind_blob(int index, std::span<const std::uint8_t> value);
  std::expected<void, SqliteError> bind_null(int index);
  std::expected<void, SqliteError> bind_optional_int64(int index, std::optional<std::int64_t> value);

  std::expected<SqliteStep, SqliteError> step();
  std::expected<void, SqliteError> reset();

  // Column readers of the current row; a column of another storage class is an error, not a conversion.
  std::expected<std::int64_t, SqliteError> column_int64(int index) const;
  std::expected<std::string, SqliteError> column_text(int index) const;
  std::expected<std::vector<std::uint8_t>, SqliteError> column_blob(int index) const;
  // The same without a copy, for reading many rows: the bytes are SQLite's and stay valid only until
  // the next step, reset or destruction of the statement.
  std::expected<std::string_view, SqliteError> column_text_view(int index) const;
  std::expected<std::span<const std::uint8_t>, SqliteError> column_blob_view(int index) const;

 private:
  friend class SqliteDatabase;
  SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE on construction; rolls back on destruction unless committed.
class SqliteTransaction {
 public:
  static std::expected<SqliteTransaction, SqliteError> begin(SqliteDatabase& db);
  SqliteTransaction(SqliteTransaction&&) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  ~SqliteTransaction();

  std::expected<void, SqliteError> commit();

 private:
  explicit SqliteTransaction(SqliteDatabase* db) : db_(db) {}
  SqliteDatabase* db_ = nullptr;
};

}  // namespace vir::platform
