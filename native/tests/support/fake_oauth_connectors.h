#pragma once

// The OAuth commands' edges for tests and benchmarks: the rest of the connector module faked (the
// catalog's two broker providers, a keychain and a session cache in memory with failures on request,
// discovery that records what it was given) and the broker's side of a hand-off, sealed with the
// program's own code.

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/business_oauth_commands.h"
#include "connectors/business_oauth_connectors.h"
#include "connectors/sealed_credential_envelope.h"
#include "platform/crypto.h"
#include "platform/runtime.h"

namespace vir::test {

extern const std::vector<std::string> kHubSpotOAuthScopes;

class FakeOAuthConnectors : public business_oauth::BusinessOAuthConnectors {
 public:
  std::expected<business_oauth::OAuthProvider, Code> require_oauth_provider(
      std::string_view provider_key) const override;
  // "YYYY-MM-DDTHH:MM:SS", an optional fraction, "Z".
  std::expected<std::int64_t, Code> parse_expiry(std::string_view text) const override;
  std::expected<platform::SecretString, Code> write_stored_credential(
      const business_oauth::StoredCredentialFields& record) const override;
  std::optional<business_oauth::StoredCredentialFields> read_stored_credential(
      std::string_view text) const override;
  platform::Task<std::optional<nlohmann::json>> discover_fields(std::string provider_key,
                                                                std::string access_token) const override;
  // The session cache first, then the keychain.
  std::expected<std::optional<platform::SecretString>, Code> read_credential(
      shell::Application& app, std::string_view provider_key) const override;
  std::expected<void, Code> write_credential(shell::Application& app, std::string_view provider_key,
                                             const platform::SecretString& secret) const override;
  std::expected<void, Code> cache_credential_for_session(shell::Application& app,
                                                         std::string_view provider_key,
                                                         const platform::SecretString& secret) const override;

  bool vault_untouched() const;

  mutable std::map<std::string, std::string> keychain;
  mutable std::map<std::string, std::string> session_cache;
  mutable int write_attempts = 0;
  mutable std::vector<std::pair<std::string, std::string>> discoveries;
  std::optional<Code> read_failure;
  std::optional<Code> write_failure;
  std::optional<Code> cache_failure;
  std::optional<nlohmann::json> discovery_answer = nlohmann::json{{"operations", nlohmann::json::array()}};
  std::function<void()> during_discovery;

 private:
  mutable std::mutex mutex_;
};

// The broker's key pair and its hand-off sealing.
struct FakeOAuthBroker {
  platform::X25519KeyPair keys = *platform::x25519_generate();

  std::string public_key() const;
  business_oauth::SealedCredentialEnvelope seal(std::string_view context_id,
                                                std::string_view device_public_key,
                                                const std::string& plaintext,
                                                std::string_view provider = "hubspot") const;
};

// Runs a task to its end on `runtime` and answers its result; call from outside the runtime's workers.
template <typename T>
T finish_on(platform::Runtime& runtime, platform::Task<T> task) {
  std::optional<T> result;
  auto body = [](platform::Task<T> inner, std::optional<T>& out) -> platform::Task<void> {
    out.emplace(co_await std::move(inner));
  };
  runtime.spawn(body(std::move(task), result)).wait();
  return std::move(*result);
}

}  // namespace vir::test
