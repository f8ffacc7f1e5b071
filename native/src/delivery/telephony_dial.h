#pragma once

// Click to dial: asks the relay service to start an outgoing call on the user's telephony provider.
// Every argument is checked, a request id is accepted once in 300 seconds, the number is posted with
// the user's access token, and the relay's answer is read strictly. The call then arrives as outbound
// call signals on the relay delivery connection like any other.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/code.h"
#include "platform/codec.h"

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class IpcDispatcher;

// Refused before anything was sent.
inline constexpr Code kTelephonyForbidden{"TELEPHONY_FORBIDDEN"};
// Refused by the relay, the local client or the register; no call was started.
inline constexpr Code kTelephonyUnavailable{"TELEPHONY_UNAVAILABLE"};
// The request may have been sent; its result is unknown.
inline constexpr Code kTelephonyOutcomeUnknown{"TELEPHONY_OUTCOME_UNKNOWN"};

// The register of dial request ids, shared by all dial commands: each id with the monotonic instant
// at which it was first accepted. It holds only ids of the last 300 seconds and never more than 100.
// Registered empty at start-up.
class DialRequestState {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRetention{300};
  static constexpr std::size_t kCapacity = 100;

  DialRequestState() = default;
  DialRequestState(const DialRequestState&) = delete;
  DialRequestState& operator=(const DialRequestState&) = delete;

  // Drops ids 300 whole seconds old or older, then refuses an id still held, or any id while 100 are
  // held ("TELEPHONY_FORBIDDEN"); otherwise keeps the id with `now`, whatever becomes of the call.
  CommandResult<void> admit(const platform::Uuid& request_id, Clock::time_point now);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<platform::Uuid, Clock::time_point> seen_;
};

// The relay's answer to a started call, and the command's reply: four strings, written in this order.
struct DialResponse {
  std::string spec_version;
  std::string provider_key;
  std::string call_id;
  std::string call_session_id;

  friend bool operator==(const DialResponse&, const DialResponse&) = default;
};
// The IPC answer {specVersion, providerKey, callId, callSessionId}.
void to_json(nlohmann::ordered_json& json, const DialResponse& response);

namespace telephony_dial {

enum class Bundle { Production, Other };

// The dial URL "<origin>/v1/providers/<providerKey>/calls/dial", or "TELEPHONY_FORBIDDEN" for a malformed
// provider key or a relay base URL other than one of the bundle's relay origins (the production bundle
// has one: the production API).
std::expected<std::string, Code> endpoint(std::string_view relay_base_url, std::string_view provider_key,
                                          Bundle bundle);

// Runs on a worker of the async run time and blocks for the exchange, at most 12 seconds.
CommandResult<DialResponse> dial_telephony_number(shell::Application& app, DialRequestState& requests,
                                                  std::string_view relay_base_url,
                                                  std::string_view access_token,
                                                  std::string_view provider_key,
                                                  std::string_view phone_number,
                                                  const platform::Uuid& request_id);

void add_telephony_dial_commands(IpcDispatcher& dispatcher);

#if VIR_TEST_FLAVOUR
// Test seam: after the endpoint rule has passed, send to this origin instead (an in-process server on
// a free port). None restores the real origin.
void set_relay_origin_override(std::optional<std::string> origin);
#endif

}  // namespace telephony_dial

}  // namespace vir
