#pragma once

// Call delivery from the relay service to the main window. One relay task at a time holds a WebSocket
// to the relay, forwards every call-signal text to `main` as "rir://relay/message", reports its
// connection as "rir://relay/status" and sends the acknowledgements that the page queues. Connection
// failures are retried for ever with a capped exponential backoff; only a refused token ends the task
// ("reauthorization_required"), and the page then starts delivery again with a renewed token.
//
// Whether a call can reach the program now is decided here as well, once for the page and the tray:
// delivery counts as unavailable while it runs and has not been connected for longer than a grace
// (so that an ordinary reconnect shows nothing), and at once when a connection was given up because
// the relay stopped answering. "rir://relay/availability" tells `main` of each change,
// `get_call_delivery_availability` answers the current value, and the observer (the tray) hears it too.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ipc/code.h"
#include "platform/runtime.h"

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class IpcDispatcher;

inline constexpr Code kRelayCallerForbidden{"RELAY_CALLER_FORBIDDEN"};
inline constexpr Code kRelayAccessTokenInvalid{"RELAY_ACCESS_TOKEN_INVALID"};
inline constexpr Code kRelayTlsUnavailable{"RELAY_TLS_UNAVAILABLE"};
inline constexpr Code kRelayUrlInvalid{"RELAY_URL_INVALID"};
inline constexpr Code kRelayUrlForbidden{"RELAY_URL_FORBIDDEN"};
// Declared for the contract; a C++ mutex cannot be poisoned, so only an exception inside the
// guarded section could report it.
inline constexpr Code kRelayStateUnavailable{"RELAY_STATE_UNAVAILABLE"};
inline constexpr Code kRelayAckInvalid{"RELAY_ACK_INVALID"};
inline constexpr Code kRelayNotRunning{"RELAY_NOT_RUNNING"};

inline constexpr std::string_view kRelayStatusEvent = "rir://relay/status";
inline constexpr std::string_view kRelayMessageEvent = "rir://relay/message";
// Payload {"available":true|false}.
inline constexpr std::string_view kRelayAvailabilityEvent = "rir://relay/availability";

// Hears every change of the availability, on the main thread.
using DeliveryAvailabilityObserver = std::function<void(shell::Application&, bool available)>;

// The relay runtime record: the running relay task and the sending end of its acknowledgement queue,
// behind one mutex. Empty at start-up; making it touches nothing and cannot fail. The relay task never
// takes the mutex.
class CallDeliveryState {
 public:
  CallDeliveryState();
  ~CallDeliveryState();
  CallDeliveryState(const CallDeliveryState&) = delete;
  CallDeliveryState& operator=(const CallDeliveryState&) = delete;

  // Set once at start-up, before delivery starts.
  void observe_availability(DeliveryAvailabilityObserver observer);
  // False while delivery runs and calls cannot reach it (main thread).
  bool available();

#if VIR_TEST_FLAVOUR
  // Test seams, for relay tasks started afterwards: the backoff's wait (handed the drawn delay) and
  // its random byte. Empty functions restore the real ones.
  struct BackoffSeams {
    std::function<platform::Task<platform::Wake>(std::chrono::milliseconds)> wait;
    std::function<std::uint8_t()> random_byte;
  };
  void set_backoff_seams(BackoffSeams seams);
  // Test seam, for relay tasks started afterwards: how long their connections may stay quiet before
  // they are pinged (after half) and given up (after all). Zero restores the real limit.
  void set_idle_limit(std::chrono::milliseconds limit);
  // Test seam: how long delivery may be without a connection before it counts as unavailable, from
  // the next change on. Zero restores the real grace.
  void set_outage_grace(std::chrono::milliseconds grace);
  // The handle of the relay task now held (a default handle when none), so a test can wait for an
  // aborted task to be gone.
  platform::TaskHandle relay_task();
#endif

  struct Record;

 private:
  friend struct CallDeliveryAccess;
  std::mutex mutex_;
  std::unique_ptr<Record> record_;
};

namespace call_delivery {

// Which relays a build may send the access token to: the production flavour only the production API
// host; the test flavour also the staging relay and plain ws:// on a loopback host.
enum class Flavour { Production, Test };
inline constexpr Flavour kBuildFlavour = VIR_TEST_FLAVOUR ? Flavour::Test : Flavour::Production;

// The WebSocket URL for a relay base URL: "https" with the production API host (or, in the test
// flavour, the staging relay host) becomes "wss", "http" with localhost, 127.0.0.1 or [::1] becomes
// "ws" (any port, test flavour only); the path becomes "/v1/delivery/socket". "RELAY_URL_INVALID" for
// a URL that does not parse or carries a user, password, query, fragment or a path other than "/";
// "RELAY_URL_FORBIDDEN" for any other scheme and host.
std::expected<std::string, Code> delivery_endpoint(std::string_view relay_base_url,
                                                   Flavour flavour = kBuildFlavour);

// The wait after the `attempt`-th consecutive failure (1 and up; capped at 6): 250 ms × 2^attempt
// plus (random_byte mod 250) ms, so 500 to 749 ms first and 16,000 to 16,249 ms from the sixth on.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::uint8_t random_byte);

// The payload of a relay message event: the relay's text as one JSON string (bytes that are no UTF-8
// become U+FFFD).
std::string message_payload(std::string_view text);

// An acknowledgement as the page serialised it, checked and written again in canonical form:
// {"specVersion":"1.0","type":"delivery.ack","eventId":"<lower-case hyphenated UUID>"}, no other key,
// at most 4 KiB; "RELAY_ACK_INVALID" otherwise.
std::expected<std::string, Code> canonical_acknowledgement(std::string_view text);

// The four commands; all run on the main thread.
// Replaces any relay task by a new one with a new, empty acknowledgement queue; does not wait for the
// connection. A refusal leaves a running task and its queue untouched.
CommandResult<void> start_call_delivery(shell::Application& app, CallDeliveryState& state,
                                        platform::Runtime& runtime, std::string_view relay_base_url,
                                        std::string_view access_token);
// Aborts the relay task and drops its queue; emits no status and succeeds also when nothing runs. A
// stopped delivery claims nothing: an unavailability shown ends when no start follows within the
// grace (a renewal stops and starts again at once, and must not show "available" in between).
CommandResult<void> stop_call_delivery(CallDeliveryState& state);
// Checks the acknowledgement, writes it again in canonical form and queues it for the relay task.
// Success means queued, not sent.
CommandResult<void> ack_call_delivery(CallDeliveryState& state, std::string_view serialized_acknowledgement);

// {"available":bool}: false while delivery runs and calls cannot reach it.
CommandResult<JsonText> get_call_delivery_availability(CallDeliveryState& state);

// Adds the four commands to the dispatcher; relay tasks run on `runtime`.
void add_call_delivery_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime);

}  // namespace call_delivery

}  // namespace vir
