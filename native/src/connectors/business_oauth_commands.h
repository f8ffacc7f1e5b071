#pragma once

// The business OAuth commands. `prepare_business_oauth` makes a pending context for an attempt and
// answers its id and public key; `complete_business_oauth` opens the broker's sealed answer with it,
// checks the credential, runs the provider's field discovery and stores the credential; and
// `prepare_business_oauth_refresh` seals the stored refresh token to the stored broker key under a new
// context. Each first checks that the calling window is `main`. No reply and no refusal carries a
// token, a secret or anything of an envelope's content.
//
// Completing binds the attempt to the broker: the envelope must name as its sender the broker key that
// came with it, which the device then keeps for its renewals. It also binds the attempt to the
// account: the account scope noted at the start must still hold when the credential is written.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "connectors/business_oauth.h"
#include "connectors/business_oauth_connectors.h"
#include "connectors/sealed_credential_envelope.h"
#include "ipc/code.h"
#include "platform/runtime.h"

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class IpcDispatcher;
class LocalAccountScope;

namespace business_oauth {

inline constexpr Code kBusinessOAuthCallerForbidden{"BUSINESS_OAUTH_CALLER_FORBIDDEN"};
inline constexpr Code kBusinessOAuthRefreshUnavailable{"BUSINESS_OAUTH_REFRESH_UNAVAILABLE"};

struct BusinessOAuthPreparation {
  std::string context_id;
  std::string device_public_key;
};
void to_json(nlohmann::ordered_json& json, const BusinessOAuthPreparation& preparation);

enum class CredentialPersistence {
  SystemVault,    // "system_vault": in the keychain
  ProcessMemory,  // "process_memory": the keychain refused it; kept for this run only
};

struct BusinessOAuthInstallStatus {
  std::string provider_key;
  std::optional<nlohmann::json> discovery_payload;  // written as null when none
  CredentialPersistence credential_persistence = CredentialPersistence::SystemVault;
};
// {providerKey, connected: true, discoveryPayload, credentialPersistence}
void to_json(nlohmann::ordered_json& json, const BusinessOAuthInstallStatus& status);

struct BusinessOAuthRefreshPreparation {
  std::string context_id;
  std::string device_public_key;
  SealedCredentialEnvelope refresh_credential;
  std::string broker_public_key;  // the stored text, unchanged
};
void to_json(nlohmann::ordered_json& json, const BusinessOAuthRefreshPreparation& preparation);

using SharedOAuthConnectors = std::shared_ptr<const BusinessOAuthConnectors>;

// Synchronous, main thread.
CommandResult<BusinessOAuthPreparation> prepare_business_oauth(BusinessOAuthState& state,
                                                               const BusinessOAuthConnectors& connectors,
                                                               std::string provider_key);

// Asynchronous. The pending context is used up once the envelope's header passed, except when the
// credential it carried is refused before any request went out: then it stays pending for a correct
// envelope. A keychain that refuses the credential leaves it in the vault's session cache.
platform::Task<CommandResult<BusinessOAuthInstallStatus>> complete_business_oauth(
    shell::Application& app, BusinessOAuthState& state, LocalAccountScope& account_scope,
    SharedOAuthConnectors connectors, std::string provider_key, std::string broker_public_key,
    SealedCredentialEnvelope envelope);

// Synchronous, main thread (the keychain read included).
CommandResult<BusinessOAuthRefreshPreparation> prepare_business_oauth_refresh(
    shell::Application& app, BusinessOAuthState& state, const BusinessOAuthConnectors& connectors,
    std::string provider_key);

// Adds the three commands to the dispatcher's table.
void add_business_oauth_commands(IpcDispatcher& dispatcher, SharedOAuthConnectors connectors);

}  // namespace business_oauth
}  // namespace vir
