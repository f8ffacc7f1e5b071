/*
 * Runs the OAuth hand-off as three commands for the main window. A prepare command creates a key
 * pair, keeps the secret half in BusinessOAuthState under a context id and returns the public
 * half. complete_business_oauth takes that context back, opens the sealed envelope with its key,
 * runs discovery and stores the credential. prepare_business_oauth_refresh starts the same
 * exchange from a stored credential, sending its refresh token sealed to the broker's key. The
 * pending contexts are the state the commands share, and an account change may clear them at any
 * time, so generation and account scope are compared before anything is kept.
 */
#include "connectors/business_oauth_commands.h"

#include <utility>

#include "connectors/oauth_credential_payload.h"
#include "connectors/oauth_pending_contexts.h"
#include "identity/local_account_scope.h"
#include "ipc/ipc_dispatcher.h"
#include "platform/crypto.h"
#include "shell/application.h"

namespace vir::business_oauth {
namespace {

// The plain unexpected value converts to the result type of each function here, whatever its
// success type.
std::unexpected<Code> refuse(Code code) { return std::unexpected(code); }

// The credential of a hand-off with its expiry in seconds since 1970.
struct CheckedCredential {
  // Holds its own copy of the tokens, so the decrypted plaintext can be wiped as soon as the check
  // is over.
  OAuthCredentialPayload payload;
  std::uint64_t expires_at = 0;
};

// Everything that can be told from the plaintext alone, so that a refused credential costs no request.
std::expected<CheckedCredential, Code> check_credential(const platform::SecretBytes& plaintext,
                                                        const OAuthProvider& provider,
                                                        const BusinessOAuthConnectors& connectors) {
  // Reads the payload, compares it with the provider's key and required scopes, then turns the
  // expiry text into seconds. The first failure ends the check with its own code.
  auto payload = read_oauth_credential_payload(plaintext.value());
  if (!payload) return refuse(payload.error());
  if (auto valid = validate_credential(*payload, provider.provider_key, provider.required_scopes); !valid)
    return refuse(valid.error());
  auto expires_at = connectors.parse_expiry(payload->access_expires_at);
  if (!expires_at) return refuse(expires_at.error());
  // The parser is supplied by the caller and returns a signed number, so a negative one is stopped
  // here before the cast makes it a huge expiry.
  if (*expires_at < 0) return refuse(kBusinessOAuthCredentialInvalid);
  return CheckedCredential{std::move(*payload), static_cast<std::uint64_t>(*expires_at)};
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const BusinessOAuthPreparation& preparation) {
  json = nlohmann::ordered_json::object();
  json["contextId"] = preparation.context_id;
  json["devicePublicKey"] = preparation.device_public_key;
}

void to_json(nlohmann::ordered_json& json, const BusinessOAuthInstallStatus& status) {
  json = nlohmann::ordered_json::object();
  json["providerKey"] = status.provider_key;
  // A constant, because a status is built only after the credential has been stored or cached;
  // failures return a code instead.
  json["connected"] = true;
  // The key is present in either case, with null when discovery gave nothing.
  json["discoveryPayload"] =
      status.discovery_payload ? nlohmann::ordered_json(*status.discovery_payload) : nullptr;
  json["credentialPersistence"] =
      status.credential_persistence == CredentialPersistence::SystemVault ? "system_vault" : "process_memory";
}

void to_json(nlohmann::ordered_json& json, const BusinessOAuthRefreshPreparation& preparation) {
  json = nlohmann::ordered_json::object();
  json["contextId"] = preparation.context_id;
  json["devicePublicKey"] = preparation.device_public_key;
  json["refreshCredential"] = preparation.refresh_credential;
  json["brokerPublicKey"] = preparation.broker_public_key;
}

// Checks the provider before any key pair is made, then returns only the context id and the public
// key. The secret moves into the pending state and is never part of the answer. If storing fails,
// the prepared answer is dropped, so the caller never gets an id that has no pending context.
CommandResult<BusinessOAuthPreparation> prepare_business_oauth(BusinessOAuthState& state,
                                                               const BusinessOAuthConnectors& connectors,
                                                               std::string provider_key) {
  if (auto provider = connectors.require_oauth_provider(provider_key); !provider)
    return refuse(provider.error());
  auto context = create_context();
  if (!context) return refuse(context.error());
  BusinessOAuthPreparation preparation{context->context_id, encode_envelope_bytes(context->public_key)};
  if (auto stored = store_pending(state, context->context_id, provider_key, std::move(context->secret));
      !stored)
    return refuse(stored.error());
  return preparation;
}

// The strings, the envelope and the connectors are taken by value, so they live in the coroutine
// across its wait. The application, the state and the account scope are references and must
// outlive the task.
platform::Task<CommandResult<BusinessOAuthInstallStatus>> complete_business_oauth(
    shell::Application& app, BusinessOAuthState& state, LocalAccountScope& account_scope,
    SharedOAuthConnectors connectors, std::string provider_key, std::string broker_public_key,
    SealedCredentialEnvelope envelope) {
  // The account the attempt belongs to; a purge while discovery waits must not receive its credential.
  platform::Uuid started_in;
  {
    // Only the scope's id leaves this block. The guard is released at its end, so it is not held
    // while discovery waits, and the account can change in that time.
    auto guard = account_scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
    if (!guard) co_return refuse(guard.error());
    started_in = guard->scope();
  }
  // The provider, the broker key and the envelope's outer fields are checked while the context is
  // still pending, so a malformed call does not use up the attempt.
  auto provider = connectors->require_oauth_provider(provider_key);
  if (!provider) co_return refuse(provider.error());
  auto broker_key = decode_array(broker_public_key);
  if (!broker_key) co_return refuse(broker_key.error());
  if (auto valid = validate_envelope(envelope, provider_key, kCredentialHandoffPurpose); !valid)
    co_return refuse(valid.error());

  // From here on the context is used up, whatever follows.
  auto context = take_pending(state, envelope.context_id, provider_key);
  if (!context) co_return refuse(context.error());
  // An envelope that does not open leaves the context used up. Only a credential refused after
  // opening puts it back.
  auto plaintext = open_envelope(context->secret_key, envelope, *broker_key);
  if (!plaintext) co_return refuse(plaintext.error());
  auto credential = check_credential(*plaintext, *provider, *connectors);
  // Wiped before the result is looked at, so the plaintext is gone on both paths.
  plaintext->wipe();
  if (!credential) {
    // Nothing was sent or stored: a correct envelope for the attempt can still complete it.
    return_pending(state, envelope.context_id, std::move(*context));
    co_return refuse(credential.error());
  }
  // The key is wiped only after the refusal branch, which hands the context back and needs the key
  // intact for another envelope.
  context->secret_key.wipe();

  const OAuthCredentialPayload& payload = credential->payload;
  // Runs before anything is stored, with the token still only in memory. An empty result does not
  // stop the installation; it is passed on to the caller as it is.
  std::optional<nlohmann::json> discovery =
      co_await connectors->discover_fields(provider_key, std::string(payload.access_token.value()));

  // The record keeps the expiry as checked seconds, not as the broker's text, and the broker key
  // this call was given. prepare_business_oauth_refresh later seals its request to that stored
  // key.
  StoredCredentialFields record;
  record.provider_key = provider_key;
  record.access_token = payload.access_token;
  record.refresh_token = payload.refresh_token;
  record.access_expires_at_epoch_seconds = credential->expires_at;
  record.provider_account_id = payload.provider_account_id;
  record.granted_scopes = payload.granted_scopes;
  record.broker_public_key = broker_public_key;
  auto stored_text = connectors->write_stored_credential(record);
  if (!stored_text) co_return refuse(kBusinessOAuthCredentialInvalid);

  // Held across the vault call, so the account cannot change between the check and the write.
  auto guard = account_scope.guard_operation(started_in, ScopeExpectation::Required);
  if (!guard) co_return refuse(guard.error());
  CredentialPersistence persistence = CredentialPersistence::SystemVault;
  if (auto written = connectors->write_credential(app, provider_key, *stored_text); !written) {
    // Only a failed vault write falls back to memory; any other code is final. In the fallback the
    // connection lasts until the process ends, and the caller is told so through the persistence
    // value.
    if (written.error() != kBusinessConnectorVaultWriteFailedCode) co_return refuse(written.error());
    if (auto cached = connectors->cache_credential_for_session(app, provider_key, *stored_text); !cached)
      co_return refuse(cached.error());
    persistence = CredentialPersistence::ProcessMemory;
  }
  co_return BusinessOAuthInstallStatus{provider_key, std::move(discovery), persistence};
}

// Builds a sealed request from the stored refresh token and leaves a new context pending for the
// broker's answer. The context is stored as the last step, so a failure on the way leaves nothing
// pending.
CommandResult<BusinessOAuthRefreshPreparation> prepare_business_oauth_refresh(
    shell::Application& app, BusinessOAuthState& state, const BusinessOAuthConnectors& connectors,
    std::string provider_key) {
  if (auto provider = connectors.require_oauth_provider(provider_key); !provider)
    return refuse(provider.error());
  // A renewal prepared from the previous account's credential must not be left pending after a purge.
  const std::uint64_t generation = pending_generation(state);
  // The generation must be taken before this read. Taken after it, an account change between the
  // two would go unnoticed and the old account's renewal would be stored as current.
  auto read = connectors.read_credential(app, provider_key);
  if (!read) return refuse(read.error());
  // A reference, so that the wipe below clears the text that was read and not a copy of it.
  std::optional<platform::SecretString>& secret = *read;
  if (!secret) return refuse(kBusinessConnectorNotConnectedCode);
  // A vault text that is not an OAuth record, such as a typed token, has no refresh token and is
  // reported as refresh unavailable. The raw text is wiped before that test, on both outcomes.
  std::optional<StoredCredentialFields> stored = connectors.read_stored_credential(secret->value());
  secret->wipe();
  if (!stored) return refuse(kBusinessOAuthRefreshUnavailable);

  auto context = create_context();
  if (!context) return refuse(context.error());
  auto plaintext = write_refresh_credential_payload(stored->granted_scopes, stored->provider_account_id,
                                                    provider_key, stored->refresh_token);
  if (!plaintext) return refuse(plaintext.error());
  auto broker_key = decode_array(stored->broker_public_key);
  if (!broker_key) return refuse(broker_key.error());
  // Sealing uses the new context's secret, so it must come before store_pending, which moves that
  // secret away. The same key pair later opens the broker's answer.
  auto envelope =
      seal_envelope(stored->provider_key, kRefreshRequestPurpose, context->context_id, context->secret,
                    context->public_key, *broker_key, platform::byte_span(plaintext->value()));
  if (!envelope) return refuse(envelope.error());
  // The broker key goes along with the sealed request so the caller knows which key it was sealed
  // to.
  BusinessOAuthRefreshPreparation preparation{context->context_id, encode_envelope_bytes(context->public_key),
                                              std::move(*envelope), stored->broker_public_key};
  // The generation read at the start goes in here, so a context prepared across an account change
  // can be told apart and refused.
  if (auto pending = store_pending(state, context->context_id, stored->provider_key,
                                   std::move(context->secret), MonotonicClock::now(), generation);
      !pending)
    return refuse(pending.error());
  return preparation;
}

// Each handler keeps its own copy of the shared connectors, so they stay alive as long as the
// handlers do. The parameter descriptions after each handler must follow the order of its
// parameters, and the quoted argument names are the keys the caller has to send.
void add_business_oauth_commands(IpcDispatcher& dispatcher, SharedOAuthConnectors connectors) {
  const WindowRule windows = main_window_only(kBusinessOAuthCallerForbidden);
  dispatcher.add(
      "prepare_business_oauth", CommandMode::Sync, windows,
      [connectors](BusinessOAuthState& state, std::string provider_key) {
        return prepare_business_oauth(state, *connectors, std::move(provider_key));
      },
      state_parameter<BusinessOAuthState>("state"), argument<std::string>("providerKey"));
  // Async because completion waits for discovery. The handler passes the shared connectors
  // themselves, not a reference as the two sync commands do, so the running coroutine holds its
  // own share.
  dispatcher.add(
      "complete_business_oauth", CommandMode::Async, windows,
      [connectors](shell::Application& app, BusinessOAuthState& state, LocalAccountScope& account_scope,
                   std::string provider_key, std::string broker_public_key,
                   SealedCredentialEnvelope envelope) {
        return complete_business_oauth(app, state, account_scope, connectors, std::move(provider_key),
                                       std::move(broker_public_key), std::move(envelope));
      },
      app_parameter, state_parameter<BusinessOAuthState>("state"),
      state_parameter<LocalAccountScope>("accountScope"), argument<std::string>("providerKey"),
      argument<std::string>("brokerPublicKey"), argument<SealedCredentialEnvelope>("envelope"));
  dispatcher.add(
      "prepare_business_oauth_refresh", CommandMode::Sync, windows,
      [connectors](shell::Application& app, BusinessOAuthState& state, std::string provider_key) {
        return prepare_business_oauth_refresh(app, state, *connectors, std::move(provider_key));
      },
      app_parameter, state_parameter<BusinessOAuthState>("state"), argument<std::string>("providerKey"));
}

}  // namespace vir::business_oauth
