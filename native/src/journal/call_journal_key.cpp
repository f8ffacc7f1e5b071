/*
 * Resolves the key for whichever storage mode the preference reports and caches it in the state
 * object, so later calls in that mode need neither the keychain nor the random generator. The
 * keychain path is delegated to shared data-key helpers, which receive the item description, the
 * quarantine mark and a check for existing rows from here. Loading and purging use the same item
 * and mark, so the state a purge leaves behind governs the next load. Key loading takes the cache
 * mutex but not the operation lock, which callers obtain through guard_operation.
 */
#include "journal/call_journal_key.h"

#include <utility>
#include <vector>

#include "journal/call_journal.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/keychain.h"

namespace vir {

namespace fs = std::filesystem;
using platform::SecretBytes;

namespace {

constexpr std::string_view kQuarantineMarkName = "call-journal-key-quarantine-v1";

fs::path quarantine_mark_path_for(std::string_view service) {
  auto directory = platform::data_dir(service);
  // The constructor cannot report a missing data directory, so that case becomes an empty path
  // handed to the quarantine mark.
  if (!directory) return {};
  return *directory / kQuarantineMarkName;
}

DataKeyItem journal_key_item(const CallJournalKeyState& key_state) {
  return {
      key_state.keychain_service(), call_journal::kKeychainAccount, platform::Base64Variant::Standard,
      // The journal's rule: an item that is not text is a read failure.
      DataKeyCodes{kCallJournalVaultUnavailable, kCallJournalVaultQuarantined, kCallJournalVaultReadFailed,
                   kCallJournalVaultWriteFailed, kCallJournalKeyInvalid, kCallJournalVaultReadFailed}};
}

}  // namespace

// The mark's path is built from service_, which works because service_ is declared before
// quarantine_ and so is initialised first.
CallJournalKeyState::CallJournalKeyState(std::string_view keychain_service, platform::Keychain* keychain)
    : service_(keychain_service), keychain_(keychain), quarantine_(quarantine_mark_path_for(service_)) {}

platform::Keychain& CallJournalKeyState::keychain() const {
  return keychain_ != nullptr ? *keychain_ : platform::system_keychain();
}

std::expected<CallJournalKeyState::OperationGuard, Code> CallJournalKeyState::guard_operation() {
  return OperationGuard(operation_mutex_);
}

std::expected<bool, Code> CallJournalKeyState::system_vault_quarantined() {
  return quarantine_.is_set(kCallJournalVaultUnavailable);
}

std::expected<void, Code> CallJournalKeyState::set_system_vault_quarantined(bool quarantined) {
  return quarantined ? quarantine_.set(kCallJournalVaultUnavailable)
                     : quarantine_.clear(kCallJournalVaultUnavailable);
}

namespace call_journal {

std::expected<SecretBytes, Code> load_system_vault_key(CallJournalKeyState& key_state,
                                                       const fs::path& persistent_path) {
  // Rows under a lost key stay unreadable rather than being mixed with rows under a new key.
  return load_or_create_data_key(
      key_state.keychain(), journal_key_item(key_state), key_state.quarantine(),
      [&] { return journal_has_records(persistent_path); }, kCallJournalVaultKeyMissing);
}

std::expected<JournalKey, Code> load_or_create_key(CallJournalKeyState& key_state,
                                                   CallJournalStoragePreference& preference,
                                                   const fs::path& persistent_path) {
  auto mode = preference.current();
  if (!mode) return std::unexpected(mode.error());
  // Held until return, even across the keychain call, so two concurrent callers cannot each create
  // a key.
  auto locked_key = key_state.lock_cached_key();
  std::optional<CachedCallJournalKey>& cached = *locked_key;
  // A key cached under the other mode does not match and is replaced below; a failed load leaves
  // it in place.
  if (cached && cached->mode == *mode) return JournalKey{*mode, cached->key};
  if (*mode == CallJournalStorageMode::SessionOnly) {
    SecretBytes key{std::vector<std::uint8_t>(platform::kAesGcmKeyBytes)};
    if (!platform::random_bytes(key.mutable_value())) return std::unexpected(kCallJournalKeyInvalid);
    cached = CachedCallJournalKey{*mode, key};
    return JournalKey{*mode, std::move(key)};
  }
  auto key = load_system_vault_key(key_state, persistent_path);
  if (!key) return std::unexpected(key.error());
  cached = CachedCallJournalKey{*mode, *key};
  return JournalKey{*mode, std::move(*key)};
}

std::expected<void, Code> purge_system_vault_key(CallJournalKeyState& key_state) {
  return purge_data_key(key_state.keychain(), journal_key_item(key_state), key_state.quarantine());
}

}  // namespace call_journal

}  // namespace vir
