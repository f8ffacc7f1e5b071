/*
 * Carries out one catalog operation against a provider and returns its answer as bounded JSON
 * text. execute_operation prepares the URL, the limits and the body first, so input refused there
 * causes no traffic. It then hands over to the paginated reader or to execute_request, which
 * sends, waits and repeats according to the operation's retry policy. Outcomes are codes of this
 * module, apart from those passed on from the helpers it calls. The clock and the spacing object
 * are borrowed and must outlive the call.
 */
#include "connectors/operation_execution.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "connectors/business_oauth.h"
#include "connectors/paginated_read.h"
#include "connectors/url_origin.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace vir::business_connectors {
namespace {

// Both limits are inclusive: 16 pairs and a value of 2,048 bytes still pass.
constexpr std::size_t kMaximumQueryPairs = 16;
constexpr std::size_t kMaximumQueryValueBytes = 2048;
constexpr std::chrono::milliseconds kRetryStep{500};
constexpr std::chrono::milliseconds kMaximumRetryDelay{5000};
// Deeper answers are refused: writing a value again recurses once per level.
constexpr int kMaximumAnswerDepth = 512;

using platform::has_control_character;

using platform::is_ascii_alpha;
using platform::is_ascii_digit;

bool is_success(long status) { return status >= 200 && status <= 299; }

constexpr long kUnauthorizedStatus = 401;

// A POST that only reads: searching twice does no harm, so a rate limit may be waited out.
bool is_read_post(const RuntimeOperation& operation) {
  return operation.id.starts_with("lookup-") || operation.id.starts_with("search-");
}

// The number of attempts includes the first one, so 3 means at most two repeats. The defaults mean
// a single attempt.
struct RetryPolicy {
  int attempts = 1;
  bool after_send_failure = false;
  bool after_server_error = false;
  bool after_rate_limit = false;
};

// A GET may be repeated after each of the three kinds of failure. A reading POST is repeated only
// after a 429, and another POST is sent once, since after a lost answer nobody knows whether the
// write took effect.
RetryPolicy retry_policy(const RuntimeOperation& operation) {
  if (operation.method == "GET") return {3, true, true, true};
  if (operation.method == "POST" && is_read_post(operation)) return {3, false, false, true};
  return {};
}

// The attempt counts from zero, so the waits are 500 ms and then 1,000 ms; the cap would be
// reached at attempt 9.
std::chrono::milliseconds stepped_delay(int attempt) {
  return std::min(kRetryStep * (attempt + 1), kMaximumRetryDelay);
}

struct NestingDepth {
  bool too_deep = false;
};

}  // namespace

ConnectorClock ConnectorClock::system() {
  return ConnectorClock{
      [](std::chrono::milliseconds duration) { return platform::sleep_for(duration); },
      platform::system_wall_clock(),
  };
}

std::expected<OperationClient, Code> make_operation_client(const RuntimeOperation& operation,
                                                           const ConnectorClock& clock) {
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // A clock without a wait function is refused here because execute_request calls it without
  // checking. The last comparison keeps the narrowing to size_t below lossless.
  if (operation.timeout_milliseconds == 0 || operation.timeout_milliseconds > kLongest || !clock.wait ||
      operation.maximum_response_bytes > std::numeric_limits<std::size_t>::max())
    return std::unexpected(kBusinessConnectorClientFailed);
  // The client stores the clock's address, so the caller's clock must live as long as the client.
  return OperationClient{.deadline = std::chrono::milliseconds(operation.timeout_milliseconds),
                         .maximum_response_bytes = static_cast<std::size_t>(operation.maximum_response_bytes),
                         .clock = &clock};
}

// The first character must be an ASCII letter: "page.size" passes, while "_page" and "1page" do
// not.
bool safe_query_parameter_name(std::string_view name) {
  if (name.empty() || name.size() > 80 || !is_ascii_alpha(name.front())) return false;
  return std::ranges::all_of(name, [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

// Appends one pair in form encoding and puts '&' in front unless the query is still empty. The
// name "q" with the value "a b&c" becomes "q=a+b%26c".
void append_form_pair(std::string& query, std::string_view name, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [&](std::string_view text) {
    for (char c : text) {
      // Bytes from 0x80 up may be negative as char, and shifting them would give a negative index
      // into the hex table.
      const auto byte = static_cast<unsigned char>(c);
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        query.push_back(c);
      } else if (c == ' ') {
        query.push_back('+');
      } else {
        query.push_back('%');
        query.push_back(kHex[byte >> 4]);
        query.push_back(kHex[byte & 0x0F]);
      }
    }
  };
  if (!query.empty()) query.push_back('&');
  encode(name);
  query.push_back('=');
  encode(value);
}

std::expected<std::string, Code> operation_url_with_query(const RuntimeProvider& provider,
                                                          const RuntimeOperation& operation,
                                                          const std::optional<QueryPairs>& query) {
  if (!provider.api_origin) return std::unexpected(kBusinessConnectorCatalogInvalid);
  auto origin = boost::urls::parse_absolute_uri(*provider.api_origin);
  // The catalog's origin must be nothing more than scheme, host and optional port; a lone "/" as
  // its path is tolerated.
  if (!origin || origin->scheme() != "https" || !origin->has_authority() || origin->encoded_host().empty() ||
      origin->has_userinfo() || (!origin->encoded_path().empty() && origin->encoded_path() != "/") ||
      origin->has_query() || origin->has_fragment())
    return std::unexpected(kBusinessConnectorCatalogInvalid);
  auto reference = boost::urls::parse_uri_reference(operation.path);
  if (!reference) return std::unexpected(kBusinessConnectorCatalogInvalid);
  boost::urls::url resolved;
  if (auto done = boost::urls::resolve(*origin, *reference, resolved); !done)
    return std::unexpected(kBusinessConnectorCatalogInvalid);
  // The operation's path is a general URI reference, and one that begins with "//" or with a
  // scheme can replace the host. Comparing origins after resolving keeps the credential from going
  // to another host.
  if (!same_origin(resolved, *origin) || resolved.has_userinfo() || resolved.has_fragment())
    return std::unexpected(kBusinessConnectorCatalogInvalid);

  std::string url(resolved.buffer());
  // Without a query the URL is returned with whatever fixed pairs its path carries.
  if (!query) return url;
  if (query->size() > kMaximumQueryPairs || operation.allowed_query_parameters.size() > kMaximumQueryPairs)
    return std::unexpected(kBusinessConnectorQueryForbidden);
  std::string appended;
  // One pair that is not allowed refuses the whole request; nothing is silently left out. The name
  // must both be listed for the operation and have a plain form.
  for (const auto& [name, value] : *query) {
    if (std::ranges::find(operation.allowed_query_parameters, name) ==
            operation.allowed_query_parameters.end() ||
        !safe_query_parameter_name(name) || value.empty() || value.size() > kMaximumQueryValueBytes ||
        has_control_character(value))
      return std::unexpected(kBusinessConnectorQueryForbidden);
    append_form_pair(appended, name, value);
  }
  // The fixed pairs of the path stay as they are written; the added ones follow.
  std::string fixed = resolved.has_query() ? std::string(resolved.encoded_query()) : std::string();
  // Cuts the URL at its '?', since the fixed part was copied out above. A path ending in
  // "?limit=10" with the added pair page=2 ends in "?limit=10&page=2".
  if (auto mark = url.find('?'); mark != std::string::npos) url.resize(mark);
  if (!fixed.empty() && !appended.empty()) fixed.push_back('&');
  return url + "?" + fixed + appended;
}

std::expected<std::optional<std::string>, Code> operation_request_body(
    const RuntimeOperation& operation, const std::optional<nlohmann::json>& body) {
  if (operation.method == "POST") {
    std::string text;
    // dump() throws on a string that is not valid UTF-8, which is answered as an invalid request.
    // A POST without a body sends the JSON text "null".
    try {
      // nlohmann::json keeps object members in ascending key order.
      text = body ? body->dump() : std::string("null");
    } catch (const nlohmann::json::exception&) {
      return std::unexpected(kBusinessConnectorRequestInvalid);
    }
    // The limit applies to the serialized bytes, so it can be checked only after the dump.
    if (text.size() > operation.maximum_request_bytes)
      return std::unexpected(kBusinessConnectorRequestTooLarge);
    return std::optional<std::string>(std::move(text));
  }
  // The empty optional means that there is no body at all. A GET that was given one is refused, as
  // are other methods.
  if (operation.method == "GET" && !body) return std::optional<std::string>();
  return std::unexpected(kBusinessConnectorRequestInvalid);
}

std::expected<void, Code> apply_credential(platform::HttpRequest& request, const RuntimeProvider& provider,
                                           std::string_view token) {
  std::string name;
  std::string value;
  // A bearer provider that also names a header matches neither branch and is answered as
  // unsupported.
  if (provider.credential_kind == "bearer" && !provider.credential_header_name) {
    name = "Authorization";
    value = "Bearer " + std::string(token);
  } else if (provider.credential_kind == "api-key-header") {
    auto header = credential_header_name(provider);
    if (!header) return std::unexpected(header.error());
    name = std::move(*header);
    value = std::string(token);
  } else {
    return std::unexpected(kBusinessConnectorCredentialKindUnsupported);
  }
  // A CR or LF in a token would let it end the header and write others.
  if (has_control_character(token)) {
    // The code follows the provider's strategy, so a bad OAuth token is told apart from a bad
    // typed key. The header has not been added yet at this point.
    return std::unexpected(provider.credential_strategy == kOAuthAuthorizationCodeStrategy
                               ? kBusinessOAuthCredentialInvalid
                               : kBusinessConnectorCredentialInvalid);
  }
  request.headers.push_back({std::move(name), std::move(value)});
  return {};
}

// Reads a delay in seconds, with an optional fraction, and caps it at five seconds. None means
// that the header cannot be used, as with the date form, and the caller then falls back to its own
// step.
std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view header) {
  if (header.empty()) return std::nullopt;
  if (!std::ranges::all_of(header, [](char c) { return c == '\t' || platform::is_printable_ascii(c); }))
    return std::nullopt;
  // One leading plus is accepted, so "+3" gives 3,000 ms. Both "2." and ".5" are refused, because
  // digits are needed on each side of a dot.
  if (header.starts_with('+')) header.remove_prefix(1);
  std::string_view whole = header;
  std::string_view fraction;
  if (auto dot = header.find('.'); dot != std::string_view::npos) {
    whole = header.substr(0, dot);
    fraction = header.substr(dot + 1);
    if (fraction.empty()) return std::nullopt;
  }
  auto digits = [](std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || (!fraction.empty() && !digits(fraction))) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  // A number beyond 64 bits is still a number: its delay is the cap.
  if (error == std::errc::result_out_of_range || seconds >= 5) return kMaximumRetryDelay;
  if (error != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  std::uint64_t milliseconds = seconds * 1000;
  // The fraction in thousandths, rounded up: "2.128" is 2,128 ms, "0.0001" is 1 ms.
  std::uint64_t thousandths = 0;
  // Missing places count as zero: "2.5" gives the digits 5, 0, 0 and so 2,500 ms.
  for (std::size_t i = 0; i < 3; ++i)
    thousandths =
        thousandths * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
  if (fraction.size() > 3 && fraction.substr(3).find_first_not_of('0') != std::string_view::npos)
    ++thousandths;
  milliseconds += thousandths;
  return std::min(std::chrono::milliseconds(milliseconds), kMaximumRetryDelay);
}

std::expected<nlohmann::json, Code> read_bounded_json(std::string_view body) {
  // A page of a thousand contacts reads many times faster so; the fast reader hands anything it cannot
  // settle, and anything near the depth bound, to nlohmann's, which decides as before.
  if (auto fast = platform::read_json_fast(body, kMaximumAnswerDepth - 8)) return std::move(*fast);
  NestingDepth depth;
  nlohmann::json::parser_callback_t watch = [&depth](int level, nlohmann::json::parse_event_t,
                                                     nlohmann::json&) {
    // The callback only notes the excess and lets the parser go on; the finished value is refused
    // afterwards. Level 512 itself is allowed.
    if (level > kMaximumAnswerDepth) depth.too_deep = true;
    return true;
  };
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), watch, false);
  if (value.is_discarded() || depth.too_deep) return std::unexpected(kBusinessConnectorResponseInvalid);
  return value;
}

// Text that passes the quick check is handed on byte for byte. Other text is parsed and written
// again, which drops white space and sorts the keys, or is refused.
std::expected<JsonText, Code> bounded_json_text(std::string body) {
  if (platform::json_text_settled(body, kMaximumAnswerDepth - 8)) return JsonText{std::move(body)};
  auto value = read_bounded_json(body);
  if (!value) return std::unexpected(value.error());
  try {
    return JsonText{value->dump()};
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(kBusinessConnectorResponseInvalid);
  }
}

std::optional<std::vector<platform::JsonMemberText>> bounded_json_members(std::string_view body) {
  return platform::json_object_members(body, kMaximumAnswerDepth - 8);
}

// Runs one attempt per turn of the loop, with a freshly built request each time. The parameters
// are references, so the caller must keep them alive until the task has finished.
platform::Task<std::expected<std::string, Code>> execute_request(
    const OperationClient& client, const std::string& url, const RuntimeProvider& provider,
    const RuntimeOperation& operation, const std::string& token, const std::optional<std::string>& body) {
  const RetryPolicy policy = retry_policy(operation);
  for (int attempt = 0;; ++attempt) {
    const bool attempt_left = attempt + 1 < policy.attempts;

    platform::HttpRequest request;
    if (operation.method == "POST") {
      request.method = "POST";
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body.value_or(std::string());
    } else if (operation.method == "GET" && !body) {
      request.method = "GET";
    } else {
      co_return std::unexpected(kBusinessConnectorRequestInvalid);
    }
    request.url = url;
    request.harmless_to_repeat = operation.method == "POST" && is_read_post(operation);
    request.deadline = client.deadline;
    request.max_response_bytes = client.maximum_response_bytes;
    if (auto applied = apply_credential(request, provider, token); !applied)
      co_return std::unexpected(applied.error());

    // A turn is taken for each attempt, so repeats are spaced like first requests. With no spacing
    // object the default turn is used.
    RequestSpacing::Turn turn;
    if (client.spacing != nullptr) {
      auto taken = co_await client.spacing->take_turn(provider, operation, token, client.deadline);
      if (!taken) co_return std::unexpected(taken.error());
      turn = std::move(*taken);
    }

    // Only a successful answer's body is read; any other answer is dropped as soon as its head is in.
    std::optional<platform::HttpResponse> head;
    platform::HttpObserver observer;
    observer.on_head = [&head](const platform::HttpResponse& answer) {
      head = answer;
      return is_success(answer.status);
    };
    // The lambda may capture by reference because request and observer live in the coroutine's
    // frame, which is suspended until the blocking call is done.
    auto exchange =
        co_await platform::run_blocking_here([&] { return platform::http_perform(request, observer); });
    // Finished before the status is examined, so the turn is not kept through a retry wait.
    turn.finish();

    long status = 0;
    if (exchange) {
      status = exchange->status;
    } else if (const platform::HttpFailure& failure = exchange.error(); head || failure.status) {
      status = head ? head->status : *failure.status;
      if (is_success(status)) {
        co_return std::unexpected(failure.error == platform::HttpError::ResponseTooLarge
                                      ? kBusinessConnectorResponseTooLarge
                                      : kBusinessConnectorResponseFailed);
      }
    } else if (failure.error == platform::HttpError::InvalidRequest) {
      co_return std::unexpected(kBusinessConnectorRequestInvalid);
    } else if (failure.error == platform::HttpError::ResponseTooLarge) {
      co_return std::unexpected(kBusinessConnectorResponseTooLarge);
    } else {
      // No status arrived at all. A GET waits 500 ms, then 1,000 ms, and gives up when the third
      // attempt fails.
      if (!(policy.after_send_failure && attempt_left))
        co_return std::unexpected(kBusinessConnectorRequestFailed);
      // A wait that ends for another reason than elapsed time stops the operation instead of
      // sending again.
      if (co_await client.clock->wait(stepped_delay(attempt)) != platform::Wake::Elapsed)
        co_return std::unexpected(kBusinessConnectorRequestFailed);
      continue;
    }

    // Reported even when no attempt is left, so the spacing learns of the limit in either case.
    if (status == 429) turn.rate_limited();
    if (attempt_left) {
      std::optional<std::chrono::milliseconds> delay;
      if (status == 429 && policy.after_rate_limit) {
        // A refused answer normally has no completed exchange, so its headers come from the head
        // the observer kept.
        const auto* headers = exchange ? &exchange->headers : head ? &head->headers : nullptr;
        std::optional<std::string_view> named;
        if (headers != nullptr) {
          for (const auto& header : *headers) {
            // Header names are case-insensitive in HTTP, hence the lowered comparison. The first
            // match counts.
            if (platform::ascii_lowered(header.name) == "retry-after") {
              named = header.value;
              break;
            }
          }
        }
        delay = named ? retry_after_delay(*named) : std::nullopt;
        if (!delay) delay = stepped_delay(attempt);
      } else if (status >= 500 && status <= 599 && policy.after_server_error) {
        delay = stepped_delay(attempt);
      }
      if (delay) {
        if (co_await client.clock->wait(*delay) != platform::Wake::Elapsed)
          co_return std::unexpected(kBusinessConnectorRequestFailed);
        continue;
      }
    }

    // A 401 refuses the credential itself (a revoked key, a withdrawn grant): only a new connection helps,
    // which the web UI must be able to tell from any other refusal.
    if (status == kUnauthorizedStatus) co_return std::unexpected(kBusinessConnectorCredentialRejected);
    // The second test also guards the next line, which reads the body from the completed exchange.
    if (!is_success(status) || !exchange) co_return std::unexpected(kBusinessConnectorProviderRejected);
    co_return std::move(exchange->body);
  }
}

// The order matters: URL, limits and body are all checked before the first request. The spacing
// pointer may be null.
platform::Task<std::expected<JsonText, Code>> execute_operation(
    const RuntimeProvider& provider, const RuntimeOperation& operation, const std::string& token,
    const std::optional<QueryPairs>& query, const std::optional<nlohmann::json>& body,
    const ConnectorClock& clock, RequestSpacing* spacing) {
  auto url = operation_url_with_query(provider, operation, query);
  if (!url) co_return std::unexpected(url.error());
  auto client = make_operation_client(operation, clock);
  if (!client) co_return std::unexpected(client.error());
  client->spacing = spacing;
  auto request_body = operation_request_body(operation, body);
  if (!request_body) co_return std::unexpected(request_body.error());
  // The paginated reader gets the same client, so the deadline, size limit and spacing set above
  // hold there too.
  if (operation.pagination)
    co_return co_await execute_paginated_operation(*client, *url, provider, operation, token);
  auto answer = co_await execute_request(*client, *url, provider, operation, token, *request_body);
  if (!answer) co_return std::unexpected(answer.error());
  co_return bounded_json_text(std::move(*answer));
}

}  // namespace vir::business_connectors
