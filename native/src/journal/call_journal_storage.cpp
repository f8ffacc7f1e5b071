/*
 * Keeps the choice of where the call journal is stored in a small JSON mode file, and guards the
 * switch to the system vault with a marker file beside it. A switch runs in three steps: begin
 * publishes the marker and returns a ticket, commit writes the mode file, and finish removes the
 * marker. While a marker exists, reading or setting the preference answers the rollback code, so a
 * half-done switch is not taken for a settled mode. The mode is cached after the first successful
 * read, and one mutex covers both the cache and the access to the mode file. The commands at the
 * end take the account and key guards around this state.
 */
#include "journal/call_journal_storage.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "identity/local_account_scope.h"
#include "journal/call_journal.h"
#include "journal/call_journal_migration.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "shell/application.h"

extern char** environ;

namespace vir {

namespace fs = std::filesystem;
using call_journal_storage::transition::Marker;
using call_journal_storage::transition::TransitionTicket;

namespace {

constexpr std::string_view kModeFileName = "call-journal-storage-v1.json";
constexpr std::string_view kMarkerFileName = "call-journal-storage-transition-v1.json";
// Bounds both the size check before reading and the read itself: a marker of 4096 bytes is still
// read, one of 4097 is refused.
constexpr std::size_t kMarkerMaxBytes = 4096;
// The mode file holds some 40 bytes; anything near this bound is not one of ours.
constexpr std::size_t kModeFileMaxBytes = 4096;

// The caller picks the code for a failure, since the same writer serves the mode file and the
// marker.
std::expected<std::string, Code> write_compact(const nlohmann::ordered_json& value, Code failure) {
  auto text = platform::write_json(value);
  if (!text) return std::unexpected(failure);
  return std::move(*text);
}

// {"version":1,"mode":"…"} with nothing else.
std::optional<CallJournalStorageMode> parse_persisted_preference(std::string_view text) {
  auto json = platform::parse_json(text, kModeFileMaxBytes);
  if (!json) return std::nullopt;
  platform::JsonRecordReader reader(*json);
  const auto version = reader.required_uint("version", 255);
  const auto mode = reader.required_string("mode", 32);
  // The values read above count only once finish() has accepted the whole record.
  // {"version":2,"mode":"session_only"} is well formed but still refused, because only version 1
  // is known.
  if (!reader.finish() || version != 1) return std::nullopt;
  return parse_storage_mode(mode);
}

std::optional<Marker> parse_marker(std::string_view text) {
  auto json = platform::parse_json(text, kMarkerMaxBytes);
  if (!json) return std::nullopt;
  platform::JsonRecordReader reader(*json);
  const auto version = reader.required_uint("version", 255);
  const auto operation_id = reader.required_string("operationId", 64);
  const auto target_mode = reader.required_string("targetMode", 32);
  // Only a switch into the vault is ever marked, so a marker naming "session_only" is as invalid
  // as a damaged one.
  if (!reader.finish() || version != 1 || target_mode != "system_vault") return std::nullopt;
  auto uuid = platform::parse_uuid(operation_id);
  if (!uuid) return std::nullopt;
  return Marker{1, *uuid, CallJournalStorageMode::SystemVault};
}

// Must write exactly the keys parse_marker reads; a marker that cannot be read back blocks the
// preference.
nlohmann::ordered_json marker_json(const Marker& marker) {
  nlohmann::ordered_json json;
  json["version"] = marker.version;
  json["operationId"] = platform::format_uuid(marker.operation_id);
  json["targetMode"] = to_string(marker.target_mode);
  return json;
}

// Compares two paths component by component.
bool same_components(const fs::path& a, const fs::path& b) {
  // The comparison is on the text of the paths only: "a//b" equals "a/b", but links and ".." are
  // not resolved. With both ends given, paths of different length are unequal rather than read
  // past the end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A marker of any kind (valid or not) answers the rollback code; only "no marker" passes.
std::expected<void, Code> refuse_any_marker(const fs::path& marker_path) {
  auto marker = call_journal_storage::transition::read_marker(marker_path);
  if (!marker) return std::unexpected(marker.error());
  if (*marker) return std::unexpected(kCallJournalMigrationRollbackFailed);
  return {};
}

#if VIR_TEST_FLAVOUR
std::optional<fs::path> vault_manager_override;
#endif

fs::path vault_manager_program() {
#if VIR_TEST_FLAVOUR
  if (vault_manager_override) return *vault_manager_override;
#endif
  return "/usr/bin/seahorse";
}

}  // namespace

// These words are stored in the mode file and the marker as well as sent over IPC, so changing one
// makes existing files unreadable to parse_storage_mode.
std::string_view to_string(CallJournalStorageMode mode) {
  return mode == CallJournalStorageMode::SystemVault ? "system_vault" : "session_only";
}

std::optional<CallJournalStorageMode> parse_storage_mode(std::string_view text) {
  if (text == "system_vault") return CallJournalStorageMode::SystemVault;
  if (text == "session_only") return CallJournalStorageMode::SessionOnly;
  return std::nullopt;
}

std::expected<CallJournalStorageMode, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<CallJournalStorageMode>) {
  if (!value.is_string()) return std::unexpected("expected the string \"system_vault\" or \"session_only\"");
  // get_ref throws on another JSON type, so the string check above has to come first.
  auto mode = parse_storage_mode(value.get_ref<const std::string&>());
  if (!mode) return std::unexpected("unknown variant, expected \"system_vault\" or \"session_only\"");
  return *mode;
}

void to_json(nlohmann::ordered_json& json, const CallJournalStorageProjection& projection) {
  json = nlohmann::ordered_json::object();
  json["specVersion"] = "1.0";
  json["mode"] = to_string(projection.mode);
  json["vaultKind"] = "macos_keychain";
}

// ---------------------------------------------------------------------------------------------------
// Transition marker.

namespace call_journal_storage::transition {

fs::path marker_path_for(const fs::path& mode_file_path) {
  return mode_file_path.parent_path() / kMarkerFileName;
}

// Has three outcomes: an empty optional when there is no file, the marker when it is valid, and
// the rollback code for everything else. Callers must test both layers, because a successful
// result may still hold no marker.
std::expected<std::optional<Marker>, Code> read_marker(const fs::path& marker_path) {
  struct stat status{};
  if (::lstat(marker_path.c_str(), &status) != 0) {
    // Only a missing file means "no marker". Any other failure, such as a directory that may not
    // be searched, leaves the question open and is refused.
    if (errno == ENOENT) return std::optional<Marker>{};
    return std::unexpected(kCallJournalMigrationRollbackFailed);
  }
  // lstat does not follow links, so a symbolic link fails the regular-file test even when its
  // target is missing.
  if (!S_ISREG(status.st_mode) || status.st_size > static_cast<off_t>(kMarkerMaxBytes))
    return std::unexpected(kCallJournalMigrationRollbackFailed);
  // The bound and the link rule are applied again, because the file may have changed since lstat.
  auto text = platform::read_file(marker_path, kMarkerMaxBytes, platform::Symlinks::Refuse);
  if (!text) return std::unexpected(kCallJournalMigrationRollbackFailed);
  auto marker = parse_marker(*text);
  if (!marker) return std::unexpected(kCallJournalMigrationRollbackFailed);
  return marker;
}

// Proves that the ticket still belongs to the switch in progress: its path must be the one derived
// from this mode file, and the marker is read from disk again and compared field by field. A
// ticket whose marker is gone fails, so finishing the same switch twice gives an error the second
// time.
std::expected<void, Code> TransitionTicket::validate_for(const fs::path& mode_file_path) const {
  if (!same_components(path, marker_path_for(mode_file_path)))
    return std::unexpected(kCallJournalMigrationRollbackFailed);
  auto marker = read_marker(path);
  if (!marker) return std::unexpected(marker.error());
  const std::optional<Marker>& found = *marker;
  if (!found) return std::unexpected(kCallJournalMigrationRollbackFailed);
  if (found->version != version || found->operation_id != operation_id || found->target_mode != target_mode)
    return std::unexpected(kCallJournalMigrationRollbackFailed);
  return {};
}

}  // namespace call_journal_storage::transition

// ---------------------------------------------------------------------------------------------------
// The preference.

std::expected<CallJournalStoragePreference, Code> CallJournalStoragePreference::create(
    shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kCallJournalPreferencePathUnavailable);
  // Only the path is settled here; the file is first read by current().
  return CallJournalStoragePreference(*directory / kModeFileName);
}

CallJournalStoragePreference::CallJournalStoragePreference(fs::path mode_file_path)
    : path_(std::move(mode_file_path)) {}

// A mutex cannot be moved, so the new object starts with its own. The source is read without
// locking, so no other thread may be using it during the move.
CallJournalStoragePreference::CallJournalStoragePreference(CallJournalStoragePreference&& other) noexcept
    : path_(std::move(other.path_)), cached_mode_(other.cached_mode_) {}

fs::path CallJournalStoragePreference::marker_path() const {
  return call_journal_storage::transition::marker_path_for(path_);
}

std::expected<CallJournalStorageMode, Code> CallJournalStoragePreference::current() {
  // Checked on each call, ahead of the cache, so that a mode cached earlier is not handed out
  // while a switch is pending.
  if (auto clear = refuse_any_marker(marker_path()); !clear) return std::unexpected(clear.error());
  std::lock_guard lock(cached_mode_mutex_);
  if (cached_mode_) return *cached_mode_;
  auto text = platform::read_file(path_, kModeFileMaxBytes);
  // Stands when there is no mode file yet: a missing file means the system vault, and that answer
  // is cached like a stored one. The error returns below leave the cache empty, so the next call
  // reads the file again.
  CallJournalStorageMode mode = CallJournalStorageMode::SystemVault;
  if (text) {
    auto parsed = parse_persisted_preference(*text);
    if (!parsed) return std::unexpected(kCallJournalPreferenceInvalid);
    mode = *parsed;
  } else if (text.error() == platform::FileError::TooLarge) {
    return std::unexpected(kCallJournalPreferenceInvalid);
  } else if (text.error() != platform::FileError::NotFound) {
    return std::unexpected(kCallJournalPreferenceReadFailed);
  }
  cached_mode_ = mode;
  return mode;
}

// The marker check lives here and not in persist(), because commit_durable_transition must write
// the mode while its own marker is in place.
std::expected<void, Code> CallJournalStoragePreference::set(CallJournalStorageMode mode) {
  if (auto clear = refuse_any_marker(marker_path()); !clear) return std::unexpected(clear.error());
  return persist(mode);
}

std::expected<void, Code> CallJournalStoragePreference::persist(CallJournalStorageMode mode) {
  std::lock_guard lock(cached_mode_mutex_);
  const fs::path directory = path_.parent_path();
  // A bare file name has no parent directory to create.
  if (directory.empty()) return std::unexpected(kCallJournalPreferencePathUnavailable);
  if (!platform::create_owner_only_directories(directory))
    return std::unexpected(kCallJournalPreferenceWriteFailed);
  nlohmann::ordered_json json;
  json["version"] = 1;
  json["mode"] = to_string(mode);
  auto text = write_compact(json, kCallJournalPreferenceInvalid);
  if (!text) return std::unexpected(text.error());
  // The mode file is one of the switch's durable steps: it is synced before the marker may go.
  if (!platform::replace_file_atomically(path_, *text, platform::Mode::OwnerOnly))
    return std::unexpected(kCallJournalPreferenceWriteFailed);
  // Updated only after the file has been replaced, so a failed write leaves the cached mode as it
  // was.
  cached_mode_ = mode;
  return {};
}

// A damaged marker is an error here, not true; only a valid one counts as a pending switch.
std::expected<bool, Code> CallJournalStoragePreference::has_pending_transition() const {
  auto marker = call_journal_storage::transition::read_marker(marker_path());
  if (!marker) return std::unexpected(marker.error());
  return marker->has_value();
}

// Opens a switch and returns the ticket that the two later steps require. An existing marker,
// valid or not, stops it, so two switches cannot overlap.
std::expected<TransitionTicket, Code> CallJournalStoragePreference::begin_durable_transition() {
  const fs::path marker_path = this->marker_path();
  if (auto clear = refuse_any_marker(marker_path); !clear) return std::unexpected(clear.error());
  if (marker_path.parent_path().empty()) return std::unexpected(kCallJournalMigrationRollbackFailed);
  if (!platform::create_owner_only_directories(marker_path.parent_path()))
    return std::unexpected(kCallJournalMigrationRollbackFailed);
  auto operation_id = platform::make_uuid_v4();
  if (!operation_id) return std::unexpected(kCallJournalMigrationRollbackFailed);
  // Version 1 and the vault as target are the only values parse_marker accepts.
  Marker marker{1, *operation_id, CallJournalStorageMode::SystemVault};
  auto text = write_compact(marker_json(marker), kCallJournalMigrationRollbackFailed);
  if (!text) return std::unexpected(text.error());
  // Created 0600 beside the marker, synced, hard-linked to the marker's name (never over an existing
  // one), then the directory is synced. A failed directory sync leaves a complete marker behind.
  auto published = platform::publish_file(marker_path, *text);
  if (!published) return std::unexpected(kCallJournalMigrationRollbackFailed);
#if VIR_TEST_FLAVOUR
  // Comes after publishing, so the simulated failure leaves a complete marker on disk, as a real
  // failed directory sync does.
  if (call_journal::testing::fail_at(call_journal::testing::SwitchPoint::MarkerDirectorySync))
    return std::unexpected(kCallJournalMigrationRollbackFailed);
#endif
  return TransitionTicket{marker_path, CallJournalStorageMode::SystemVault, 1, marker.operation_id};
}

std::expected<void, Code> CallJournalStoragePreference::commit_durable_transition(
    const TransitionTicket& ticket) {
  // The marker is still there after this step, so current() keeps refusing until
  // finish_durable_transition has removed it.
  if (auto valid = ticket.validate_for(path_); !valid) return std::unexpected(valid.error());
#if VIR_TEST_FLAVOUR
  if (call_journal::testing::fail_at(call_journal::testing::SwitchPoint::ModeFileWrite))
    return std::unexpected(kCallJournalPreferenceWriteFailed);
#endif
  return persist(CallJournalStorageMode::SystemVault);
}

std::expected<void, Code> CallJournalStoragePreference::finish_durable_transition(
    const TransitionTicket& ticket) {
  if (auto valid = ticket.validate_for(path_); !valid) return std::unexpected(valid.error());
  // A failed removal must be reported, since the marker would go on blocking the preference. Once
  // it is gone the switch counts as finished, whatever the directory sync below returns.
  if (::unlink(ticket.path.c_str()) != 0) return std::unexpected(kCallJournalMigrationRollbackFailed);
  // The marker's removal is the switch's last durable step.
  (void)platform::sync_directory(ticket.path.parent_path());
  return {};
}

// Needs no ticket and does not read the marker, so it also clears a damaged one. A marker that is
// already missing counts as success.
std::expected<void, Code> CallJournalStoragePreference::clear_transition_after_account_purge() {
  if (::unlink(marker_path().c_str()) != 0 && errno != ENOENT)
    return std::unexpected(kCallJournalMigrationRollbackFailed);
  return {};
}

std::expected<void, Code> CallJournalStoragePreference::remove_invalid_mode_file() {
  std::lock_guard lock(cached_mode_mutex_);
  auto text = platform::read_file(path_, kModeFileMaxBytes);
  if (!text && text.error() == platform::FileError::NotFound) return {};
  // A file that parses is kept, whatever its mode. One that is too large, malformed or unreadable
  // for a reason other than being absent goes on to the unlink.
  if (text && parse_persisted_preference(*text)) return {};
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(kCallJournalPreferenceWriteFailed);
  // Without this, current() would keep answering from the cache; now it finds no file and falls
  // back to the system vault.
  cached_mode_.reset();
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Commands.

namespace call_journal_storage {

std::expected<void, Code> restrict_file_permissions(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(kCallJournalPreferenceWriteFailed);
  return {};
}

CommandResult<CallJournalStorageProjection> get_call_journal_storage_preference(
    CallJournalStoragePreference& preference, CallJournalKeyState& key_state,
    LocalAccountScope& account_scope) {
  // The guards are named locals so that both last until the projection is built; the account scope
  // is taken before the key state.
  auto scope = account_scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
  if (!scope) return std::unexpected(scope.error());
  auto operation = key_state.guard_operation();
  if (!operation) return std::unexpected(operation.error());
  auto mode = preference.current();
  if (!mode) return std::unexpected(mode.error());
  return CallJournalStorageProjection{*mode};
}

CommandResult<CallJournalStorageProjection> set_call_journal_storage_preference(
    shell::Application& app, CallJournalStoragePreference& preference, CallJournalKeyState& key_state,
    LocalAccountScope& account_scope, CallJournalStorageMode mode, const platform::WallClock& clock) {
  auto scope = account_scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
  if (!scope) return std::unexpected(scope.error());
  // The time is read before anything changes, so a clock failure leaves the stored mode untouched.
  auto switched_at = call_journal::current_epoch_milliseconds(clock);
  if (!switched_at) return std::unexpected(switched_at.error());
  // No key guard is taken here, unlike in the getter; key_state is handed on to the function that
  // makes the switch.
  if (auto changed = call_journal::change_storage_mode(app, key_state, preference, mode, *switched_at);
      !changed)
    return std::unexpected(changed.error());
  // Asks the preference again instead of echoing `mode`, so the answer is the mode in force, and a
  // marker left behind shows up as an error.
  auto now = preference.current();
  if (!now) return std::unexpected(now.error());
  return CallJournalStorageProjection{*now};
}

// Success means that the program was started, not that it opened a window or ended well.
CommandResult<void> open_system_vault_management() {
  const fs::path program = vault_manager_program();
  if (!program.is_absolute() || ::access(program.c_str(), X_OK) != 0)
    return std::unexpected(kCallJournalVaultManagementUnavailable);
  // argv needs writable characters, so the name is copied into a local string that outlives the
  // spawn: "/usr/bin/seahorse" gives "seahorse".
  std::string argv0 = program.filename().string();
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = 0;
  // By absolute path with its own argument vector: no shell and no search path are involved.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    return std::unexpected(kCallJournalVaultManagementUnavailable);
  // Nothing waits for the manager, but its exit status is collected so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that case is retried. The
    // thread is detached and owns a copy of pid, as the function returns long before the child
    // does.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

#if VIR_TEST_FLAVOUR
void set_vault_manager_program_for_testing(std::optional<fs::path> program) {
  // An empty optional brings back the built-in path.
  vault_manager_override = std::move(program);
}
#endif

}  // namespace call_journal_storage

}  // namespace vir
