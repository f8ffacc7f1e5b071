#pragma once

// The business connectors' secrets: one keychain item per provider (service = the vault's service,
// account = the provider key), a cache in the process in front of the keychain, and the providers
// hidden after an account change whose keychain item could not be deleted.
//
// Two locks, the cache lock and the hidden-set lock: never held together, never across a keychain call.
// Callers may hold the account scope lock around a vault call (the scope lock comes first).
//
// A hidden provider reads as not stored until it is written again. Its mark is also kept on disk (one
// file per provider in the data directory named after the service), so a restart does not bring the
// previous account's credential back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ipc/code.h"
#include "platform/secret.h"

namespace vir::platform {
class Keychain;
}

namespace vir {

inline constexpr Code kBusinessConnectorVaultUnavailable{"BUSINESS_CONNECTOR_VAULT_UNAVAILABLE"};
inline constexpr Code kBusinessConnectorVaultReadFailed{"BUSINESS_CONNECTOR_VAULT_READ_FAILED"};
inline constexpr Code kBusinessConnectorVaultWriteFailed{"BUSINESS_CONNECTOR_VAULT_WRITE_FAILED"};
inline constexpr Code kBusinessConnectorVaultDeleteFailed{"BUSINESS_CONNECTOR_VAULT_DELETE_FAILED"};
inline constexpr Code kBusinessConnectorNotConnected{"BUSINESS_CONNECTOR_NOT_CONNECTED"};

class BusinessCredentialVault {
 public:
  // Empty cache, no provider hidden; touches no keychain item and no file. Uses the program's keychain,
  // or `keychain` when given.
  explicit BusinessCredentialVault(std::string_view keychain_service);
  BusinessCredentialVault(std::string_view keychain_service, platform::Keychain& keychain);

  BusinessCredentialVault(const BusinessCredentialVault&) = delete;
  BusinessCredentialVault& operator=(const BusinessCredentialVault&) = delete;

  const std::string& keychain_service() const { return service_; }

  // The provider's secret: the cached copy, else none for a hidden provider (the keychain is not
  // asked), else the keychain item, which is then cached. An empty item counts as absent and is not
  // cached. A read that an account change overtook is read again. The answer is a copy that is wiped
  // when dropped.
  std::expected<std::optional<platform::SecretString>, Code> read(std::string_view provider_key);

  // Moves with every account change: what was read before a change must not be answered after it.
  std::uint64_t generation();

  // Stores the secret as the provider's item (created or replaced), ends any hiding and caches it. A
  // refused store leaves cache and hiding as they were; a hidden mark that cannot be removed is
  // "BUSINESS_CONNECTOR_VAULT_WRITE_FAILED". Callers hold the account scope lock.
  std::expected<void, Code> write(std::string_view provider_key, const platform::SecretString& secret);

  // Deletes the provider's item (a missing one counts as deleted), then drops its cached secret. The
  // hiding is not touched.
  std::expected<void, Code> remove(std::string_view provider_key);

  // Keeps the secret in process memory only; the keychain and the hiding are not touched.
  std::expected<void, Code> cache_for_session(std::string_view provider_key,
                                              const platform::SecretString& secret);

  // Writes the cached secret to the keychain; "BUSINESS_CONNECTOR_NOT_CONNECTED" when none is cached.
  std::expected<void, Code> persist_cached(std::string_view provider_key);

  // Hides the provider, moves the generation, drops the cached secret and deletes its keychain item. A
  // deleted or missing item ends the hiding; any other keychain failure keeps the provider hidden (in
  // memory and by its mark on disk) and still succeeds, so an account change never serves the old
  // secret. When the mark cannot be written, or cannot be removed once the item is gone, it fails
  // with "BUSINESS_CONNECTOR_VAULT_DELETE_FAILED".
  std::expected<void, Code> delete_for_account_change(std::string_view provider_key);

  bool is_hidden(std::string_view provider_key);

 private:
  platform::Keychain& keychain();
  std::expected<void, Code> vault_entry(std::string_view provider_key) const;
  // The file that marks the provider as hidden across runs; empty when no data directory resolves.
  std::filesystem::path hidden_mark(std::string_view provider_key) const;
  // Under the hidden-set lock: whether the provider is hidden, looking at its mark once per run.
  std::expected<bool, Code> hidden_locked(std::string_view provider_key);
  // Removes the mark and ends the hiding; a mark that cannot be removed is `failure`, hiding kept.
  std::expected<void, Code> unhide(std::string_view provider_key, Code failure);
  std::expected<void, Code> cache(std::string_view provider_key, const platform::SecretString& secret);

  const std::string service_;
  platform::Keychain* keychain_ = nullptr;  // null: the program's keychain
  std::mutex cache_mutex_;
  std::map<std::string, platform::SecretString, std::less<>> cached_secrets_;
  std::uint64_t generation_ = 0;  // under the cache lock; moved by every account change
  std::mutex hidden_mutex_;
  std::set<std::string, std::less<>> hidden_providers_;
  // Providers whose mark was looked for on disk this run (and found absent, or taken into the set).
  std::set<std::string, std::less<>> marks_seen_;
};

}  // namespace vir
