#pragma once

// The business connectors' secrets: one keychain item per provider, a cache in the process and the
// providers hidden after an account change. For now the state that the setup step registers and the
// vault's share of the account purge.

#include <expected>
#include <map>
#include <mutex>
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

class BusinessCredentialVault {
 public:
  // Empty cache, no provider hidden; touches no keychain item. Uses the program's keychain, or
  // `keychain` when given.
  explicit BusinessCredentialVault(std::string_view keychain_service);
  BusinessCredentialVault(std::string_view keychain_service, platform::Keychain& keychain);

  BusinessCredentialVault(const BusinessCredentialVault&) = delete;
  BusinessCredentialVault& operator=(const BusinessCredentialVault&) = delete;

  const std::string& keychain_service() const { return service_; }

  // Drops the cached secret, hides the provider and deletes its keychain item (account = provider key).
  // A deleted or missing item ends the hiding; any other keychain failure keeps the provider hidden for
  // the rest of the run and still succeeds, so an account change never serves the old secret.
  std::expected<void, Code> delete_for_account_change(std::string_view provider_key);

  bool is_hidden(std::string_view provider_key);

 private:
  platform::Keychain& keychain();

  const std::string service_;
  platform::Keychain* keychain_ = nullptr;  // null: the program's keychain
  std::mutex cache_mutex_;
  std::map<std::string, platform::SecretString, std::less<>> cached_secrets_;
  std::mutex hidden_mutex_;
  std::set<std::string, std::less<>> hidden_providers_;
};

}  // namespace vir
