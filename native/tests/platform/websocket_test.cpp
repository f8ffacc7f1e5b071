#include "platform/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"
#include "support/test_ca.h"
#include "support/websocket_test_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vir::platform::secret_string_from;
using vir::platform::WebSocketClient;
using vir::platform::WebSocketClosed;
using vir::platform::WebSocketConnectError;
using vir::test::eventually;
using vir::test::WebSocketTestServer;
using Kind = WebSocketConnectError::Kind;
using Reason = WebSocketClosed::Reason;
using Transport = WebSocketTestServer::Transport;

// Generous: a loaded CI machine may be slow, and no test waits this long when things work.
constexpr auto kWait = 30s;
constexpr auto kHandshakeTimeout = std::chrono::milliseconds(20s);
constexpr std::size_t kMaxMessage = 65'536;
constexpr std::string_view kToken = "eyJhbGciOi.payload_part-0123456789.signatureABCDEFGHIJ";

template <typename T>
T wait_for(std::future<T> future) {
  if (future.wait_for(kWait) != std::future_status::ready)
    throw std::runtime_error("operation did not finish");
  return future.get();
}

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vir::platform::set_websocket_test_overrides(
        {.extra_ca_file = vir::test::test_ca().ca_file,
         .loopback_hosts = {"api.example.test", "other.example.test"}});
  }
  void TearDown() override { vir::platform::set_websocket_test_overrides({}); }

  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(pool_, std::move(task), asio::use_future);
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return wait_for(start(std::move(task)));
  }

  std::expected<std::unique_ptr<WebSocketClient>, WebSocketConnectError> connect(
      const std::string& url, std::string_view token = kToken, std::size_t max_message = kMaxMessage,
      std::chrono::milliseconds handshake_timeout = kHandshakeTimeout) {
    return run(WebSocketClient::connect(pool_.get_executor(), url, secret_string_from(token),
                                        handshake_timeout, max_message));
  }

  std::unique_ptr<WebSocketClient> open(WebSocketTestServer& server, const std::string& host = "127.0.0.1") {
    auto client = connect(server.url(host));
    if (!client) throw std::runtime_error("connect failed");
    if (!server.wait_for_open(kWait)) throw std::runtime_error("server did not see the upgrade");
    return std::move(*client);
  }

  asio::thread_pool pool_{2};
};

TEST_F(WebSocketClientTest, HandshakeCarriesTheBearerTokenAndTextFlowsBothWays) {
  WebSocketTestServer server;
  auto client = open(server);

  auto handshake = server.wait_for_handshake(kWait);
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->target, "/v1/delivery/socket");
  EXPECT_EQ(handshake->headers["authorization"], "Bearer " + std::string(kToken));

  server.send_binary("not for us");
  server.send_text("first");
  server.send_text("second");
  EXPECT_EQ(run(client->read_text()), "first");  // the binary message is skipped
  EXPECT_EQ(run(client->read_text()), "second");

  EXPECT_TRUE(run(client->write_text("ack-1")));
  EXPECT_TRUE(run(client->write_text("ack-2")));
  EXPECT_THAT(server.wait_for_texts(2, kWait), ::testing::ElementsAre("ack-1", "ack-2"));
}

TEST_F(WebSocketClientTest, DeclinedHandshakeReportsTheHttpStatus) {
  for (int status : {401, 403, 500}) {
    SCOPED_TRACE(status);
    WebSocketTestServer server(
        {.handshake = WebSocketTestServer::HandshakeAnswer::Reject, .reject_status = status});
    auto client = connect(server.url());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, Kind::HandshakeRejected);
    EXPECT_EQ(client.error().http_status, status);
  }
}

TEST_F(WebSocketClientTest, CloseFrameCodeIsReportedAndEndsTheConnection) {
  for (std::optional<int> code : {std::optional<int>(4001), std::optional<int>(1000), std::optional<int>()}) {
    SCOPED_TRACE(code.value_or(0));
    WebSocketTestServer server;
    auto client = open(server);
    if (code) {
      server.close(*code);
    } else {
      server.close_without_code();
    }
    auto read = run(client->read_text());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason, Reason::CloseFrame);
    EXPECT_EQ(read.error().close_code, code.value_or(0));

    auto write = run(client->write_text("too late"));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().reason, Reason::CloseFrame);
    EXPECT_TRUE(server.wait_for_disconnect(kWait));
  }
}

TEST_F(WebSocketClientTest, MessageOverTheCapEndsTheConnection) {
  WebSocketTestServer server;
  auto client = open(server);

  server.send_text(std::string(kMaxMessage, 'a'));
  server.send_text(std::string(kMaxMessage + 1, 'b'));
  auto at_cap = run(client->read_text());
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), kMaxMessage);

  auto over_cap = run(client->read_text());
  ASSERT_FALSE(over_cap);
  EXPECT_EQ(over_cap.error().reason, Reason::MessageTooLarge);
  EXPECT_TRUE(server.wait_for_disconnect(kWait));
}

TEST_F(WebSocketClientTest, PingIsAnsweredWhileAReadIsPending) {
  WebSocketTestServer server;
  auto client = open(server);

  auto pending = start(client->read_text());
  server.send_ping("are-you-there");
  EXPECT_TRUE(server.wait_for_pong("are-you-there", kWait));
  server.send_text("after the ping");
  EXPECT_EQ(wait_for(std::move(pending)), "after the ping");
}

TEST_F(WebSocketClientTest, ConcurrentWritesAllArriveWhileReading) {
  WebSocketTestServer server;
  auto client = open(server);

  auto pending_read = start(client->read_text());
  std::vector<std::future<std::expected<void, WebSocketClosed>>> writes;
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back("ack-" + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 1000, 'x'));
    writes.push_back(start(client->write_text(sent.back())));
  }
  for (auto& write : writes) EXPECT_TRUE(wait_for(std::move(write)));
  EXPECT_THAT(server.wait_for_texts(sent.size(), kWait), ::testing::UnorderedElementsAreArray(sent));

  server.send_text("still reading");
  EXPECT_EQ(wait_for(std::move(pending_read)), "still reading");
}

TEST_F(WebSocketClientTest, DroppedTcpConnectionIsANetworkFailure) {
  WebSocketTestServer server;
  auto client = open(server);
  server.drop();
  auto read = run(client->read_text());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, Reason::Network);
}

TEST_F(WebSocketClientTest, APeerThatAnswersNoPingEndsTheConnectionAtTheIdleLimit) {
  WebSocketTestServer server({.silent_after_upgrade = true});
  auto client =
      run(WebSocketClient::connect(pool_.get_executor(), server.url("127.0.0.1"), secret_string_from(kToken),
                                   kHandshakeTimeout, kMaxMessage, 200ms));
  ASSERT_TRUE(client);
  auto read = run((*client)->read_text());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, Reason::IdleLimit);
}

TEST_F(WebSocketClientTest, CancelEndsAPendingReadAndLaterCalls) {
  WebSocketTestServer server;
  auto client = open(server);

  auto pending = start(client->read_text());
  client->cancel();
  auto read = wait_for(std::move(pending));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, Reason::Cancelled);

  auto write = run(client->write_text("after cancel"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().reason, Reason::Cancelled);
  EXPECT_TRUE(server.wait_for_disconnect(kWait));
}

TEST_F(WebSocketClientTest, TlsWithTheTestAuthorityVerifiesTheHost) {
  WebSocketTestServer server({.transport = Transport::Tls});
  for (const std::string host : {"localhost", "127.0.0.1", "api.example.test"}) {
    SCOPED_TRACE(host);
    auto client = open(server, host);
    server.send_text("over tls");
    EXPECT_EQ(run(client->read_text()), "over tls");
    EXPECT_TRUE(run(client->write_text("ack over tls")));
    EXPECT_THAT(server.wait_for_texts(1, kWait), ::testing::Contains("ack over tls"));
  }
}

TEST_F(WebSocketClientTest, TlsRefusesAWrongHostOrUntrustedCertificate) {
  WebSocketTestServer wrong_certificate(
      {.transport = Transport::Tls, .certificate = vir::test::test_ca().other_host});
  WebSocketTestServer right_certificate({.transport = Transport::Tls});
  struct Case {
    std::string url;
    std::string extra_ca_file;
  };
  const Case cases[] = {
      {wrong_certificate.url("localhost"), vir::test::test_ca().ca_file},
      {right_certificate.url("other.example.test"), vir::test::test_ca().ca_file},
      {right_certificate.url("localhost"), ""},  // the test authority is not trusted
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url + " " + test.extra_ca_file);
    vir::platform::set_websocket_test_overrides(
        {.extra_ca_file = test.extra_ca_file, .loopback_hosts = {"other.example.test"}});
    auto client = connect(test.url);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, Kind::Tls);
  }
  EXPECT_FALSE(right_certificate.wait_for_handshake(0ms));
}

TEST_F(WebSocketClientTest, RefusesBadUrlsTokensAndPlainTextToOtherHostsBeforeConnecting) {
  WebSocketTestServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string token;
    Kind kind;
  };
  const Case cases[] = {
      {"not a url", std::string(kToken), Kind::InvalidUrl},
      {"http://127.0.0.1:" + port + "/", std::string(kToken), Kind::InvalidUrl},
      {"ws://user@127.0.0.1:" + port + "/", std::string(kToken), Kind::InvalidUrl},
      {"ws://127.0.0.1:" + port + "/#", std::string(kToken), Kind::InvalidUrl},
      {"ws://127.0.0.1:99999/", std::string(kToken), Kind::InvalidUrl},
      {"ws:/v1/delivery/socket", std::string(kToken), Kind::InvalidUrl},
      {"ws://api.example.test:" + port + "/", std::string(kToken), Kind::Forbidden},
      {"ws://10.1.2.3:" + port + "/", std::string(kToken), Kind::Forbidden},
      {server.url(), std::string(kToken) + "\r\nX-Injected: 1", Kind::InvalidToken},
      {server.url(), std::string(kToken) + '\x01', Kind::InvalidToken},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url);
    auto client = connect(test.url, test.token);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, test.kind);
  }
  EXPECT_FALSE(server.wait_for_handshake(0ms));
}

TEST_F(WebSocketClientTest, ConnectFailuresAreToldApart) {
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  auto refused = connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/v1/delivery/socket");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Connect);

  WebSocketTestServer stalling({.handshake = WebSocketTestServer::HandshakeAnswer::Stall});
  auto timed_out = connect(stalling.url(), kToken, kMaxMessage, 500ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::Timeout);
}

TEST_F(WebSocketClientTest, CancellingTheAwaitingCoroutineEndsAConnectInProgress) {
  WebSocketTestServer stalling({.handshake = WebSocketTestServer::HandshakeAnswer::Stall});
  auto strand = asio::make_strand(pool_.get_executor());
  asio::cancellation_signal abort;
  auto pending = asio::co_spawn(strand,
                                WebSocketClient::connect(pool_.get_executor(), stalling.url(),
                                                         secret_string_from(kToken), 10min, kMaxMessage),
                                asio::bind_cancellation_slot(abort.slot(), asio::use_future));
  ASSERT_TRUE(stalling.wait_for_handshake(kWait));
  asio::post(strand, [&abort] { abort.emit(asio::cancellation_type::terminal); });
  auto result = wait_for(std::move(pending));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
}

TEST_F(WebSocketClientTest, CancellingTheAwaitingCoroutineEndsAPendingRead) {
  WebSocketTestServer server;
  auto client = open(server);
  auto strand = asio::make_strand(pool_.get_executor());
  asio::cancellation_signal abort;
  auto pending = asio::co_spawn(strand, client->read_text(),
                                asio::bind_cancellation_slot(abort.slot(), asio::use_future));
  asio::post(strand, [&abort] { abort.emit(asio::cancellation_type::terminal); });
  auto read = wait_for(std::move(pending));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, Reason::Cancelled);
  EXPECT_TRUE(server.wait_for_disconnect(kWait));
}

// A completion handler with a cancellation slot and no executor of its own: co_spawn then hands an
// emitted cancellation to the coroutine at once, on the emitting thread.
template <typename T>
struct KeepResult {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr, T value) { result = std::move(value); }

  std::optional<T>& result;
  asio::cancellation_slot slot;
};

// The relay task ends its reads this way: it cancels the coroutine that awaits them, which may happen
// just as a message completes the read. Here it happens at exactly that moment: the message waits on
// the client's strand, the cancellation is queued behind it, and the caller resumes before the
// cancellation runs. Forwarded the way co_spawn forwards it, the cancellation then ran on memory the
// caller had already released (the sanitizer build reports that).
TEST_F(WebSocketClientTest, CancellingTheAwaitingCoroutineAsAMessageCompletesTheReadIsSafe) {
  WebSocketTestServer server;
  // Run by this thread alone, so the test decides what runs before what.
  asio::io_context io;
  auto keep_running = asio::make_work_guard(io);
  auto caller = asio::make_strand(io);
  auto run_until = [&io](const std::function<bool()>& done) {
    return eventually(done, kWait, [&io] { io.run_one_for(10ms); });
  };

  std::optional<std::expected<std::unique_ptr<WebSocketClient>, WebSocketConnectError>> connected;
  // Never-blocking: what completes on the client's strand is queued, never run inside the completion.
  asio::any_io_executor queued =
      asio::require(asio::any_io_executor(caller), asio::execution::blocking.never);
  asio::co_spawn(caller,
                 WebSocketClient::connect(queued, server.url(), secret_string_from(kToken), kHandshakeTimeout,
                                          kMaxMessage),
                 [&connected](std::exception_ptr, auto result) { connected = std::move(result); });
  ASSERT_TRUE(run_until([&] { return connected.has_value(); }));
  ASSERT_TRUE(*connected);
  std::unique_ptr<WebSocketClient> client = std::move(**connected);
  ASSERT_TRUE(server.wait_for_open(kWait));

  asio::cancellation_signal abort;
  std::optional<std::expected<std::string, WebSocketClosed>> read;
  asio::co_spawn(caller, client->read_text(), KeepResult{read, abort.slot()});
  io.poll();  // the read now waits on the socket

  server.send_text("just in time");
  // One step: the socket hands the message to the client's strand, which has not run it yet.
  ASSERT_TRUE(eventually([&] { return io.poll_one() != 0; }, kWait, 1ms)) << "the message did not arrive";
  abort.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return read.has_value(); }));
  // The message may still end the read; either way the cancellation ends the connection.
  if (*read)
    EXPECT_EQ(**read, "just in time");
  else
    EXPECT_EQ(read->error().reason, Reason::Cancelled);

  std::optional<std::expected<std::string, WebSocketClosed>> later;
  asio::co_spawn(caller, client->read_text(),
                 [&later](std::exception_ptr, auto result) { later = std::move(result); });
  ASSERT_TRUE(run_until([&] { return later.has_value(); }));
  ASSERT_FALSE(*later);
  EXPECT_EQ(later->error().reason, Reason::Cancelled);
  EXPECT_TRUE(run_until([&] { return server.wait_for_disconnect(0ms); }));

  client.reset();
  io.poll();
}

}  // namespace
