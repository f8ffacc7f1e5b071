#pragma once

// What the business OAuth commands use of the rest of the connector module: the OAuth view of the
// built-in catalog, the stored OAuth credential record and its expiry reader, field discovery, and the
// business credential vault. The program binds it to those components; tests bind it to fakes. Every
// method answers the codes of the component behind it unchanged.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/code.h"
#include "platform/runtime.h"
#include "platform/secret.h"

namespace vir::shell {
class Application;
}

namespace vir::business_oauth {

// Vault codes the commands tell apart.
inline constexpr Code kBusinessConnectorVaultWriteFailedCode{"BUSINESS_CONNECTOR_VAULT_WRITE_FAILED"};
inline constexpr Code kBusinessConnectorNotConnectedCode{"BUSINESS_CONNECTOR_NOT_CONNECTED"};

// A provider connected through the broker, as the catalog's OAuth view names it.
struct OAuthProvider {
  std::string provider_key;
  std::vector<std::string> required_scopes;
};

// The record the vault keeps for an OAuth provider (written compactly, keys in this order).
struct StoredCredentialFields {
  std::uint8_t version = 1;
  std::string kind = "oauth2";
  std::string provider_key;
  platform::SecretString access_token;
  platform::SecretString refresh_token;
  std::uint64_t access_expires_at_epoch_seconds = 0;
  std::string provider_account_id;
  std::vector<std::string> granted_scopes;
  std::string broker_public_key;
};

class BusinessOAuthConnectors {
 public:
  virtual ~BusinessOAuthConnectors() = default;

  // The catalog's first entry with that key and the broker strategy: a key not of 1 to 80 characters
  // of a-z, 0-9, '.', '_' and '-' answers "BUSINESS_CONNECTOR_PROVIDER_INVALID", an unreadable catalog
  // "BUSINESS_CONNECTOR_CATALOG_INVALID", no such entry "BUSINESS_OAUTH_PROVIDER_UNAVAILABLE".
  virtual std::expected<OAuthProvider, Code> require_oauth_provider(std::string_view provider_key) const = 0;

  // An RFC 3339 time as seconds since 1970; "BUSINESS_OAUTH_CREDENTIAL_INVALID" when refused.
  virtual std::expected<std::int64_t, Code> parse_expiry(std::string_view text) const = 0;

  virtual std::expected<platform::SecretString, Code> write_stored_credential(
      const StoredCredentialFields& record) const = 0;
  // None when the text is no stored OAuth credential (a typed token, a damaged record).
  virtual std::optional<StoredCredentialFields> read_stored_credential(std::string_view text) const = 0;

  // The provider's discovery with a fresh access token; none on any failure. Waits for the network.
  virtual platform::Task<std::optional<nlohmann::json>> discover_fields(std::string provider_key,
                                                                        std::string access_token) const = 0;

  // The program's business credential vault.
  virtual std::expected<std::optional<platform::SecretString>, Code> read_credential(
      shell::Application& app, std::string_view provider_key) const = 0;
  virtual std::expected<void, Code> write_credential(shell::Application& app, std::string_view provider_key,
                                                     const platform::SecretString& secret) const = 0;
  virtual std::expected<void, Code> cache_credential_for_session(
      shell::Application& app, std::string_view provider_key, const platform::SecretString& secret) const = 0;
};

}  // namespace vir::business_oauth
