/*
 * Turns a dial command into one HTTP POST and sorts whatever comes back into a started call, a
 * certain refusal or an unknown outcome. The number, token, provider key and relay address are
 * checked first, and only then is the request id entered in the shared register, so a malformed
 * command uses up no id. The exchange itself runs without the register's lock. After it, a failure
 * counts as a refusal only where the status or the client's own error proves it, because a caller
 * told "refused" may dial again and ring the same person twice.
 */
#include "delivery/telephony_dial.h"

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "context/application_config.h"
#include "identity/access_token.h"
#include "ipc/ipc_dispatcher.h"
#include "platform/http.h"
#include "platform/json.h"
#include "shell/application.h"

namespace vir {

namespace {

using namespace std::chrono_literals;

constexpr auto kDialDeadline = std::chrono::milliseconds(12s);
constexpr std::size_t kMaxAnswerBytes = 8'192;
constexpr std::size_t kMaxProviderKeyBytes = 80;
constexpr std::size_t kMaxCallIdBytes = 2'048;
constexpr std::size_t kMaxSpecVersionBytes = 16;
// Only these statuses are taken as proof that no call was started. Another one, such as 500, may
// follow a call already placed and is reported as an unknown outcome.
constexpr std::array<long, 6> kRefusedStatuses{400, 401, 403, 404, 409, 429};
constexpr long kCreatedStatus = 201;

// The size includes the plus sign, so 2 to 15 digits pass and the first must not be 0:
// "+4930123456" is accepted, "004930123456" and "+030123456" are not.
bool is_dialable_number(std::string_view number) {
  if (number.size() < 3 || number.size() > 16) return false;
  if (number[0] != '+' || number[1] < '1' || number[1] > '9') return false;
  return std::ranges::all_of(number.substr(2), [](char c) { return c >= '0' && c <= '9'; });
}

// The key is put into the URL path without escaping, so the permitted characters must leave out
// "/", "?", "%" and ".".
bool is_provider_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxProviderKeyBytes) return false;
  return std::ranges::all_of(
      key, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_refused_status(long status) {
  return std::ranges::find(kRefusedStatuses, status) != kRefusedStatuses.end();
}

// Called after a 201, when a call probably exists already; an unreadable or mismatched answer
// therefore gives the unknown outcome and not a refusal. The fields count only once finish() has
// succeeded, and the provider key must be the one that was asked for.
std::expected<DialResponse, Code> read_dial_response(std::string_view body, std::string_view provider_key) {
  auto value = platform::parse_json(body, kMaxAnswerBytes);
  if (!value) return std::unexpected(kTelephonyOutcomeUnknown);
  platform::JsonRecordReader reader(*value);
  DialResponse response;
  response.spec_version = reader.required_string("specVersion", kMaxSpecVersionBytes);
  response.provider_key = reader.required_string("providerKey", kMaxProviderKeyBytes);
  response.call_id = reader.required_string("callId", kMaxCallIdBytes);
  response.call_session_id = reader.required_string("callSessionId", kMaxCallIdBytes);
  if (!reader.finish()) return std::unexpected(kTelephonyOutcomeUnknown);
  if (response.spec_version != "1.0" || response.provider_key != provider_key || response.call_id.empty() ||
      response.call_session_id.empty())
    return std::unexpected(kTelephonyOutcomeUnknown);
  return response;
}

#if VIR_TEST_FLAVOUR
std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& origin_override() {
  static std::optional<std::string> origin;
  return origin;
}
#endif

// The bundle's dial rule. The production flavour never dials a loopback or staging relay, whatever
// bundle identifier it was given.
telephony_dial::Bundle bundle_of(const shell::Application& app) {
  if (!VIR_TEST_FLAVOUR || app.config().bundle_identifier == kProductionBundleIdentifier)
    return telephony_dial::Bundle::Production;
  return telephony_dial::Bundle::Other;
}

}  // namespace

CommandResult<void> DialRequestState::admit(const platform::Uuid& request_id, Clock::time_point now) {
  try {
    std::lock_guard lock(mutex_);
    // Expiry runs before the capacity check, so old ids make room for new ones. The cast cuts off
    // fractions: an id aged 299.9 seconds counts as 299 and stays, at 300.0 it goes.
    std::erase_if(seen_, [&](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kRetention;
    });
    // A refused duplicate does not renew the stored time: an id accepted at second 0 and repeated
    // at second 200 is free again at second 300. Check and insertion share one lock, so of two
    // simultaneous commands with the same id only one passes.
    if (seen_.contains(request_id) || seen_.size() >= kCapacity) return std::unexpected(kTelephonyForbidden);
    seen_.emplace(request_id, now);
  } catch (const std::exception&) {
    // Running out of memory while storing the id ends here, and nothing is sent.
    return std::unexpected(kTelephonyUnavailable);
  }
  return {};
}

// Expired ids are still counted until the next admit() removes them.
std::size_t DialRequestState::size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

void to_json(nlohmann::ordered_json& json, const DialResponse& response) {
  json = nlohmann::ordered_json{{"specVersion", response.spec_version},
                                {"providerKey", response.provider_key},
                                {"callId", response.call_id},
                                {"callSessionId", response.call_session_id}};
}

namespace telephony_dial {

std::expected<std::string, Code> endpoint(std::string_view relay_base_url, std::string_view provider_key,
                                          Bundle bundle) {
  if (!is_provider_key(provider_key)) return std::unexpected(kTelephonyForbidden);
  std::vector<std::string_view> origins;
  if (bundle == Bundle::Production) {
    origins = {kProductionApiOrigin};
  } else {
    if (VIR_TEST_FLAVOUR) origins = {"http://127.0.0.1:3102", "http://localhost:3102"};
    origins.push_back(kRelayStagingOrigin);
  }
  for (std::string_view origin : origins) {
    if (relay_base_url == origin || (relay_base_url.size() == origin.size() + 1 &&
                                     relay_base_url.starts_with(origin) && relay_base_url.back() == '/'))
      return std::string(origin) + "/v1/providers/" + std::string(provider_key) + "/calls/dial";
  }
  return std::unexpected(kTelephonyForbidden);
}

CommandResult<DialResponse> dial_telephony_number(shell::Application& app, DialRequestState& requests,
                                                  std::string_view relay_base_url,
                                                  std::string_view access_token,
                                                  std::string_view provider_key,
                                                  std::string_view phone_number,
                                                  const platform::Uuid& request_id) {
  if (!is_dialable_number(phone_number)) return std::unexpected(kTelephonyForbidden);
  if (!is_acceptable_access_token(access_token)) return std::unexpected(kTelephonyForbidden);
  auto url = endpoint(relay_base_url, provider_key, bundle_of(app));
  if (!url) return std::unexpected(url.error());
  // From here on the id is spent, even if the request is never sent. Another try within the
  // retention time needs a new id, or it is refused as a duplicate.
  if (auto admitted = requests.admit(request_id, DialRequestState::Clock::now()); !admitted)
    return std::unexpected(admitted.error());

#if VIR_TEST_FLAVOUR
  {
    std::lock_guard lock(override_mutex());
    if (const auto& origin = origin_override()) {
      // Keeps everything from "/v1/" on and replaces only the origin before it.
      std::string_view path = std::string_view(*url).substr(std::string_view(*url).find("/v1/"));
      *url = *origin + std::string(path);
    }
  }
#endif

  nlohmann::ordered_json body;
  body["destination"] = std::string(phone_number);
  auto body_text = platform::write_json(body);
  if (!body_text) return std::unexpected(kTelephonyUnavailable);

  platform::HttpRequest request{
      .method = "POST",
      .url = std::move(*url),
      .headers = {{"Authorization", "Bearer " + std::string(access_token)},
                  {"Content-Type", "application/json"}},
      .body = std::move(*body_text),
      .deadline = kDialDeadline,
      .max_response_bytes = kMaxAnswerBytes,
  };
  auto answer = platform::http_perform(request);
  if (!answer) {
    const platform::HttpFailure& failure = answer.error();
    // The client refused the request before sending it (a control character in the token).
    if (failure.error == platform::HttpError::InvalidRequest) return std::unexpected(kTelephonyUnavailable);
    // The status decides before the body: a refusal stays a refusal even when its body broke off.
    if (failure.status && is_refused_status(*failure.status)) return std::unexpected(kTelephonyUnavailable);
    // A passed deadline or a 201 whose body broke off lands here: the relay may have acted on the
    // request.
    return std::unexpected(kTelephonyOutcomeUnknown);
  }
  if (is_refused_status(answer->status)) return std::unexpected(kTelephonyUnavailable);
  if (answer->status != kCreatedStatus) return std::unexpected(kTelephonyOutcomeUnknown);
  return read_dial_response(answer->body, provider_key);
}

void add_telephony_dial_commands(IpcDispatcher& dispatcher) {
  // The handler owns its strings, and the views passed on stay valid because the dial call blocks
  // until the exchange is over. The descriptors at the end must keep the order of the handler's
  // parameters; four of them are plain strings, so swapped ones would still compile.
  dispatcher.add(
      "dial_telephony_number", CommandMode::Async, main_window_only(kTelephonyForbidden),
      [](shell::Application& app, DialRequestState& requests, std::string relay_base_url,
         std::string access_token, std::string provider_key, std::string phone_number,
         platform::Uuid request_id) {
        return dial_telephony_number(app, requests, relay_base_url, access_token, provider_key, phone_number,
                                     request_id);
      },
      app_parameter, state_parameter<DialRequestState>("requests"), argument<std::string>("relayBaseUrl"),
      argument<std::string>("accessToken"), argument<std::string>("providerKey"),
      argument<std::string>("phoneNumber"), argument<platform::Uuid>("requestId"));
}

#if VIR_TEST_FLAVOUR
void set_relay_origin_override(std::optional<std::string> origin) {
  std::lock_guard lock(override_mutex());
  origin_override() = std::move(origin);
}
#endif

}  // namespace telephony_dial

}  // namespace vir
