/*
 * Stands in for the connector side and the broker side of the OAuth code, in memory.
 * FakeOAuthConnectors keeps credentials in two maps, a session cache that is read first and a
 * keychain behind it, and returns a failure the test has set instead of using them. A credential
 * is stored as JSON text that one method writes and another reads back strictly. The methods are
 * const yet change this state, under one mutex. FakeOAuthBroker seals a credential for a device
 * with its own key pair.
 */
#include "support/fake_oauth_connectors.h"

#include <chrono>
#include <cstdio>

#include "connectors/oauth_credential_payload.h"

namespace vir::test {

using business_oauth::OAuthProvider;
using business_oauth::StoredCredentialFields;
using nlohmann::json;
using nlohmann::ordered_json;

const std::vector<std::string> kHubSpotOAuthScopes = {"oauth",
                                                      "crm.objects.contacts.read",
                                                      "crm.objects.contacts.write",
                                                      "crm.schemas.contacts.read",
                                                      "crm.objects.companies.read",
                                                      "crm.schemas.companies.read"};

std::expected<OAuthProvider, Code> FakeOAuthConnectors::require_oauth_provider(
    std::string_view provider_key) const {
  if (provider_key == "hubspot") return OAuthProvider{"hubspot", kHubSpotOAuthScopes};
  if (provider_key == "microsoft-365") return OAuthProvider{"microsoft-365", {"Contacts.ReadWrite"}};
  return std::unexpected(Code{"BUSINESS_OAUTH_PROVIDER_UNAVAILABLE"});
}

std::expected<std::int64_t, Code> FakeOAuthConnectors::parse_expiry(std::string_view text) const {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // sscanf needs a terminated string, which a string_view does not promise. It stops after the
  // seconds, so a fraction before the `Z` is dropped.
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6 ||
      !copy.ends_with('Z'))
    return std::unexpected(business_oauth::kBusinessOAuthCredentialInvalid);
  using namespace std::chrono;
  // Counts days since the epoch without any time zone: `1970-01-02T01:00:30Z` is day 1, so the
  // result is 86400 + 3600 + 30 = 90030.
  const auto day = sys_days{year{y} / month{static_cast<unsigned>(mo)} / static_cast<int>(d)};
  return duration_cast<seconds>(day.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

std::expected<platform::SecretString, Code> FakeOAuthConnectors::write_stored_credential(
    const StoredCredentialFields& record) const {
  // ordered_json keeps the keys in the order assigned here; plain json would sort them by name.
  ordered_json j;
  j["version"] = record.version;
  j["kind"] = record.kind;
  j["providerKey"] = record.provider_key;
  j["accessToken"] = record.access_token.value();
  j["refreshToken"] = record.refresh_token.value();
  j["accessExpiresAtEpochSeconds"] = record.access_expires_at_epoch_seconds;
  j["providerAccountId"] = record.provider_account_id;
  j["grantedScopes"] = record.granted_scopes;
  j["brokerPublicKey"] = record.broker_public_key;
  return platform::SecretString(j.dump());
}

std::optional<StoredCredentialFields> FakeOAuthConnectors::read_stored_credential(
    std::string_view text) const {
  json j = json::parse(text, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is no object. The count refuses an
  // extra or absent member; nine members with a wrong name or type make `at` or `get` throw below,
  // which also gives none.
  if (!j.is_object() || j.size() != 9) return std::nullopt;
  try {
    StoredCredentialFields record;
    record.version = j.at("version").get<std::uint8_t>();
    record.kind = j.at("kind").get<std::string>();
    record.provider_key = j.at("providerKey").get<std::string>();
    record.access_token = platform::SecretString(j.at("accessToken").get<std::string>());
    record.refresh_token = platform::SecretString(j.at("refreshToken").get<std::string>());
    record.access_expires_at_epoch_seconds = j.at("accessExpiresAtEpochSeconds").get<std::uint64_t>();
    record.provider_account_id = j.at("providerAccountId").get<std::string>();
    record.granted_scopes = j.at("grantedScopes").get<std::vector<std::string>>();
    record.broker_public_key = j.at("brokerPublicKey").get<std::string>();
    return record;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

platform::Task<std::optional<json>> FakeOAuthConnectors::discover_fields(std::string provider_key,
                                                                         std::string access_token) const {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    discoveries.emplace_back(provider_key, access_token);
    // The hook is copied out and run after the lock is released, so it may call the credential
    // methods, which take the same mutex. `discovery_answer` is read after it, so the hook can
    // still change the answer.
    hook = during_discovery;
  }
  if (hook) hook();
  co_return discovery_answer;
}

std::expected<std::optional<platform::SecretString>, Code> FakeOAuthConnectors::read_credential(
    shell::Application&, std::string_view provider_key) const {
  std::lock_guard lock(mutex_);
  if (read_failure) return std::unexpected(*read_failure);
  // Cache before keychain: with `A` in the keychain and `B` cached, a read gives `B` until a
  // successful write drops the cached entry.
  for (const auto* store : {&session_cache, &keychain}) {
    if (auto found = store->find(std::string(provider_key)); found != store->end())
      return platform::SecretString(found->second);
  }
  return std::nullopt;
}

std::expected<void, Code> FakeOAuthConnectors::write_credential(shell::Application&,
                                                                std::string_view provider_key,
                                                                const platform::SecretString& secret) const {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so a refused write also makes vault_untouched() false.
  ++write_attempts;
  if (write_failure) return std::unexpected(*write_failure);
  keychain[std::string(provider_key)] = secret.value();
  // Without this a read would go on returning the older cached credential. A failed write returns
  // earlier and leaves both maps as they were.
  session_cache.erase(std::string(provider_key));
  return {};
}

std::expected<void, Code> FakeOAuthConnectors::cache_credential_for_session(
    shell::Application&, std::string_view provider_key, const platform::SecretString& secret) const {
  std::lock_guard lock(mutex_);
  if (cache_failure) return std::unexpected(*cache_failure);
  session_cache[std::string(provider_key)] = secret.value();
  return {};
}

bool FakeOAuthConnectors::vault_untouched() const {
  std::lock_guard lock(mutex_);
  return write_attempts == 0 && keychain.empty() && session_cache.empty();
}

std::string FakeOAuthBroker::public_key() const {
  return business_oauth::encode_envelope_bytes(keys.public_key);
}

business_oauth::SealedCredentialEnvelope FakeOAuthBroker::seal(std::string_view context_id,
                                                               std::string_view device_public_key,
                                                               const std::string& plaintext,
                                                               std::string_view provider) const {
  // `device_public_key` has to be a text that decode_array accepts. Provider and context id are
  // not compared with `plaintext`, so a test can seal an envelope that disagrees with its content.
  const auto device = *business_oauth::decode_array(device_public_key);
  return *business_oauth::seal_envelope(provider, business_oauth::kCredentialHandoffPurpose, context_id,
                                        keys.private_key, keys.public_key, device,
                                        platform::byte_span(plaintext));
}

}  // namespace vir::test
