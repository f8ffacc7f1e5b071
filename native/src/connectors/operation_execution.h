#pragma once

// Running one catalog operation against a business system's HTTPS API: the request URL with its
// permitted query pairs, the body, the credential header, one client per operation with the operation's
// whole-request deadline, the attempts with their delays, and the bounded answer, checked and passed on
// as JSON text. Everything but the token, the query pairs and the body comes from the catalog.
//
// Attempts: a GET is tried three times (after a send failure, a 429 or a 5xx); a POST whose operation id
// begins "lookup-" or "search-" only reads, so a 429 on it is retried like a GET; every other POST is
// sent once. The delay before attempt n + 1 is (n + 1) x 500 ms, or what a 429's Retry-After names
// (whole or fractional seconds, rounded up to whole milliseconds), at most 5,000 ms. Waits are timer
// waits of the calling task. An operation the provider limits per account (HubSpot's searches) waits
// for its turn before every attempt (request_spacing.h).
//
// A final answer outside 200 to 299 is "BUSINESS_CONNECTOR_PROVIDER_REJECTED", except a 401, which is
// "BUSINESS_CONNECTOR_CREDENTIAL_REJECTED": the provider refuses the credential itself.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/provider_catalog.h"
#include "connectors/request_spacing.h"
#include "ipc/code.h"
#include "platform/json.h"
#include "platform/runtime.h"
#include "platform/wall_clock.h"

namespace vir::platform {
struct HttpRequest;
}

namespace vir::business_connectors {

inline constexpr Code kBusinessConnectorQueryForbidden{"BUSINESS_CONNECTOR_QUERY_FORBIDDEN"};
inline constexpr Code kBusinessConnectorClientFailed{"BUSINESS_CONNECTOR_CLIENT_FAILED"};
inline constexpr Code kBusinessConnectorRequestInvalid{"BUSINESS_CONNECTOR_REQUEST_INVALID"};
inline constexpr Code kBusinessConnectorRequestTooLarge{"BUSINESS_CONNECTOR_REQUEST_TOO_LARGE"};
inline constexpr Code kBusinessConnectorRequestFailed{"BUSINESS_CONNECTOR_REQUEST_FAILED"};
inline constexpr Code kBusinessConnectorProviderRejected{"BUSINESS_CONNECTOR_PROVIDER_REJECTED"};
// The provider answered 401: it refuses the credential the request carried.
inline constexpr Code kBusinessConnectorCredentialRejected{"BUSINESS_CONNECTOR_CREDENTIAL_REJECTED"};
inline constexpr Code kBusinessConnectorResponseTooLarge{"BUSINESS_CONNECTOR_RESPONSE_TOO_LARGE"};
inline constexpr Code kBusinessConnectorResponseFailed{"BUSINESS_CONNECTOR_RESPONSE_FAILED"};
inline constexpr Code kBusinessConnectorResponseInvalid{"BUSINESS_CONNECTOR_RESPONSE_INVALID"};
inline constexpr Code kBusinessConnectorCredentialInvalid{"BUSINESS_CONNECTOR_CREDENTIAL_INVALID"};

// Query pairs the web UI adds, ordered by name (byte order).
using QueryPairs = std::map<std::string, std::string>;

// The timers and the wall clock the connector commands use; tests replace them.
struct ConnectorClock {
  // Waits on the calling task's executor; Wake::Cancelled when the task is asked to stop.
  std::function<platform::Task<platform::Wake>(std::chrono::milliseconds)> wait;
  platform::WallClock now;

  // The run time's timers and the system clock.
  static ConnectorClock system();
};

// One operation's HTTP client: redirects are never followed and every request (each attempt, each
// page) gets the operation's whole-request deadline, from connecting until the body has been read.
struct OperationClient {
  std::chrono::milliseconds deadline{0};
  std::size_t maximum_response_bytes = 0;
  const ConnectorClock* clock = nullptr;
  // Where each attempt of a limited operation waits for its turn; none spaces nothing.
  RequestSpacing* spacing = nullptr;
};

// "BUSINESS_CONNECTOR_CLIENT_FAILED" when the operation's deadline or limit cannot be given to a client.
std::expected<OperationClient, Code> make_operation_client(const RuntimeOperation& operation,
                                                           const ConnectorClock& clock);

// 1 to 80 bytes, the first an ASCII letter, the rest ASCII letters, digits, '.', '_' or '-'.
bool safe_query_parameter_name(std::string_view name);

// Appends name=value to a query text in application/x-www-form-urlencoded form (a space becomes "+"),
// joined to what is there with "&".
void append_form_pair(std::string& query, std::string_view name, std::string_view value);

// The provider's API origin resolved with the operation's path (its fixed query kept byte for byte),
// followed by the permitted query pairs in name order.
std::expected<std::string, Code> operation_url_with_query(const RuntimeProvider& provider,
                                                          const RuntimeOperation& operation,
                                                          const std::optional<QueryPairs>& query);

// A POST's compact JSON body ("null" without a body); a GET has none.
std::expected<std::optional<std::string>, Code> operation_request_body(
    const RuntimeOperation& operation, const std::optional<nlohmann::json>& body);

// Adds the credential header. A token with a control character (CR and LF included) never reaches a
// header: "BUSINESS_OAUTH_CREDENTIAL_INVALID" for an OAuth provider, else
// "BUSINESS_CONNECTOR_CREDENTIAL_INVALID".
std::expected<void, Code> apply_credential(platform::HttpRequest& request, const RuntimeProvider& provider,
                                           std::string_view token);

// The delay a 429's Retry-After names, capped at 5,000 ms; none when the header holds no number.
std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view header);

// The body of a successful answer: exactly one JSON value, white space around it allowed.
std::expected<nlohmann::json, Code> read_bounded_json(std::string_view body);
// The same answer as text to pass on: the body itself where every reader reads it as read_bounded_json
// does, else written again from that value. A contact book is so passed on without being built.
std::expected<JsonText, Code> bounded_json_text(std::string body);
// The members of an answer that is an object, as written (platform::json_object_members); nullopt
// leaves the body to read_bounded_json, which decides.
std::optional<std::vector<platform::JsonMemberText>> bounded_json_members(std::string_view body);

// One request with all its attempts; the body of its successful answer, unread. `body` is sent with a
// POST; a GET has none.
platform::Task<std::expected<std::string, Code>> execute_request(
    const OperationClient& client, const std::string& url, const RuntimeProvider& provider,
    const RuntimeOperation& operation, const std::string& token, const std::optional<std::string>& body);

// One catalog operation: a single request, or the merged pages of a paginated read. With `spacing`
// each attempt of an operation the provider limits first waits for its turn there.
platform::Task<std::expected<JsonText, Code>> execute_operation(
    const RuntimeProvider& provider, const RuntimeOperation& operation, const std::string& token,
    const std::optional<QueryPairs>& query, const std::optional<nlohmann::json>& body,
    const ConnectorClock& clock, RequestSpacing* spacing = nullptr);

}  // namespace vir::business_connectors
