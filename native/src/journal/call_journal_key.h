#pragma once

// The journal's key and what this process holds of the journal. The persistent journal is sealed with
// a key kept as one keychain item, made when the keychain has none and the journal holds no row and
// deleted by the account purge (quarantined when it cannot be); the session journal with a random key
// that lives only in memory.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "identity/account_data_key.h"
#include "ipc/code.h"
#include "journal/call_journal_session.h"
#include "journal/call_journal_storage.h"
#include "platform/secret.h"

namespace vir::platform {
class Keychain;
}

namespace vir {

// The key of one storage mode; the bytes are wiped when replaced or dropped.
struct CachedCallJournalKey {
  CallJournalStorageMode mode = CallJournalStorageMode::SystemVault;
  platform::SecretBytes key;
};

class CallJournalKeyState {
 public:
  using OperationGuard = std::unique_lock<std::mutex>;

  // A part of the state, reached only with its mutex held.
  template <typename T>
  class Locked {
   public:
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // No cached key, no session journal, no quarantine, the operation lock free; touches no keychain
  // item. `keychain_service` is the bundle identifier; it also names the session journals' directory.
  // Without a keychain the program's keychain is used.
  explicit CallJournalKeyState(std::string_view keychain_service, platform::Keychain* keychain = nullptr);

  CallJournalKeyState(const CallJournalKeyState&) = delete;
  CallJournalKeyState& operator=(const CallJournalKeyState&) = delete;

  const std::string& keychain_service() const { return service_; }
  platform::Keychain& keychain() const;

  // The right to run one journal operation, held for its whole run.
  std::expected<OperationGuard, Code> guard_operation();

  // The quarantine of the keychain key: set when an account purge could not delete the old key, so
  // the next account never uses it. It is kept in a mark file beside the persistent journal as well,
  // so it survives a restart.
  std::expected<bool, Code> system_vault_quarantined();
  std::expected<void, Code> set_system_vault_quarantined(bool quarantined);
  QuarantineMark& quarantine() { return quarantine_; }

  Locked<std::optional<CachedCallJournalKey>> lock_cached_key() { return {cached_key_mutex_, cached_key_}; }
  Locked<std::optional<SessionJournal>> lock_session_journal() { return {session_mutex_, session_journal_}; }

 private:
  const std::string service_;
  platform::Keychain* keychain_;
  std::mutex operation_mutex_;
  std::mutex cached_key_mutex_;
  std::optional<CachedCallJournalKey> cached_key_;
  std::mutex session_mutex_;
  std::optional<SessionJournal> session_journal_;
  QuarantineMark quarantine_;
};

namespace call_journal {

inline constexpr std::string_view kKeychainAccount = "local-call-journal-v1";

// The current mode and a copy of its key: the keychain key for the persistent journal (made when
// the keychain has none and the journal holds no row), a random in-memory key for the session one.
struct JournalKey {
  CallJournalStorageMode mode = CallJournalStorageMode::SystemVault;
  platform::SecretBytes key;
};
std::expected<JournalKey, Code> load_or_create_key(CallJournalKeyState& key_state,
                                                   CallJournalStoragePreference& preference,
                                                   const std::filesystem::path& persistent_path);
// The keychain key: while quarantined the previous account's item is deleted first; without an item a
// new key, but only for a journal without rows ("CALL_JOURNAL_VAULT_KEY_MISSING" otherwise).
std::expected<platform::SecretBytes, Code> load_system_vault_key(
    CallJournalKeyState& key_state, const std::filesystem::path& persistent_path);
// The account purge's part of the keychain key: quarantined, then the item deleted; a deleted or
// missing item lifts the quarantine, any other keychain failure keeps it (and is no failure of the
// purge).
std::expected<void, Code> purge_system_vault_key(CallJournalKeyState& key_state);

}  // namespace call_journal

}  // namespace vir
