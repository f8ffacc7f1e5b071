#pragma once

// The business connectors' secrets: one keychain item per provider, a cache in the process and the
// providers hidden after an account change. For now only the state that the setup step registers.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace vir {

class BusinessCredentialVault {
 public:
  // Empty cache, no provider hidden; touches no keychain item.
  explicit BusinessCredentialVault(std::string_view keychain_service) : service_(keychain_service) {}

  BusinessCredentialVault(const BusinessCredentialVault&) = delete;
  BusinessCredentialVault& operator=(const BusinessCredentialVault&) = delete;

  const std::string& keychain_service() const { return service_; }

 private:
  const std::string service_;
  std::mutex cache_mutex_;
  std::map<std::string, platform::SecretString, std::less<>> cached_secrets_;
  std::mutex hidden_mutex_;
  std::set<std::string, std::less<>> hidden_providers_;
};

}  // namespace vir
