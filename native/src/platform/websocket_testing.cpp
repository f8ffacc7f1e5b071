/*
 * Holds one process-wide set of WebSocket test overrides behind a mutex, so one thread can replace
 * it while another reads.
 */
#include <mutex>
#include <utility>

#include "platform/websocket.h"

namespace vir::platform {

namespace {

std::mutex& websocket_overrides_mutex() {
  static std::mutex mutex;
  return mutex;
}

WebSocketTestOverrides& stored_overrides() {
  static WebSocketTestOverrides overrides;
  return overrides;
}

}  // namespace

void set_websocket_test_overrides(WebSocketTestOverrides overrides) {
  std::scoped_lock lock(websocket_overrides_mutex());
  stored_overrides() = std::move(overrides);
}

// The copy is made before the lock is released, so callers hold no reference into the shared
// value.
WebSocketTestOverrides websocket_test_overrides() {
  std::scoped_lock lock(websocket_overrides_mutex());
  return stored_overrides();
}

}  // namespace vir::platform
