#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace vir::test {

// A WebSocket server on 127.0.0.1 (port chosen by the system) with its own thread, for driving the
// client through exact faults. It serves one connection at a time; the commands act on the latest one.
class WebSocketTestServer {
 public:
  enum class Transport { Plain, Tls };
  enum class HandshakeAnswer {
    Accept,  // upgrade to WebSocket
    Reject,  // answer with reject_status and close
    Stall,   // read the request and never answer
  };
  struct Options {
    Transport transport = Transport::Plain;
    // The certificate the server presents over TLS; defaults to test_ca().localhost.
    std::optional<TestCertificate> certificate = {};
    HandshakeAnswer handshake = HandshakeAnswer::Accept;
    int reject_status = 401;
    // After the upgrade, never read again: pings go unanswered and the client's texts unread.
    bool silent_after_upgrade = false;
  };

  // One opening handshake as the server saw it. Header names are lower-cased.
  struct Handshake {
    std::string target;
    std::map<std::string, std::string> headers;
  };

  WebSocketTestServer();
  explicit WebSocketTestServer(Options options);
  ~WebSocketTestServer();
  WebSocketTestServer(const WebSocketTestServer&) = delete;
  WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/v1/delivery/socket" (wss for TLS), or with another host name.
  std::string url(const std::string& host = "127.0.0.1") const;

  // Waits until a handshake request has been read; the first one when several arrive.
  std::optional<Handshake> wait_for_handshake(std::chrono::milliseconds timeout);
  // Waits until one more connection than at the previous call has completed the upgrade.
  bool wait_for_open(std::chrono::milliseconds timeout);

  // Actions on the latest open connection, performed in order.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping(std::string payload);
  void close(int code);  // a close frame with this code
  void close_without_code();
  void drop();  // closes TCP without a close frame

  // Waits until a pong with this payload arrived.
  bool wait_for_pong(const std::string& payload, std::chrono::milliseconds timeout);
  // Waits until at least count text messages arrived from the client, and returns all received.
  std::vector<std::string> wait_for_texts(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until no upgraded connection is left open (ended by either side).
  bool wait_for_disconnect(std::chrono::milliseconds timeout);

  class State;

 private:
  std::unique_ptr<State> state_;
  int opens_waited_for_ = 0;
};

}  // namespace vir::test
