#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret.h"

namespace vir::platform {

// Why an opening handshake did not produce a connection.
struct WebSocketConnectError {
  enum class Kind {
    InvalidUrl,         // not an absolute ws/wss URL with a host, or it carries user info or a fragment
    InvalidToken,       // the bearer token holds a control character and cannot go into a header
    Forbidden,          // ws:// outside the test flavour, or to a host that is not loopback
    Resolve,            // the host name did not resolve
    Connect,            // no resolved address accepted a TCP connection
    Tls,                // TLS handshake failed, including an untrusted or wrong-host certificate
    HandshakeRejected,  // the server answered the upgrade with something other than 101 (see http_status)
    Timeout,            // the handshake deadline passed
    Closed,             // the peer ended the stream during the handshake
    Cancelled,          // the awaiting coroutine was cancelled
  };
  Kind kind;
  int http_status = 0;  // the answer's status for HandshakeRejected; 0 when no HTTP answer was read
};

// Why an open connection ended. Once a read or write reports this, the connection is finished and every
// later call reports the same value.
struct WebSocketClosed {
  enum class Reason {
    CloseFrame,       // the peer sent a close frame (close_code holds its code)
    MessageTooLarge,  // a message exceeded max_message_bytes
    Network,          // read or write error, or the stream ended without a close frame
    IdleLimit,        // nothing arrived within the idle limit, an unanswered ping included
    Cancelled,        // cancel() was called, or the awaiting coroutine was cancelled
  };
  Reason reason;
  int close_code = 0;  // the peer's close code for CloseFrame; 0 when its frame carried none
};

// A client WebSocket connection (RFC 6455) over TCP or TLS. All work runs on a strand of the executor
// given to connect(), so the awaiting coroutines may run on any thread of a pool. One read and one write
// may be pending at the same time; concurrent writes are serialised. Pings are answered during reads.
class WebSocketClient {
 public:
  // Connects to a ws:// or wss:// URL and completes the opening handshake, sending
  // "Authorization: Bearer <token>". handshake_timeout bounds resolving, TCP, TLS and the upgrade
  // together (and later the closing handshake). wss verifies the certificate against the system trust
  // roots and the URL's host. ws:// is accepted only in the test flavour and only to loopback hosts.
  // max_message_bytes (at least 1) caps every incoming message; idle_timeout, when set, pings a quiet
  // peer after half of it and ends the connection when nothing arrives for all of it.
  static boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WebSocketConnectError>>
  connect(boost::asio::any_io_executor executor, std::string url, SecretString bearer_token,
          std::chrono::milliseconds handshake_timeout, std::size_t max_message_bytes,
          std::optional<std::chrono::milliseconds> idle_timeout = std::nullopt);

  // Drops the connection without a closing handshake; pending operations end with Cancelled.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next text message, fragments joined. Binary messages are skipped; pongs are consumed.
  boost::asio::awaitable<std::expected<std::string, WebSocketClosed>> read_text();

  // Sends one text message; completes when it has been written.
  boost::asio::awaitable<std::expected<void, WebSocketClosed>> write_text(std::string text);

  // Ends the connection from any thread: pending and later reads and writes report Cancelled.
  // Cancelling a coroutine that awaits connect(), a read or a write (through its cancellation slot,
  // on its own executor as Asio asks) does the same, at any moment.
  void cancel();

  class Connection;  // opaque; defined in websocket.cpp

 private:
  explicit WebSocketClient(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

#if VIR_TEST_FLAVOUR
// Test seam: lets tests reach in-process servers with test certificates. Never in a production build.
struct WebSocketTestOverrides {
  std::string extra_ca_file;                // PEM file trusted in addition to the system roots
  std::vector<std::string> loopback_hosts;  // host names that resolve to 127.0.0.1
};
void set_websocket_test_overrides(WebSocketTestOverrides overrides);
WebSocketTestOverrides websocket_test_overrides();
#endif

}  // namespace vir::platform
