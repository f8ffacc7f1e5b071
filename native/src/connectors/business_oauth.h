#pragma once

// OAuth credentials of business connectors: the pending hand-off contexts that start-up registers, the
// credential record the vault keeps for an OAuth provider, the one function that turns any remote
// provider's vault text into the token to send, the expiry time reader, and the OAuth module's view of
// the built-in catalog.

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/code.h"
#include "platform/secret.h"

namespace vir {

// One OAuth attempt waiting for the broker's envelope.
struct PendingContext {
  std::string provider_key;
  std::chrono::steady_clock::time_point created;
  platform::SecretBytes secret_key;  // X25519
  std::uint64_t generation = 0;      // the state's generation it was taken under (take_pending)
};

inline constexpr Code kBusinessOAuthStateUnavailable{"BUSINESS_OAUTH_STATE_UNAVAILABLE"};
inline constexpr Code kBusinessOAuthCredentialInvalid{"BUSINESS_OAUTH_CREDENTIAL_INVALID"};
inline constexpr Code kBusinessOAuthReauthorizationRequired{"BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED"};
inline constexpr Code kBusinessOAuthClockInvalid{"BUSINESS_OAUTH_CLOCK_INVALID"};
inline constexpr Code kBusinessOAuthRefreshRequired{"BUSINESS_OAUTH_REFRESH_REQUIRED"};
inline constexpr Code kBusinessOAuthProviderUnavailable{"BUSINESS_OAUTH_PROVIDER_UNAVAILABLE"};

// The pending OAuth contexts by context id; empty at start-up.
struct BusinessOAuthState {
  std::mutex mutex;
  std::map<std::string, PendingContext, std::less<>> contexts;
  std::uint64_t generation = 0;  // moved by every clear(), so a context taken before it stays gone

  // Drops every pending context (their secrets are wiped as they go); an account change must not
  // let a late broker answer land in the next account.
  std::expected<void, Code> clear() {
    std::lock_guard lock(mutex);
    contexts.clear();
    ++generation;
    return {};
  }
};

namespace business_oauth {

// What the vault keeps for an OAuth provider, as compact JSON with the keys in this order.
struct StoredOAuthCredential {
  std::uint8_t version = 1;
  std::string kind = "oauth2";
  std::string provider_key;  // equal to the keychain account it is stored under
  platform::SecretString access_token;
  platform::SecretString refresh_token;
  std::uint64_t access_expires_at_epoch_seconds = 0;
  std::string provider_account_id;
  std::vector<std::string> granted_scopes;  // in the broker's order
  std::string broker_public_key;            // X25519, URL-safe Base64 without padding
};

// A JSON object with exactly the nine keys, each once and of its type, and nothing but white space
// after it; values are not checked. Anything else is no stored OAuth credential (a typed token or key,
// a dataset key, or a damaged record).
std::optional<StoredOAuthCredential> read_stored_oauth_credential(std::string_view text);
std::expected<platform::SecretString, Code> write_stored_oauth_credential(
    const StoredOAuthCredential& record);

// Which vault texts a provider may hold.
enum class StoredCredentialForm {
  TokenOrRecord,  // a private app token or API key is sent as it stands; a record gives its access token
  RecordOnly,     // an OAuth provider: only a stored OAuth credential gives a token
};

// The access token to send for a remote provider's vault text: the text itself when it is no stored
// OAuth credential (TokenOrRecord), else the record's access token once the record belongs to the
// provider, carries every required scope and stays valid for more than 30 seconds after `now`.
std::expected<std::string, Code> credential_access_token(std::string_view stored,
                                                         std::string_view provider_key,
                                                         const std::vector<std::string>& required_scopes,
                                                         StoredCredentialForm form,
                                                         std::chrono::system_clock::time_point now);

// Seconds since 1970-01-01T00:00:00Z of an RFC 3339 time such as "2024-05-01T10:00:00.000Z" or
// "2024-05-01T12:00:00+02:00"; the fraction, when given, is digits and is dropped. Fails with
// "BUSINESS_OAUTH_CREDENTIAL_INVALID", also for a time before 1970.
std::expected<std::int64_t, Code> parse_rfc3339_epoch_seconds(std::string_view text);

// The proleptic Gregorian day number of a date (0 for 1970-01-01); none for a day outside 1..31, a
// negative month or a result beyond 32 bits. The day is not checked against the month's length.
std::optional<std::int32_t> days_from_civil(std::int32_t year, std::int32_t month, std::int32_t day);

// The OAuth module's view of a catalog entry; every other key of the entry is skipped unread.
struct OAuthRuntimeProvider {
  std::string provider_key;
  std::string credential_strategy;
  std::vector<std::string> required_scopes;
};

std::expected<std::vector<OAuthRuntimeProvider>, Code> read_oauth_catalog(std::string_view text);

// The built-in catalog's OAuth provider with that key ("BUSINESS_OAUTH_PROVIDER_UNAVAILABLE" when the
// key names none, or a provider that is not connected through the broker).
std::expected<OAuthRuntimeProvider, Code> find_oauth_provider(std::string_view provider_key);

}  // namespace business_oauth
}  // namespace vir
