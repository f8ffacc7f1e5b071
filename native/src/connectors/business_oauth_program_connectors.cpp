/*
 * Binds the abstract connector interface of the OAuth commands to the program's own catalog,
 * credential record, discovery and vault. The overrides mostly forward to one component and hand
 * its code back unchanged; the work done here is translating between the interface's structs and
 * the components' own. The object keeps nothing but a clock, and the vault is fetched from the
 * application on each call.
 */
#include "connectors/business_oauth_program_connectors.h"

#include <utility>

#include "connectors/business_connectors.h"
#include "connectors/business_credential_vault.h"
#include "connectors/business_oauth.h"
#include "connectors/provider_catalog.h"
#include "shell/application.h"

namespace vir::business_oauth {
namespace {

// Fills the record by position, so the values must stand in the order in which the record declares
// its members. Several neighbours are of the same type, such as the two tokens, and swapping them
// would still compile. The source is const, so both tokens are copied.
StoredOAuthCredential to_record(const StoredCredentialFields& fields) {
  return StoredOAuthCredential{fields.version,
                               fields.kind,
                               fields.provider_key,
                               fields.access_token,
                               fields.refresh_token,
                               fields.access_expires_at_epoch_seconds,
                               fields.provider_account_id,
                               fields.granted_scopes,
                               fields.broker_public_key};
}

// The reverse of to_record, also by position, here in the order of StoredCredentialFields. The
// record is taken by value so that its strings and tokens can be moved out instead of copied.
StoredCredentialFields to_fields(StoredOAuthCredential record) {
  return StoredCredentialFields{record.version,
                                std::move(record.kind),
                                std::move(record.provider_key),
                                std::move(record.access_token),
                                std::move(record.refresh_token),
                                record.access_expires_at_epoch_seconds,
                                std::move(record.provider_account_id),
                                std::move(record.granted_scopes),
                                std::move(record.broker_public_key)};
}

class ProgramOAuthConnectors final : public BusinessOAuthConnectors {
 public:
  explicit ProgramOAuthConnectors(business_connectors::ConnectorClock clock) : clock_(std::move(clock)) {}

  std::expected<OAuthProvider, Code> require_oauth_provider(std::string_view provider_key) const override {
    auto provider = find_oauth_provider(provider_key);
    if (!provider) return std::unexpected(provider.error());
    return OAuthProvider{std::move(provider->provider_key), std::move(provider->required_scopes)};
  }

  std::expected<std::int64_t, Code> parse_expiry(std::string_view text) const override {
    return parse_rfc3339_epoch_seconds(text);
  }

  std::expected<platform::SecretString, Code> write_stored_credential(
      const StoredCredentialFields& record) const override {
    return write_stored_oauth_credential(to_record(record));
  }

  // A text that does not read as a record gives none rather than a code, so a caller cannot learn
  // from here why it was refused.
  std::optional<StoredCredentialFields> read_stored_credential(std::string_view text) const override {
    auto record = read_stored_oauth_credential(text);
    if (!record) return std::nullopt;
    return to_fields(std::move(*record));
  }

  // Both strings are taken by value because the coroutine frame must own them while it waits for
  // the network. The clock is a member, so this object has to stay alive until the task ends.
  platform::Task<std::optional<nlohmann::json>> discover_fields(std::string provider_key,
                                                                std::string access_token) const override {
    // The provider is looked up again by key, since discovery takes the catalog's provider itself
    // and not the reduced OAuth view. A failed lookup counts as no discovery, and its code is
    // dropped.
    auto provider = business_connectors::find_provider(provider_key);
    if (!provider) co_return std::nullopt;
    co_return co_await business_connectors::discover_fields(*provider, access_token, clock_);
  }

  std::expected<std::optional<platform::SecretString>, Code> read_credential(
      shell::Application& app, std::string_view provider_key) const override {
    return app.state<BusinessCredentialVault>().read(provider_key);
  }

  std::expected<void, Code> write_credential(shell::Application& app, std::string_view provider_key,
                                             const platform::SecretString& secret) const override {
    return app.state<BusinessCredentialVault>().write(provider_key, secret);
  }

  std::expected<void, Code> cache_credential_for_session(
      shell::Application& app, std::string_view provider_key,
      const platform::SecretString& secret) const override {
    return app.state<BusinessCredentialVault>().cache_for_session(provider_key, secret);
  }

 private:
  business_connectors::ConnectorClock clock_;
};

}  // namespace

// Callers get a pointer to the const interface, so the class can stay private to this namespace.
std::shared_ptr<const BusinessOAuthConnectors> program_oauth_connectors(
    business_connectors::ConnectorClock clock) {
  return std::make_shared<ProgramOAuthConnectors>(std::move(clock));
}

}  // namespace vir::business_oauth
