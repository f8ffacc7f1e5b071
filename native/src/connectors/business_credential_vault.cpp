#include "connectors/business_credential_vault.h"

#include "platform/keychain.h"

namespace vir {

BusinessCredentialVault::BusinessCredentialVault(std::string_view keychain_service)
    : service_(keychain_service) {}

BusinessCredentialVault::BusinessCredentialVault(std::string_view keychain_service,
                                                 platform::Keychain& keychain)
    : service_(keychain_service), keychain_(&keychain) {}

platform::Keychain& BusinessCredentialVault::keychain() {
  return keychain_ != nullptr ? *keychain_ : platform::system_keychain();
}

std::expected<void, Code> BusinessCredentialVault::delete_for_account_change(std::string_view provider_key) {
  // The locks are taken one at a time and never across the keychain call.
  {
    std::lock_guard lock(cache_mutex_);
    if (auto found = cached_secrets_.find(provider_key); found != cached_secrets_.end())
      cached_secrets_.erase(found);
  }
  {
    std::lock_guard lock(hidden_mutex_);
    hidden_providers_.emplace(provider_key);
  }
  auto removed = keychain().remove(service_, provider_key);
  if (removed || removed.error() == platform::KeychainError::NotFound) {
    std::lock_guard lock(hidden_mutex_);
    if (auto found = hidden_providers_.find(provider_key); found != hidden_providers_.end())
      hidden_providers_.erase(found);
  }
  return {};
}

bool BusinessCredentialVault::is_hidden(std::string_view provider_key) {
  std::lock_guard lock(hidden_mutex_);
  return hidden_providers_.contains(provider_key);
}

}  // namespace vir
