#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace vir::test {

struct HttpTestHeader {
  std::string name;
  std::string value;
};

struct HttpTestRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<HttpTestHeader> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match
};

enum class BodyFraming {
  ContentLength,  // a Content-Length of the whole body is sent unless the handler gives one
  UntilClose,     // no Content-Length: the body ends when the connection closes
};

// Ways to misbehave, per answer.
struct HttpTestFaults {
  std::chrono::milliseconds delay_before_head{0};
  std::size_t trickle_bytes = 0;                      // > 0: send the body this many bytes at a time...
  std::chrono::milliseconds trickle_interval{0};      // ...waiting this long before each piece
  std::optional<std::size_t> close_after_body_bytes;  // drop the connection after this much of the body
};

struct HttpTestResponse {
  int status = 200;
  std::vector<HttpTestHeader> headers;
  std::string body;
  BodyFraming framing = BodyFraming::ContentLength;
  HttpTestFaults faults;
};

using HttpTestHandler = std::function<HttpTestResponse(const HttpTestRequest&)>;

enum class HttpTestScheme { Http, Https };

class HttpTestConnection;

// An HTTP/1.1 server on 127.0.0.1 and a free port, serving one connection at a time on its own thread and
// closing each connection after one answer unless told to keep them. With Https it presents
// `certificate` (signed by test_ca()).
class HttpTestServer {
 public:
  explicit HttpTestServer(HttpTestHandler handler, HttpTestScheme scheme = HttpTestScheme::Http,
                          TestCertificate certificate = test_ca().localhost);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // Requests read in full and handed to the handler so far.
  std::size_t request_count() const { return request_count_.load(); }
  std::vector<HttpTestRequest> requests() const;
  // Connections accepted so far.
  std::size_t connection_count() const { return connection_count_.load(); }
  // From now on a connection stays open for further requests until the client closes it.
  void keep_connections() { keep_alive_ = true; }

 private:
  struct Tls;
  void run();
  void serve(int connection);
  // Reads one request and answers it; false when the connection is to be closed.
  bool answer(HttpTestConnection& connection, int fd);
  // Waits for the next request on a kept connection; false when another client or the stop comes first.
  bool next_request_waiting(int fd);
  // Waits `duration` on connection `fd`; false when the server is stopping or the client hung up.
  bool pause(int fd, std::chrono::milliseconds duration);

  HttpTestHandler handler_;
  HttpTestScheme scheme_;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> request_count_{0};
  std::atomic<std::size_t> connection_count_{0};
  std::atomic<bool> keep_alive_{false};
  mutable std::mutex mutex_;
  bool stopping_ = false;
  int active_connection_ = -1;
  std::vector<HttpTestRequest> requests_;
  std::thread thread_;
};

}  // namespace vir::test
