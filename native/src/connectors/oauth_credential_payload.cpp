/*
 * Reads and checks the credential that arrives from the broker, and writes the request that
 * carries the refresh token back to it. Reading settles only form and types; validate_credential
 * must follow before the payload is relied on, because it compares the content with the expected
 * provider and scopes. Failures share one code, so a caller cannot tell which check refused.
 */
#include "connectors/oauth_credential_payload.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/unicode.h"

namespace vir::business_oauth {
namespace {

using platform::kUnbounded;

std::unexpected<Code> credential_invalid() { return std::unexpected(kBusinessOAuthCredentialInvalid); }

// Both ends count: 1 and 524,288 bytes pass, 0 and 524,289 do not.
bool within_token_bounds(const platform::SecretString& token) {
  return !token.empty() && token.size() <= kMaximumTokenBytes;
}

}  // namespace

std::expected<OAuthCredentialPayload, Code> read_oauth_credential_payload(
    std::span<const std::uint8_t> plaintext) {
  // The view shares the caller's bytes, so the plaintext is not copied here and wiping it stays
  // with the caller.
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  auto parsed = platform::parse_json(text, kUnbounded);
  if (!parsed) return credential_invalid();
  // The document holds its own copies of both tokens.
  platform::JsonWipeOnExit wipe{*parsed};
  if (!parsed->is_object()) return credential_invalid();
  OAuthCredentialPayload payload;
  // The reader's getters return plain values, and a missing or mistyped member is reported by
  // finish(). The payload must therefore not leave this function before that check.
  platform::JsonRecordReader reader(*parsed);
  // The limit of 255 is what makes the narrowing to eight bits lossless.
  payload.version = static_cast<std::uint8_t>(reader.required_uint("version", 255));
  payload.kind = reader.required_string("kind", kUnbounded);
  payload.provider_key = reader.required_string("providerKey", kUnbounded);
  payload.access_token = platform::SecretString(reader.required_string("accessToken", kUnbounded));
  payload.refresh_token = platform::SecretString(reader.required_string("refreshToken", kUnbounded));
  payload.access_expires_at = reader.required_string("accessExpiresAt", kUnbounded);
  payload.provider_account_id = reader.required_string("providerAccountId", kUnbounded);
  payload.granted_scopes = reader.required_string_array("grantedScopes", kUnbounded, kUnbounded);
  if (auto done = reader.finish(); !done) return credential_invalid();
  return payload;
}

std::expected<void, Code> validate_credential(const OAuthCredentialPayload& payload,
                                              std::string_view provider_key,
                                              const std::vector<std::string>& required_scopes) {
  if (payload.version != 1 || payload.kind != kOAuthCredentialKind || payload.provider_key != provider_key ||
      !within_token_bounds(payload.access_token) || !within_token_bounds(payload.refresh_token) ||
      platform::has_control_character(payload.access_token.value()) || payload.provider_account_id.empty()) {
    return credential_invalid();
  }
  // Extra granted scopes do no harm: with "a" and "b" required, granted "b", "c", "a" passes and
  // granted "b" alone fails. With nothing required, the loop accepts whatever was granted.
  for (const std::string& scope : required_scopes) {
    if (std::ranges::find(payload.granted_scopes, scope) == payload.granted_scopes.end())
      return credential_invalid();
  }
  return {};
}

std::expected<platform::SecretString, Code> write_refresh_credential_payload(
    const std::vector<std::string>& granted_scopes, std::string_view provider_account_id,
    std::string_view provider_key, const platform::SecretString& refresh_token) {
  // An ordered document keeps the order of insertion, so the order of the assignments below is the
  // order of the keys in the output.
  nlohmann::ordered_json json;
  json["grantedScopes"] = granted_scopes;
  json["providerAccountId"] = std::string(provider_account_id);
  json["providerKey"] = std::string(provider_key);
  json["refreshToken"] = refresh_token.value();
  json["version"] = 1;
  // The result is looked at only after the token's copy is wiped, so a failed write goes through
  // the wipe as well.
  auto written = platform::write_json_wiping(json);
  // The document holds a copy of the token of its own.
  auto& copy = json["refreshToken"].get_ref<std::string&>();
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!copy.empty()) OPENSSL_cleanse(copy.data(), copy.size());
  if (!written) return credential_invalid();
  return std::move(*written);
}

}  // namespace vir::business_oauth
