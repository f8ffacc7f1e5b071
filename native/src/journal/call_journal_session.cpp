/*
 * Gives a process a journal path of its own and marks it as in use by keeping an exclusive SQLite
 * transaction open on a lease file named with the same UUID. Creation and disposal both take the
 * shared maintenance lease first, which keeps sweeping, leasing and deleting in different
 * processes apart. Creation sweeps before it picks a name: a lease that can be locked has lost its
 * owner, so its journal is deleted. Only the path of the new journal is settled here, not the
 * file.
 */
#include "journal/call_journal_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "journal/call_journal.h"
#include "platform/codec.h"
#include "platform/dirs.h"

namespace vir {

namespace fs = std::filesystem;
using platform::SqliteDatabase;

namespace {

// This name does not end in ".lease", so the sweep passes over it and the file stays in the
// directory.
constexpr std::string_view kMaintenanceLeaseName = "maintenance.sqlite3";
constexpr std::string_view kLeaseSuffix = ".lease";
constexpr int kMaintenanceBusySeconds = 2;

bool is_regular_file_no_follow(const fs::path& path) {
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The UUID of a lease file named exactly "<canonical lower-case uuid>.lease"; other names are not ours.
std::optional<std::string> lease_uuid(const std::string& name) {
  if (name.size() < 6 || !name.ends_with(kLeaseSuffix)) return std::nullopt;
  const std::string stem = name.substr(0, name.size() - kLeaseSuffix.size());
  auto uuid = platform::parse_uuid(stem);
  // Formatting the parsed value back refuses any other spelling, such as upper-case digits; the
  // stem becomes part of the name of the journal to delete.
  if (!uuid || platform::format_uuid(*uuid) != stem) return std::nullopt;
  return stem;
}

// SQLite's rollback journal of a lease file: left behind when its owner was killed mid-lease.
fs::path lease_rollback_journal(const fs::path& lease_path) {
  fs::path journal = lease_path;
  journal += "-journal";
  return journal;
}

std::expected<void, Code> remove_abandoned_journals(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return std::unexpected(kCallJournalPathUnavailable);
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return std::unexpected(kCallJournalPathUnavailable);
    const fs::path lease_path = entries->path();
    auto uuid = lease_uuid(lease_path.filename().string());
    if (!uuid || !is_regular_file_no_follow(lease_path)) continue;
    // With a zero timeout a held lease fails at once instead of stalling the sweep.
    auto taken = call_journal::session::lock_lease(lease_path, 0);
    if (!taken) continue;  // a living process owns it
    std::optional<SqliteDatabase> lease(std::move(*taken));
    // Its owner has ended: the journal goes while the lease is held, then the lease file.
    if (auto deleted = call_journal::delete_journal_files(directory / (*uuid + ".sqlite3")); !deleted)
      return std::unexpected(deleted.error());
    // Released before the unlink; the maintenance lease held by the caller keeps other creations
    // out of the gap.
    lease.reset();
    if (::unlink(lease_path.c_str()) != 0) return std::unexpected(kCallJournalDeleteFailed);
    ::unlink(lease_rollback_journal(lease_path).c_str());
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and only
  // this check tells a broken scan from a finished one.
  if (error) return std::unexpected(kCallJournalPathUnavailable);
  return {};
}

}  // namespace

namespace call_journal::session {

std::expected<SqliteDatabase, Code> lock_lease(const fs::path& path, int busy_timeout_seconds) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
    return std::unexpected(kCallJournalSessionLeaseUnavailable);
  // Made 0600 before SQLite opens it, so its rollback journal gets that mode too.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(kCallJournalSessionLeaseUnavailable);
  ::close(fd);
  auto db = SqliteDatabase::open(path, SqliteDatabase::Create::Yes);
  if (!db) return std::unexpected(kCallJournalSessionLeaseUnavailable);
  // Set before the lock is asked for, so that BEGIN EXCLUSIVE waits this long: 2 seconds become
  // 2000 milliseconds.
  if (!db->execute("PRAGMA busy_timeout = " + std::to_string(busy_timeout_seconds * 1000)))
    return std::unexpected(kCallJournalSessionLeaseUnavailable);
  // The transaction is never committed here. The lock lasts as long as the connection, and the
  // system drops it when the process dies, however that happens.
  if (!db->execute("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE;"))
    return std::unexpected(kCallJournalSessionLeaseUnavailable);
  if (auto restricted = restrict_file_permissions(path); !restricted)
    return std::unexpected(restricted.error());
  return std::move(*db);
}

}  // namespace call_journal::session

std::expected<SessionJournal, Code> SessionJournal::create(const fs::path& directory) {
  // Owner-only, a real directory of this user; a symbolic link in its place is refused.
  if (!platform::ensure_private_directory(directory)) return std::unexpected(kCallJournalPathUnavailable);
  // Held until this function returns. Without it another process could sweep between the making of
  // the new lease file and its locking, and take it for an abandoned one.
  auto maintenance =
      call_journal::session::lock_lease(directory / kMaintenanceLeaseName, kMaintenanceBusySeconds);
  if (!maintenance) return std::unexpected(maintenance.error());
  if (auto cleaned = remove_abandoned_journals(directory); !cleaned) return std::unexpected(cleaned.error());
  auto uuid = platform::make_uuid_v4();
  if (!uuid) return std::unexpected(kCallJournalPathUnavailable);
  const std::string name = platform::format_uuid(*uuid);
  fs::path journal_path = directory / (name + ".sqlite3");
  fs::path lease_path = directory / (name + std::string(kLeaseSuffix));
  auto lease = call_journal::session::lock_lease(lease_path, 0);
  if (!lease) return std::unexpected(lease.error());
  return SessionJournal(std::move(journal_path), std::move(lease_path), std::move(*lease));
}

SessionJournal::SessionJournal(fs::path journal_path, fs::path lease_path, SqliteDatabase lease)
    : journal_path_(std::move(journal_path)), lease_path_(std::move(lease_path)), lease_(std::move(lease)) {}

// A moved-from optional stays engaged, so the source is emptied explicitly; otherwise its
// destructor would go on to drop a lease it no longer owns.
SessionJournal::SessionJournal(SessionJournal&& other) noexcept
    : journal_path_(std::move(other.journal_path_)),
      lease_path_(std::move(other.lease_path_)),
      lease_(std::exchange(other.lease_, std::nullopt)) {}

SessionJournal& SessionJournal::operator=(SessionJournal&& other) noexcept {
  if (this != &other) {
    // The journal held so far is deleted before the other one is taken over.
    drop();
    journal_path_ = std::move(other.journal_path_);
    lease_path_ = std::move(other.lease_path_);
    lease_ = std::exchange(other.lease_, std::nullopt);
  }
  return *this;
}

SessionJournal::~SessionJournal() { drop(); }

// An engaged lease_ means ownership, so a second call or a moved-from object does nothing. May
// wait about two seconds for the maintenance lease.
void SessionJournal::drop() {
  if (!lease_) return;
  const fs::path directory = journal_path_.parent_path();
  auto maintenance =
      call_journal::session::lock_lease(directory / kMaintenanceLeaseName, kMaintenanceBusySeconds);
  if (maintenance && call_journal::delete_journal_files(journal_path_)) {
    lease_.reset();
    ::unlink(lease_path_.c_str());
    ::unlink(lease_rollback_journal(lease_path_).c_str());
  }
  // Whatever could not be deleted counts as abandoned once the lease is released.
  lease_.reset();
}

}  // namespace vir
