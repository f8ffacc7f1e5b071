#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vir::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One HTTP(S) exchange. Only the schemes http and https are accepted; which origins a caller may reach is
// the caller's policy. Redirects are never followed, no proxy is used, no cookies are kept. Connections
// and TLS sessions are kept for later exchanges with the same origin, except that a method which must not
// run twice (POST, PATCH, ...) opens a connection of its own unless the request is harmless to repeat.
struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE", ...
  std::string url;
  std::vector<HttpHeader> headers;  // values with CR, LF or any other control character are refused
  std::string body;                 // sent as is; GET and HEAD must have none
  // The one total deadline: connecting, TLS, sending, the response head and the whole body.
  std::chrono::milliseconds deadline{0};
  std::size_t max_response_bytes = 0;  // a declared or received body above this fails the exchange
  // A POST or PATCH that changes nothing (a search) may go out on a kept connection: should the peer
  // have closed it unseen, curl sends the request once more.
  bool harmless_to_repeat = false;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in the order received
  std::string body;

  // The first header of that name, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpError {
  InvalidRequest,    // bad method, URL, scheme, header, body for the method, or no deadline
  Connect,           // the host could not be resolved or reached
  Tls,               // handshake failed, certificate untrusted or for another host
  Timeout,           // the deadline passed
  ResponseTooLarge,  // the body (declared or received) or the head exceeds its bound
  Protocol,          // the connection failed or the peer broke HTTP after connecting
};

struct HttpFailure {
  HttpError error;
  // The status of the final response when its head had arrived before the failure (for example a body
  // that is too large or breaks off), so a caller can tell "no answer" from "an answer it could not read".
  std::optional<long> status;
};

// Blocking; run it on a worker thread. Safe to call from several threads at once.
std::expected<HttpResponse, HttpFailure> http_perform(const HttpRequest& request);

// Watches one exchange as it arrives, for progress reports and cancelling; called on the performing
// thread. Any callback may be empty.
struct HttpObserver {
  // The final response head (status and headers, no body yet). False aborts the exchange.
  std::function<bool(const HttpResponse& head)> on_head;
  // Each piece of the body right after it was added to the response. False aborts the exchange.
  std::function<bool(std::string_view chunk)> on_body;
  // Asked about once a second and whenever data moves, also while the peer is silent. False aborts.
  std::function<bool()> keep_going;
};

// As above, reporting to `observer`. An exchange the observer aborted fails with HttpError::Protocol.
std::expected<HttpResponse, HttpFailure> http_perform(const HttpRequest& request,
                                                      const HttpObserver& observer);

#if VIR_TEST_FLAVOUR
// Test seam: send real host names to loopback doubles while the URL, the Host header and the TLS server
// name stay as they are. Applies to every later http_perform; empty lists and no file restore the normal
// behaviour.
struct HttpTestOverrides {
  std::vector<std::string> resolve;          // "host:port:127.0.0.1": the host's address
  std::vector<std::string> connect_to;       // "host:443:127.0.0.1:3111": connect there instead
  std::optional<std::string> extra_ca_file;  // trusted in addition to the system roots
};
void set_http_test_overrides(HttpTestOverrides overrides);
void set_http_test_overrides(std::vector<std::string> resolve, std::optional<std::string> extra_ca_file);
#endif

}  // namespace vir::platform
