#pragma once

// The plaintexts inside business OAuth envelopes: the credential the broker hands to the device
// (`OAuthCredentialPayload`, read strictly and checked against the provider) and the refresh request
// the device seals to the broker.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/code.h"
#include "platform/secret.h"

namespace vir::business_oauth {

inline constexpr Code kBusinessOAuthCredentialInvalid{"BUSINESS_OAUTH_CREDENTIAL_INVALID"};

inline constexpr std::string_view kOAuthCredentialKind = "oauth2";
inline constexpr std::size_t kMaximumTokenBytes = 524'288;

struct OAuthCredentialPayload {
  std::uint8_t version = 0;
  std::string kind;
  std::string provider_key;
  platform::SecretString access_token;
  platform::SecretString refresh_token;
  std::string access_expires_at;  // RFC 3339, read where it is stored
  std::string provider_account_id;
  std::vector<std::string> granted_scopes;
};

// A UTF-8 JSON object with exactly the eight keys in any order, each once and of its type, `version` an
// integer 0 to 255, and nothing but white space after it; else "BUSINESS_OAUTH_CREDENTIAL_INVALID".
std::expected<OAuthCredentialPayload, Code> read_oauth_credential_payload(
    std::span<const std::uint8_t> plaintext);

// Version 1, kind "oauth2", the provider's key, both tokens 1 to 524,288 bytes, an account id, and every
// required scope among the granted ones (byte for byte). The access token goes into a request header
// later, so a control character in it (C0, DEL or C1) is refused here. The expiry, the account id's
// length and the scopes' number and form are not checked.
std::expected<void, Code> validate_credential(const OAuthCredentialPayload& payload,
                                              std::string_view provider_key,
                                              const std::vector<std::string>& required_scopes);

// The refresh request's plaintext: compact JSON with the keys in byte order (grantedScopes,
// providerAccountId, providerKey, refreshToken, version 1). Text that is not UTF-8 answers
// "BUSINESS_OAUTH_CREDENTIAL_INVALID".
std::expected<platform::SecretString, Code> write_refresh_credential_payload(
    const std::vector<std::string>& granted_scopes, std::string_view provider_account_id,
    std::string_view provider_key, const platform::SecretString& refresh_token);

}  // namespace vir::business_oauth
