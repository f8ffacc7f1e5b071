#pragma once

// The session journal: a journal file of this process, marked as alive by an exclusive SQLite lock
// on its lease file. A process that creates one first deletes the journals whose leases are free,
// because their owners have ended.

#include <expected>
#include <filesystem>
#include <optional>

#include "ipc/code.h"
#include "platform/sqlite.h"

namespace vir {

class SessionJournal {
 public:
  // In `directory` (created owner-only; a symbolic link or a directory of another user is refused).
  static std::expected<SessionJournal, Code> create(const std::filesystem::path& directory);

  SessionJournal(SessionJournal&& other) noexcept;
  SessionJournal& operator=(SessionJournal&& other) noexcept;
  // Deletes the journal's files and its lease file and releases the lease; never fails (what it
  // cannot delete is left for the clean-up of a later creation).
  ~SessionJournal();

  const std::filesystem::path& journal_path() const { return journal_path_; }
  const std::filesystem::path& lease_path() const { return lease_path_; }

 private:
  SessionJournal(std::filesystem::path journal_path, std::filesystem::path lease_path,
                 platform::SqliteDatabase lease);
  void drop();

  std::filesystem::path journal_path_;
  std::filesystem::path lease_path_;
  std::optional<platform::SqliteDatabase> lease_;
};

namespace call_journal::session {
// An exclusive transaction on the lease file, held while the connection lives.
std::expected<platform::SqliteDatabase, Code> lock_lease(const std::filesystem::path& path,
                                                         int busy_timeout_seconds);
}  // namespace call_journal::session

}  // namespace vir
