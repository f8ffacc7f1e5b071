#pragma once

// Where the call journal lives: the persistent journal under the keychain key (`SystemVault`) or a
// journal of this process only (`SessionOnly`). The choice is kept in a small JSON file in the
// configuration directory; while a switch to the persistent journal carries session records over, a
// transition marker beside it blocks every journal operation, so an interrupted switch is never taken
// for a finished one.

#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ipc/code.h"
#include "platform/codec.h"
#include "platform/wall_clock.h"

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class CallJournalKeyState;
class IpcDispatcher;
class LocalAccountScope;

inline constexpr Code kCallJournalPreferenceCallerForbidden{"CALL_JOURNAL_PREFERENCE_CALLER_FORBIDDEN"};
inline constexpr Code kCallJournalPreferencePathUnavailable{"CALL_JOURNAL_PREFERENCE_PATH_UNAVAILABLE"};
inline constexpr Code kCallJournalPreferenceUnavailable{"CALL_JOURNAL_PREFERENCE_UNAVAILABLE"};
inline constexpr Code kCallJournalPreferenceReadFailed{"CALL_JOURNAL_PREFERENCE_READ_FAILED"};
inline constexpr Code kCallJournalPreferenceInvalid{"CALL_JOURNAL_PREFERENCE_INVALID"};
inline constexpr Code kCallJournalPreferenceWriteFailed{"CALL_JOURNAL_PREFERENCE_WRITE_FAILED"};
inline constexpr Code kCallJournalMigrationRollbackFailed{"CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED"};
inline constexpr Code kCallJournalVaultManagementUnavailable{"CALL_JOURNAL_VAULT_MANAGEMENT_UNAVAILABLE"};

enum class CallJournalStorageMode { SystemVault, SessionOnly };

// "system_vault" or "session_only".
std::string_view to_string(CallJournalStorageMode mode);
std::optional<CallJournalStorageMode> parse_storage_mode(std::string_view text);

// The IPC argument `mode`: exactly one of the two mode strings.
std::expected<CallJournalStorageMode, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<CallJournalStorageMode>);

// The reply of both storage commands: {"specVersion":"1.0","mode":…,"vaultKind":"macos_keychain"}.
struct CallJournalStorageProjection {
  CallJournalStorageMode mode = CallJournalStorageMode::SystemVault;
};
void to_json(nlohmann::ordered_json& json, const CallJournalStorageProjection& projection);

namespace call_journal_storage::transition {

// The marker's content: {"version":1,"operationId":"<uuid>","targetMode":"system_vault"}.
struct Marker {
  std::uint8_t version = 1;
  platform::Uuid operation_id{};
  CallJournalStorageMode target_mode = CallJournalStorageMode::SystemVault;
};

// What a switch keeps of the marker it wrote. It proves nothing by itself: every use compares it
// with the marker on disk.
struct TransitionTicket {
  std::filesystem::path path;
  CallJournalStorageMode target_mode = CallJournalStorageMode::SystemVault;
  std::uint8_t version = 1;
  platform::Uuid operation_id{};

  // The ticket belongs to the marker beside `mode_file_path` and that marker is still the one it wrote.
  std::expected<void, Code> validate_for(const std::filesystem::path& mode_file_path) const;
};

// No marker, a valid marker, or "CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED" for anything else there
// (unreadable, not a regular file, over 4,096 bytes, not a valid marker).
std::expected<std::optional<Marker>, Code> read_marker(const std::filesystem::path& marker_path);

// "call-journal-storage-transition-v1.json" beside the mode file.
std::filesystem::path marker_path_for(const std::filesystem::path& mode_file_path);

}  // namespace call_journal_storage::transition

class CallJournalStoragePreference {
 public:
  // Locates "call-journal-storage-v1.json" in the application configuration directory; reads and
  // creates nothing (a missing file later means the system vault).
  static std::expected<CallJournalStoragePreference, Code> create(shell::Application& app);
  explicit CallJournalStoragePreference(std::filesystem::path mode_file_path);

  // Only for handing a fresh preference to the state registry, before anything shares it.
  CallJournalStoragePreference(CallJournalStoragePreference&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path marker_path() const;

  // The mode in force. Every call first looks for a transition marker: any marker, valid or not,
  // answers "CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED". The file is read once per process.
  std::expected<CallJournalStorageMode, Code> current();
  // Refuses while a marker exists, else persist().
  std::expected<void, Code> set(CallJournalStorageMode mode);
  // Replaces the mode file and the cached mode; looks at no marker.
  std::expected<void, Code> persist(CallJournalStorageMode mode);
  // Whether a valid marker exists; an unreadable or invalid one is its code. Takes no lock.
  std::expected<bool, Code> has_pending_transition() const;

  // Writes a new marker (never over an existing one) and answers its ticket.
  std::expected<call_journal_storage::transition::TransitionTicket, Code> begin_durable_transition();
  // Checks the ticket, then persists the system vault mode; the marker stays.
  std::expected<void, Code> commit_durable_transition(
      const call_journal_storage::transition::TransitionTicket& ticket);
  // Checks the ticket, then removes the marker.
  std::expected<void, Code> finish_durable_transition(
      const call_journal_storage::transition::TransitionTicket& ticket);
  // Removes the marker without any check (the account purge); no marker is success.
  std::expected<void, Code> clear_transition_after_account_purge();
  // Removes a mode file that does not hold a valid mode (the account purge's way out of a damaged
  // file); a valid file stays, since the device keeps its storage mode across accounts.
  std::expected<void, Code> remove_invalid_mode_file();

 private:
  std::filesystem::path path_;
  std::mutex cached_mode_mutex_;
  std::optional<CallJournalStorageMode> cached_mode_;
};

namespace call_journal_storage {

// Sets the file's mode to 0600; "CALL_JOURNAL_PREFERENCE_WRITE_FAILED" when that fails.
std::expected<void, Code> restrict_file_permissions(const std::filesystem::path& path);

// IPC commands (main thread).
CommandResult<CallJournalStorageProjection> get_call_journal_storage_preference(
    CallJournalStoragePreference& preference, CallJournalKeyState& key_state,
    LocalAccountScope& account_scope);
// A switch to the persistent journal copies the session records unexpired by `clock`.
CommandResult<CallJournalStorageProjection> set_call_journal_storage_preference(
    shell::Application& app, CallJournalStoragePreference& preference, CallJournalKeyState& key_state,
    LocalAccountScope& account_scope, CallJournalStorageMode mode, const platform::WallClock& clock);
// Starts the desktop's keychain manager ("/usr/bin/seahorse") and does not wait for it;
// "CALL_JOURNAL_VAULT_MANAGEMENT_UNAVAILABLE" when it is not installed or cannot be started.
CommandResult<void> open_system_vault_management();

#if VIR_TEST_FLAVOUR
// Test seam: the program open_system_vault_management starts (an absolute path).
void set_vault_manager_program_for_testing(std::optional<std::filesystem::path> program);
#endif

// Adds get_call_journal_storage_preference, set_call_journal_storage_preference and
// open_system_vault_management to the IPC command table.
void add_call_journal_storage_commands(IpcDispatcher& dispatcher,
                                       platform::WallClock clock = platform::system_wall_clock());

}  // namespace call_journal_storage

}  // namespace vir
