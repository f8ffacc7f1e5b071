#pragma once

// OAuth hand-off of business connectors. For now the state that start-up registers and its clearing
// by the account purge.

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <string>

#include "ipc/code.h"
#include "platform/secret.h"

namespace vir {

// One OAuth attempt waiting for the broker's envelope.
struct PendingContext {
  std::string provider_key;
  std::chrono::steady_clock::time_point created;
  platform::SecretBytes secret_key;  // X25519
};

inline constexpr Code kBusinessOAuthStateUnavailable{"BUSINESS_OAUTH_STATE_UNAVAILABLE"};

// The pending OAuth contexts by context id; empty at start-up.
struct BusinessOAuthState {
  std::mutex mutex;
  std::map<std::string, PendingContext, std::less<>> contexts;

  // Drops every pending context (their secrets are wiped as they go); an account change must not
  // let a late broker answer land in the next account.
  std::expected<void, Code> clear() {
    std::lock_guard lock(mutex);
    contexts.clear();
    return {};
  }
};

}  // namespace vir
