/*
 * Runs a small WebSocket server on one background thread that drives an io_context, while the test
 * controls it from its own thread. Each accepted socket becomes a session whose coroutine does the
 * TLS handshake if asked, reads the upgrade request and then rejects, stalls or accepts it.
 * Commands from the test are posted to the io thread and go to the current session's action queue.
 * What the server sees is stored under a mutex through record(), which wakes the wait methods so
 * that they check their condition again.
 */
#include "support/websocket_test_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace vir::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct SendText {
  std::string text;
};
struct SendBinary {
  std::string bytes;
};
struct SendPing {
  std::string payload;
};
struct Close {
  std::optional<int> code;
};
struct Drop {};
using Action = std::variant<SendText, SendBinary, SendPing, Close, Drop>;

class Session {
 public:
  virtual ~Session() = default;
  virtual void perform(Action action) = 0;
};

}  // namespace

class WebSocketTestServer::State {
 public:
  explicit State(Options options) : options_(std::move(options)) {
    if (options_.transport == Transport::Tls) {
      const TestCertificate& certificate = options_.certificate ? *options_.certificate : test_ca().localhost;
      tls_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
      tls_.use_private_key(asio::buffer(certificate.private_key_pem), ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The accept loop is spawned before run() is called, because run() returns at once when the
    // io_context has no work, and the thread would end.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~State() {
    // stop() makes run() return although coroutines are still suspended, some on timers that do
    // not expire. After the join no other thread touches current_, so it can be released here,
    // while io_ still exists.
    io_.stop();
    thread_.join();
    current_.reset();
  }

  std::uint16_t port() const { return port_; }
  const Options& options() const { return options_; }

  void perform(Action action) {
    // Posting moves the action to the io thread, which owns current_ and the session queues, so
    // neither needs a lock. With no connection open the action is dropped silently, so a test
    // should wait for the open first.
    asio::post(io_, [this, action = std::move(action)]() mutable {
      if (current_) current_->perform(std::move(action));
    });
  }

  template <typename Predicate>
  bool wait(std::chrono::milliseconds timeout, Predicate predicate) {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock and is checked before the first sleep, so an event
    // recorded before the call counts. A timeout returns the predicate's last result.
    return changed_.wait_for(lock, timeout, [&] { return predicate(); });
  }

  template <typename Change>
  void record(Change change) {
    {
      std::scoped_lock lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  // Guarded by mutex_.
  std::vector<Handshake> handshakes;
  std::vector<std::string> texts;
  std::vector<std::string> pongs;
  int opens = 0;
  int live = 0;

 private:
  template <typename Stream>
  class StreamSession;

  asio::awaitable<void> accept_loop();
  template <typename Stream>
  asio::awaitable<void> serve(std::shared_ptr<StreamSession<Stream>> session);

  Options options_;
  ssl::context tls_{ssl::context::tls_server};  // outlives the io_context's pending operations
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::shared_ptr<Session> current_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

template <typename Stream>
class WebSocketTestServer::State::StreamSession final
    : public Session,
      public std::enable_shared_from_this<StreamSession<Stream>> {
 public:
  template <typename... Args>
  explicit StreamSession(Args&&... args) : stream(std::forward<Args>(args)...) {}

  void perform(Action action) override {
    // Beast allows one outstanding write per stream, so at most one write loop may run. An action
    // queued while writing_ is set is picked up by the running loop; otherwise a new loop is
    // spawned.
    actions_.push_back(std::move(action));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(stream.get_executor(), write_loop(this->shared_from_this()), asio::detached);
    }
  }

  Stream stream;

 private:
  // self keeps the session alive until the queue is drained.
  asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<StreamSession> self) {
    while (!actions_.empty()) {
      // The action moves into the coroutine frame, which keeps the bytes behind asio::buffer valid
      // until the write completes.
      Action action = std::move(actions_.front());
      actions_.pop_front();
      boost::system::error_code ec;
      if (auto* text = std::get_if<SendText>(&action)) {
        stream.text(true);
        std::tie(ec, std::ignore) = co_await stream.async_write(asio::buffer(text->text), kNoThrow);
      } else if (auto* binary = std::get_if<SendBinary>(&action)) {
        stream.binary(true);
        std::tie(ec, std::ignore) = co_await stream.async_write(asio::buffer(binary->bytes), kNoThrow);
      } else if (auto* ping = std::get_if<SendPing>(&action)) {
        std::tie(ec) = co_await stream.async_ping(websocket::ping_data(ping->payload), kNoThrow);
      } else if (auto* close = std::get_if<Close>(&action)) {
        websocket::close_reason reason;
        if (close->code) reason.code = static_cast<websocket::close_code>(*close->code);
        std::tie(ec) = co_await stream.async_close(reason, kNoThrow);
      } else {
        // Drop closes the socket beneath the WebSocket and TLS layers. The read pending in serve()
        // then fails, which is how live goes down after a drop.
        beast::get_lowest_layer(stream).socket().close(ec);
      }
      if (ec) break;
    }
    writing_ = false;
  }

  std::deque<Action> actions_;
  bool writing_ = false;
};

asio::awaitable<void> WebSocketTestServer::State::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
    if (ec) co_return;
    if (options_.transport == Transport::Tls) {
      using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto session = std::make_shared<StreamSession<Stream>>(std::move(socket), tls_);
      // Spawning serve() instead of awaiting it frees the loop to accept again, so a client can
      // reconnect while an earlier connection is stalled or lingering.
      asio::co_spawn(io_, serve<Stream>(std::move(session)), asio::detached);
    } else {
      using Stream = websocket::stream<beast::tcp_stream>;
      auto session = std::make_shared<StreamSession<Stream>>(std::move(socket));
      asio::co_spawn(io_, serve<Stream>(std::move(session)), asio::detached);
    }
  }
}

template <typename Stream>
asio::awaitable<void> WebSocketTestServer::State::serve(std::shared_ptr<StreamSession<Stream>> session) {
  Stream& stream = session->stream;
  if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
    auto [ec] = co_await stream.next_layer().async_handshake(ssl::stream_base::server, kNoThrow);
    if (ec) co_return;  // the client refused our certificate, for example
  }

  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // The request is read here rather than inside async_accept, so that it can be recorded and then
  // refused or left unanswered. When accepted, the parsed request is handed on to async_accept.
  auto [read_ec, read_size] = co_await http::async_read(stream.next_layer(), buffer, request, kNoThrow);
  if (read_ec) co_return;
  Handshake handshake{.target = std::string(request.target()), .headers = {}};
  for (const auto& field : request) {
    std::string name(field.name_string());
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    handshake.headers[name] = std::string(field.value());
  }
  record([&] { handshakes.push_back(std::move(handshake)); });

  switch (options_.handshake) {
    case HandshakeAnswer::Reject: {
      http::response<http::string_body> response{static_cast<http::status>(options_.reject_status),
                                                 request.version()};
      response.set(http::field::content_type, "text/plain");
      response.set(http::field::connection, "close");
      response.body() = "refused";
      response.prepare_payload();
      co_await http::async_write(stream.next_layer(), response, kNoThrow);
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Let the client read the answer before the socket goes away.
      asio::steady_timer linger(io_, std::chrono::seconds(5));
      co_await linger.async_wait(kNoThrow);
      co_return;
    }
    case HandshakeAnswer::Stall: {
      // This timer does not expire, so the suspended frame keeps the session and its socket open
      // until the State is destroyed.
      asio::steady_timer forever(io_, asio::steady_timer::time_point::max());
      co_await forever.async_wait(kNoThrow);
      co_return;
    }
    case HandshakeAnswer::Accept:
      break;
  }

  auto [accept_ec] = co_await stream.async_accept(request, kNoThrow);
  if (accept_ec) co_return;
  // Beast calls this from within a read, so pongs are noticed only while the loop below is
  // reading. The payload view is copied, as it is valid just during the call.
  stream.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) record([&] { pongs.emplace_back(payload); });
  });
  // Set before opens is counted: wait_for_open may return at once, and a command sent right after
  // it must find this session.
  current_ = session;
  record([&] {
    ++opens;
    ++live;
  });
  // Beast answers pings and close frames while reading, so starting no read is what makes the
  // server silent. Commands still go out, since current_ is set.
  if (options_.silent_after_upgrade) {
    asio::steady_timer forever(io_, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kNoThrow);
    co_return;
  }

  for (;;) {
    beast::flat_buffer message;
    auto [ec, size] = co_await stream.async_read(message, kNoThrow);
    if (ec) break;
    if (stream.got_text()) record([&] { texts.push_back(beast::buffers_to_string(message.data())); });
  }
  record([&] { --live; });
  // A newer connection may have replaced this one, and its entry must stay.
  if (current_ == session) current_.reset();
}

WebSocketTestServer::WebSocketTestServer() : WebSocketTestServer(Options{}) {}

WebSocketTestServer::WebSocketTestServer(Options options)
    : state_(std::make_unique<State>(std::move(options))) {}

WebSocketTestServer::~WebSocketTestServer() = default;

std::uint16_t WebSocketTestServer::port() const { return state_->port(); }

std::string WebSocketTestServer::url(const std::string& host) const {
  const char* scheme = state_->options().transport == Transport::Tls ? "wss" : "ws";
  return std::string(scheme) + "://" + host + ":" + std::to_string(port()) + "/v1/delivery/socket";
}

std::optional<WebSocketTestServer::Handshake> WebSocketTestServer::wait_for_handshake(
    std::chrono::milliseconds timeout) {
  std::optional<Handshake> first;
  state_->wait(timeout, [&] {
    // Copied inside the predicate, where the mutex is held. The entry is not removed, so later
    // calls return the same first handshake.
    if (!state_->handshakes.empty()) first = state_->handshakes.front();
    return first.has_value();
  });
  return first;
}

bool WebSocketTestServer::wait_for_open(std::chrono::milliseconds timeout) {
  // opens is a running total. If two clients connected before the first call, it is 2: two calls
  // return true at once and the third waits for a new upgrade. A timeout leaves the counter as it
  // was.
  if (!state_->wait(timeout, [&] { return state_->opens > opens_waited_for_; })) return false;
  ++opens_waited_for_;
  return true;
}

void WebSocketTestServer::send_text(std::string text) { state_->perform(SendText{std::move(text)}); }
void WebSocketTestServer::send_binary(std::string bytes) { state_->perform(SendBinary{std::move(bytes)}); }
void WebSocketTestServer::send_ping(std::string payload) { state_->perform(SendPing{std::move(payload)}); }
void WebSocketTestServer::close(int code) { state_->perform(Close{code}); }
void WebSocketTestServer::close_without_code() { state_->perform(Close{std::nullopt}); }
void WebSocketTestServer::drop() { state_->perform(Drop{}); }

bool WebSocketTestServer::wait_for_pong(const std::string& payload, std::chrono::milliseconds timeout) {
  // Pongs are kept, so an earlier one with the same payload matches at once; distinct payloads
  // tell pings apart.
  return state_->wait(timeout,
                      [&] { return std::ranges::find(state_->pongs, payload) != state_->pongs.end(); });
}

std::vector<std::string> WebSocketTestServer::wait_for_texts(std::size_t count,
                                                             std::chrono::milliseconds timeout) {
  std::vector<std::string> texts;
  state_->wait(timeout, [&] {
    texts = state_->texts;
    return texts.size() >= count;
  });
  return texts;
}

bool WebSocketTestServer::wait_for_disconnect(std::chrono::milliseconds timeout) {
  // opens > 0 keeps this from succeeding before the first client has connected.
  return state_->wait(timeout, [&] { return state_->opens > 0 && state_->live == 0; });
}

}  // namespace vir::test
