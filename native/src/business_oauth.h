#pragma once

// OAuth hand-off of business connectors. For now only the state that start-up registers.

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/secret.h"

namespace vir {

// One OAuth attempt waiting for the broker's envelope.
struct PendingContext {
  std::string provider_key;
  std::chrono::steady_clock::time_point created;
  platform::SecretBytes secret_key;  // X25519
};

// The pending OAuth contexts by context id; empty at start-up.
struct BusinessOAuthState {
  std::mutex mutex;
  std::map<boost::uuids::uuid, PendingContext> contexts;
};

}  // namespace vir
