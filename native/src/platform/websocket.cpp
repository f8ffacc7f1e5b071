#include "platform/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

namespace vir::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using ConnectKind = WebSocketConnectError::Kind;
using CloseReason = WebSocketClosed::Reason;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Endpoint {
  bool tls = false;
  bool loopback = false;
  bool host_is_address = false;
  std::string host;         // without brackets: what is resolved and what the certificate must name
  std::string port;         // numeric
  std::string host_header;  // host and optional port as the URL wrote them, IPv6 in brackets
  std::string target;       // path and query
};

std::expected<Endpoint, ConnectKind> parse_endpoint(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(ConnectKind::InvalidUrl);
  boost::urls::url url(*parsed);
  url.normalize();

  Endpoint endpoint;
  if (url.scheme_id() == boost::urls::scheme::wss) {
    endpoint.tls = true;
  } else if (url.scheme_id() != boost::urls::scheme::ws) {
    return std::unexpected(ConnectKind::InvalidUrl);
  }
  if (!url.has_authority() || url.has_userinfo() || url.has_fragment()) {
    return std::unexpected(ConnectKind::InvalidUrl);
  }
  switch (url.host_type()) {
    case boost::urls::host_type::name: {
      std::string_view name = url.encoded_host();
      // Percent-escapes in a host name would make what we check differ from what we resolve.
      if (name.empty() || name.find('%') != std::string_view::npos) {
        return std::unexpected(ConnectKind::InvalidUrl);
      }
      endpoint.host = std::string(name);
      endpoint.loopback = endpoint.host == "localhost";
      break;
    }
    case boost::urls::host_type::ipv4:
      endpoint.host = url.host_address();
      endpoint.host_is_address = true;
      endpoint.loopback = url.host_ipv4_address().is_loopback();
      break;
    case boost::urls::host_type::ipv6:
      endpoint.host = url.host_address();
      endpoint.host_is_address = true;
      endpoint.loopback = url.host_ipv6_address().is_loopback();
      break;
    default:
      return std::unexpected(ConnectKind::InvalidUrl);
  }
  if (url.has_port()) {
    std::string_view digits = url.port();
    unsigned long number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || number == 0 ||
        number > 65535) {
      return std::unexpected(ConnectKind::InvalidUrl);
    }
    endpoint.port = std::to_string(number);
  } else {
    endpoint.port = endpoint.tls ? "443" : "80";
  }
  endpoint.host_header = std::string(url.encoded_host_and_port());
  endpoint.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) {
    endpoint.target += '?';
    endpoint.target += url.encoded_query();
  }
  return endpoint;
}

// A header value may hold visible characters, spaces and tabs, never CR, LF or other controls.
bool fits_in_header(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool ws_allowed_to(const Endpoint& endpoint) {
#if VIR_TEST_FLAVOUR
  return endpoint.loopback;
#else
  (void)endpoint;
  return false;
#endif
}

std::string resolve_host_for(const Endpoint& endpoint) {
#if VIR_TEST_FLAVOUR
  const auto overrides = websocket_test_overrides();
  if (std::ranges::find(overrides.loopback_hosts, endpoint.host) != overrides.loopback_hosts.end()) {
    return "127.0.0.1";
  }
#endif
  return endpoint.host;
}

std::expected<std::unique_ptr<ssl::context>, ConnectKind> make_tls_context() {
  boost::system::error_code ec;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  // Trust roots are read afresh for every connection, so an updated system store takes effect.
  context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(ConnectKind::Tls);
#if VIR_TEST_FLAVOUR
  const auto overrides = websocket_test_overrides();
  if (!overrides.extra_ca_file.empty()) {
    context->load_verify_file(overrides.extra_ca_file, ec);
    if (ec) return std::unexpected(ConnectKind::Tls);
  }
#endif
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(ConnectKind::Tls);
  return context;
}

// The bearer credential in the form the header takes, in wiped memory.
SecretString authorization_value(const SecretString& token) {
  constexpr std::string_view kScheme = "Bearer ";
  SecretString value;
  // Reserving first keeps the text from being copied into a buffer that is freed unwiped.
  value.mutable_value().reserve(kScheme.size() + token.size());
  value.mutable_value().append(kScheme);
  value.mutable_value().append(token.value());
  return value;
}

}  // namespace

// One connection; everything it does runs on its strand. Shared with the operations in flight so that
// dropping the client while they run is safe.
class WebSocketClient::Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Settings {
    std::chrono::milliseconds handshake_timeout;
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::size_t max_message_bytes;
  };

  Connection(Strand strand, Settings settings)
      : strand_(std::move(strand)),
        settings_(settings),
        resolver_(strand_),
        deadline_(strand_),
        write_turn_(strand_, asio::steady_timer::time_point::max()) {}
  virtual ~Connection() = default;

  const Strand& strand() const { return strand_; }

  virtual asio::awaitable<std::expected<void, WebSocketConnectError>> open(Endpoint endpoint,
                                                                           SecretString authorization) = 0;
  virtual asio::awaitable<std::expected<std::string, WebSocketClosed>> read_text() = 0;
  virtual asio::awaitable<std::expected<void, WebSocketClosed>> write_text(std::string text) = 0;

  // From any thread: ends the connection with the given reason unless it already ended.
  void finish_soon(WebSocketClosed closed) {
    asio::post(strand_, [self = shared_from_this(), closed] { self->finish(closed); });
  }

 protected:
  // On the strand. The first reason sticks; the resolver and the socket are closed so pending
  // operations complete, the opening handshake included.
  WebSocketClosed finish(WebSocketClosed closed) {
    if (!closed_) closed_ = closed;
    resolver_.cancel();
    write_turn_.cancel();
    close_socket();
    return *closed_;
  }
  virtual void close_socket() = 0;

  Strand strand_;
  Settings settings_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer write_turn_;  // never expires; cancelled to wake writers waiting for their turn
  bool timed_out_ = false;
  bool writing_ = false;
  std::optional<WebSocketClosed> closed_;
};

namespace {

template <typename Stream>
class StreamConnection final : public WebSocketClient::Connection {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  StreamConnection(Strand strand, Settings settings, std::unique_ptr<ssl::context> tls_context)
      : Connection(std::move(strand), settings),
        tls_context_(std::move(tls_context)),
        stream_(make_stream(strand_, tls_context_.get())) {}

  asio::awaitable<std::expected<void, WebSocketConnectError>> open(Endpoint endpoint,
                                                                   SecretString authorization) override {
    auto self = shared_from_this();
    deadline_.expires_after(settings_.handshake_timeout);
    deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto connection = std::static_pointer_cast<StreamConnection>(weak.lock())) {
        connection->timed_out_ = true;
        connection->resolver_.cancel();
        connection->close_socket();
      }
    });
    auto result = co_await handshake(endpoint, std::move(authorization));
    deadline_.cancel();
    if (!result) close_socket();
    co_return result;
  }

  asio::awaitable<std::expected<std::string, WebSocketClosed>> read_text() override {
    auto self = shared_from_this();
    for (;;) {
      if (closed_) co_return std::unexpected(*closed_);
      beast::flat_buffer buffer;
      auto [ec, size] = co_await stream_.async_read(buffer, kNoThrow);
      if (ec) co_return std::unexpected(finish(closed_by(ec)));
      if (stream_.got_text()) co_return beast::buffers_to_string(buffer.data());
      // Binary messages carry nothing for us; the next message may.
    }
  }

  asio::awaitable<std::expected<void, WebSocketClosed>> write_text(std::string text) override {
    auto self = shared_from_this();
    // Beast allows one write in flight; later writers wait here for their turn.
    while (writing_ && !closed_) {
      co_await write_turn_.async_wait(kNoThrow);
    }
    if (closed_) co_return std::unexpected(*closed_);
    writing_ = true;
    stream_.text(true);
    auto [ec, size] = co_await stream_.async_write(asio::buffer(text), kNoThrow);
    writing_ = false;
    write_turn_.cancel();
    if (ec) co_return std::unexpected(finish(closed_by(ec)));
    co_return std::expected<void, WebSocketClosed>{};
  }

 private:
  void close_socket() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  // A connection finished on purpose (cancel(), a cancelled caller, the client dropped) keeps that reason.
  WebSocketClosed closed_by(const boost::system::error_code& ec) const {
    if (closed_) return *closed_;
    if (ec == websocket::error::closed) {
      return {.reason = CloseReason::CloseFrame, .close_code = static_cast<int>(stream_.reason().code)};
    }
    if (ec == websocket::error::message_too_big) return {.reason = CloseReason::MessageTooLarge};
    if (ec == asio::error::operation_aborted) return {.reason = CloseReason::Cancelled};
    if (ec == beast::error::timeout) return {.reason = CloseReason::IdleLimit};
    return {.reason = CloseReason::Network};
  }

  // Whether the handshake was stopped from outside; its failure then says nothing else.
  bool cancelled() const { return closed_.has_value(); }

  WebSocketConnectError connect_error(ConnectKind kind, const boost::system::error_code& ec,
                                      int http_status = 0) const {
    // The stream's own handshake limit may fire just before our deadline does.
    if (timed_out_ || ec == beast::error::timeout) return {.kind = ConnectKind::Timeout};
    if (cancelled() || ec == asio::error::operation_aborted) return {.kind = ConnectKind::Cancelled};
    return {.kind = kind, .http_status = http_status};
  }

  asio::awaitable<std::expected<void, WebSocketConnectError>> handshake(const Endpoint& endpoint,
                                                                        SecretString authorization) {
    auto flags = endpoint.host_is_address ? tcp::resolver::numeric_host : tcp::resolver::flags{};
    auto [resolve_ec, addresses] = co_await resolver_.async_resolve(
        resolve_host_for(endpoint), endpoint.port, flags | tcp::resolver::numeric_service, kNoThrow);
    if (resolve_ec) co_return std::unexpected(connect_error(ConnectKind::Resolve, resolve_ec));
    // A stop that came while the resolve was finishing found no socket to close yet.
    if (timed_out_ || cancelled()) co_return std::unexpected(connect_error(ConnectKind::Cancelled, {}));

    // Tries each address in turn until one accepts.
    auto [connect_ec, connected] =
        co_await beast::get_lowest_layer(stream_).async_connect(addresses, kNoThrow);
    if (connect_ec) co_return std::unexpected(connect_error(ConnectKind::Connect, connect_ec));
    // Closing the socket mid-connect only moves on to the next address.
    if (timed_out_ || cancelled()) co_return std::unexpected(connect_error(ConnectKind::Cancelled, {}));

    if constexpr (kTls) {
      SSL* tls = stream_.next_layer().native_handle();
      bool named = endpoint.host_is_address
                       ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), endpoint.host.c_str()) == 1
                       : SSL_set_tlsext_host_name(tls, endpoint.host.c_str()) == 1 &&
                             SSL_set1_host(tls, endpoint.host.c_str()) == 1;
      if (!named) co_return std::unexpected(WebSocketConnectError{.kind = ConnectKind::Tls});
      auto [tls_ec] = co_await stream_.next_layer().async_handshake(ssl::stream_base::client, kNoThrow);
      if (tls_ec) co_return std::unexpected(connect_error(ConnectKind::Tls, tls_ec));
    }

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = settings_.handshake_timeout;
    timeouts.idle_timeout = settings_.idle_timeout ? websocket::stream_base::duration(*settings_.idle_timeout)
                                                   : websocket::stream_base::none();
    timeouts.keep_alive_pings = settings_.idle_timeout.has_value();
    stream_.set_option(timeouts);
    stream_.read_message_max(settings_.max_message_bytes);
    stream_.auto_fragment(false);
    auto credential = std::make_shared<SecretString>(std::move(authorization));
    stream_.set_option(websocket::stream_base::decorator([credential](websocket::request_type& request) {
      request.set(http::field::authorization, credential->value());
    }));

    websocket::response_type response;
    auto [ws_ec] =
        co_await stream_.async_handshake(response, endpoint.host_header, endpoint.target, kNoThrow);
    // The decorator is needed only for the opening handshake; replacing it wipes the credential.
    stream_.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    if (ws_ec) {
      bool stopped = cancelled();
      // Beast reads a status of three digits.
      const int status = static_cast<int>(response.result_int());
      if (!timed_out_ && !stopped && ws_ec != beast::error::timeout && status != 0) {
        co_return std::unexpected(
            WebSocketConnectError{.kind = ConnectKind::HandshakeRejected, .http_status = status});
      }
      bool ended = ws_ec == http::error::end_of_stream || ws_ec == asio::error::eof ||
                   ws_ec == asio::error::connection_reset || ws_ec == ssl::error::stream_truncated;
      co_return std::unexpected(
          connect_error(ended ? ConnectKind::Closed : ConnectKind::HandshakeRejected, ws_ec));
    }
    co_return std::expected<void, WebSocketConnectError>{};
  }

  static Stream make_stream(const Strand& strand, ssl::context* tls_context) {
    if constexpr (kTls) {
      return Stream(strand, *tls_context);
    } else {
      return Stream(strand);
    }
  }

  std::unique_ptr<ssl::context> tls_context_;  // outlives the stream that refers to it
  Stream stream_;
};

// Runs one of the connection's operations on its strand for a coroutine on any executor. A
// cancellation of that coroutine ends the whole connection, the same as cancel().
//
// co_spawn would carry the caller's cancellation onto the strand itself, but Boost 1.81 does that
// through a raw pointer into the handler it keeps in the caller's slot, and the caller clears that
// slot as soon as the operation completes: a cancellation that races the completion then runs on
// freed memory. The caller's slot holds a handler of ours instead, which only posts the connection's
// end onto the strand and owns everything the post needs.
template <typename T>
asio::awaitable<T> run_on_strand(std::shared_ptr<WebSocketClient::Connection> connection,
                                 asio::awaitable<T> operation) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr(connection)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto alive = weak.lock()) alive->finish_soon({.reason = CloseReason::Cancelled});
    });
  }
  co_return co_await asio::co_spawn(
      connection->strand(), std::move(operation),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

WebSocketClient::WebSocketClient(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

// Only a failed allocation can throw, in Asio's post; the program cannot carry on from that anyway.
// NOLINTNEXTLINE(bugprone-exception-escape): see above
WebSocketClient::~WebSocketClient() { connection_->finish_soon({.reason = CloseReason::Cancelled}); }

void WebSocketClient::cancel() { connection_->finish_soon({.reason = CloseReason::Cancelled}); }

asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WebSocketConnectError>>
WebSocketClient::connect(asio::any_io_executor executor, std::string url, SecretString bearer_token,
                         std::chrono::milliseconds handshake_timeout, std::size_t max_message_bytes,
                         std::optional<std::chrono::milliseconds> idle_timeout) {
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return std::unexpected(WebSocketConnectError{.kind = endpoint.error()});
  if (!endpoint->tls && !ws_allowed_to(*endpoint)) {
    co_return std::unexpected(WebSocketConnectError{.kind = ConnectKind::Forbidden});
  }
  if (!fits_in_header(bearer_token.value())) {
    co_return std::unexpected(WebSocketConnectError{.kind = ConnectKind::InvalidToken});
  }

  const Connection::Settings settings{.handshake_timeout = handshake_timeout,
                                      .idle_timeout = idle_timeout,
                                      .max_message_bytes = std::max<std::size_t>(max_message_bytes, 1)};
  Strand strand = asio::make_strand(executor);
  std::shared_ptr<Connection> connection;
  if (endpoint->tls) {
    auto context = make_tls_context();
    if (!context) co_return std::unexpected(WebSocketConnectError{.kind = context.error()});
    connection = std::make_shared<StreamConnection<TlsStream>>(strand, settings, std::move(*context));
  } else {
    connection = std::make_shared<StreamConnection<PlainStream>>(strand, settings, nullptr);
  }

  try {
    auto opened = co_await run_on_strand(
        connection, connection->open(std::move(*endpoint), authorization_value(bearer_token)));
    if (!opened) co_return std::unexpected(opened.error());
  } catch (const std::exception&) {
    // Only a cancelled awaiting coroutine or a failed allocation lands here.
    connection->finish_soon({.reason = CloseReason::Cancelled});
    co_return std::unexpected(WebSocketConnectError{.kind = ConnectKind::Cancelled});
  }
  co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(connection)));
}

asio::awaitable<std::expected<std::string, WebSocketClosed>> WebSocketClient::read_text() {
  auto connection = connection_;
  try {
    co_return co_await run_on_strand(connection, connection->read_text());
  } catch (const std::exception&) {
    connection->finish_soon({.reason = CloseReason::Cancelled});
    co_return std::unexpected(WebSocketClosed{.reason = CloseReason::Cancelled});
  }
}

asio::awaitable<std::expected<void, WebSocketClosed>> WebSocketClient::write_text(std::string text) {
  auto connection = connection_;
  try {
    co_return co_await run_on_strand(connection, connection->write_text(std::move(text)));
  } catch (const std::exception&) {
    connection->finish_soon({.reason = CloseReason::Cancelled});
    co_return std::unexpected(WebSocketClosed{.reason = CloseReason::Cancelled});
  }
}

}  // namespace vir::platform
