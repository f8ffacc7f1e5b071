#pragma once

// The identity session: the refresh token in the keychain and its in-process cache. For now only the
// state that the setup step registers.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace vir {

class IdentitySessionVault {
 public:
  // No cached refresh token, keychain reads allowed; touches no keychain item.
  explicit IdentitySessionVault(std::string_view keychain_service) : service_(keychain_service) {}

  IdentitySessionVault(const IdentitySessionVault&) = delete;
  IdentitySessionVault& operator=(const IdentitySessionVault&) = delete;

  const std::string& keychain_service() const { return service_; }

 private:
  const std::string service_;
  std::mutex mutex_;
  std::optional<platform::SecretString> cached_refresh_token_;
  bool keychain_reads_allowed_ = true;
};

}  // namespace vir
