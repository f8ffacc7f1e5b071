#pragma once

// Dialling through the relay service. For now only the state that start-up registers.

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <map>
#include <mutex>

namespace vir {

// The register of dial request ids: each id with the instant it was first seen.
struct DialRequestState {
  std::mutex mutex;
  std::map<boost::uuids::uuid, std::chrono::steady_clock::time_point> seen;
};

}  // namespace vir
