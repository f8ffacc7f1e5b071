#pragma once

// The pending contexts of business OAuth attempts and renewals, kept in BusinessOAuthState: each holds
// the device's X25519 secret of one attempt for at most 600 seconds and is used at most once. The
// state's lock is held only for the map work of one call; no cryptography runs under it. Nothing of a
// context is ever written to disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/business_oauth.h"
#include "ipc/code.h"
#include "platform/crypto.h"
#include "platform/secret.h"

namespace vir::business_oauth {

inline constexpr Code kBusinessOAuthContextConflict{"BUSINESS_OAUTH_CONTEXT_CONFLICT"};
inline constexpr Code kBusinessOAuthContextMissing{"BUSINESS_OAUTH_CONTEXT_MISSING"};
inline constexpr Code kBusinessOAuthContextInvalid{"BUSINESS_OAUTH_CONTEXT_INVALID"};

// A context is valid while fewer than this many whole seconds have passed since it was stored.
inline constexpr std::chrono::seconds kPendingContextLifetime{600};

using MonotonicClock = std::chrono::steady_clock;

// A fresh attempt: a random version-4 UUID in hyphenated lower case and a key pair. Nothing is stored.
struct NewContext {
  std::string context_id;
  platform::SecretBytes secret;  // X25519, clamped when used
  platform::X25519PublicKey public_key{};
};

// Fails with "BUSINESS_OAUTH_STATE_UNAVAILABLE" only when the random source fails.
std::expected<NewContext, Code> create_context();

// Sweeps every context of any provider that is no longer valid, then adds this one; an id that is still
// pending answers "BUSINESS_OAUTH_CONTEXT_CONFLICT" (the sweep stands). With `made_under`, a context
// made from what was read before an account change cleared the state is refused with
// "BUSINESS_CONNECTOR_ACCOUNT_CHANGED" and not stored.
std::expected<void, Code> store_pending(BusinessOAuthState& state, std::string_view context_id,
                                        std::string_view provider_key, platform::SecretBytes secret,
                                        MonotonicClock::time_point now = MonotonicClock::now(),
                                        std::optional<std::uint64_t> made_under = std::nullopt);

// The state's generation now, for store_pending's `made_under`.
std::uint64_t pending_generation(BusinessOAuthState& state);

// Removes the context stored under exactly this text ("BUSINESS_OAUTH_CONTEXT_MISSING" when none).
// A context that is no longer valid, or was made for another provider, stays removed and answers
// "BUSINESS_OAUTH_CONTEXT_INVALID"; its secret is wiped. Other contexts are not swept.
std::expected<PendingContext, Code> take_pending(BusinessOAuthState& state, std::string_view context_id,
                                                 std::string_view provider_key,
                                                 MonotonicClock::time_point now = MonotonicClock::now());

// Puts a taken context back with its creation instant unchanged (its lifetime does not restart), for a
// completion refused on the credential it carried before anything was sent or stored. Should the id
// be pending again meanwhile, or the state have been cleared since the take (an account change), the
// returned context is dropped.
void return_pending(BusinessOAuthState& state, std::string_view context_id, PendingContext context);

}  // namespace vir::business_oauth
