#include "delivery/call_delivery.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "context/application_config.h"
#include "delivery/relay_frame_marks.h"
#include "identity/access_token.h"
#include "ipc/ipc_dispatcher.h"
#include "platform/codec.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "platform/web_url.h"
#include "platform/websocket.h"
#include "shell/application.h"

namespace vir {

namespace {

using namespace std::chrono_literals;
using platform::Task;
using platform::Wake;
using AckQueue = platform::Channel<std::string>;

constexpr std::string_view kSocketPath = "/v1/delivery/socket";
constexpr std::size_t kMaxMessageBytes = 65'536;
constexpr std::size_t kMaxAcknowledgementBytes = 4'096;
constexpr std::uint32_t kMaxBackoffAttempt = 6;
// Resolving, TCP, TLS and the upgrade together; a relay that takes longer counts as unreachable.
constexpr auto kHandshakeTimeout = std::chrono::milliseconds(10s);
// A quiet connection is pinged after half of this and given up after all of it, so a relay that stops
// reading is noticed 8 to 16 s after it did.
constexpr auto kIdleLimit = std::chrono::milliseconds(16s);
// How long delivery may be without a connection before it counts as unavailable: longer than an
// ordinary reconnect (a drop and a retry within a second, a renewal of the token) takes.
constexpr auto kOutageGrace = std::chrono::milliseconds(10s);
constexpr int kReauthorizationCloseCode = 4001;
constexpr int kUnauthorizedStatus = 401;

enum class RelayStatus { Connecting, Connected, Disconnected, ReauthorizationRequired };

std::string_view status_text(RelayStatus status) {
  switch (status) {
    case RelayStatus::Connecting:
      return "connecting";
    case RelayStatus::Connected:
      return "connected";
    case RelayStatus::Disconnected:
      return "disconnected";
    case RelayStatus::ReauthorizationRequired:
      return "reauthorization_required";
  }
  return "disconnected";
}

// Whether a call can reach the program now, decided on the main thread from the commands and the
// relay task's states; everything here runs there. One timer, armed when delivery loses its
// connection (or starts, or stops): when it ends, a delivery that runs and is still not connected
// is unavailable, and one that was stopped claims nothing any more. A stop followed by a start (a
// renewal) keeps the timer that runs, so an outage stays shown across it.
class DeliveryHealth : public std::enable_shared_from_this<DeliveryHealth> {
 public:
  ~DeliveryHealth() { timer_.cancel(); }

  void observe(DeliveryAvailabilityObserver observer) { observer_ = std::move(observer); }
  void set_grace(std::chrono::milliseconds grace) {
    grace_ = grace > std::chrono::milliseconds::zero() ? grace : kOutageGrace;
  }
  bool available() const { return available_; }

  void started(shell::Application& app, platform::Runtime& runtime) {
    app_ = &app;
    runtime_ = &runtime;
    running_ = true;
    connected_ = false;  // the new task begins by connecting
    arm_if_idle();
  }
  void stopped() {
    running_ = false;
    connected_ = false;
    arm_if_idle();
  }
  // `silent`: the connection was given up because the relay answered nothing, not even a ping. It
  // has been useless since well before that, so the grace is not waited out on top.
  void status(RelayStatus status, bool silent) {
    if (status == RelayStatus::Connected) {
      connected_ = true;
      cancel_timer();
      set_available(true);
      return;
    }
    if (silent) {
      connected_ = false;
      cancel_timer();
      set_available(false);
      return;
    }
    if (!connected_) return;
    connected_ = false;
    arm_if_idle();
  }
  // Teardown: nothing is told any more.
  void shut_down() {
    cancel_timer();
    observer_ = nullptr;
    app_ = nullptr;
  }

 private:
  static Task<void> wait_out(shell::Application* app, std::weak_ptr<DeliveryHealth> health,
                             std::uint64_t generation, std::chrono::milliseconds grace) {
    if (co_await platform::sleep_for(grace) == Wake::Cancelled) co_return;
    app->run_on_main_thread([health = std::move(health), generation] {
      if (auto alive = health.lock()) alive->grace_over(generation);
    });
  }

  void arm_if_idle() {
    if (timing_ || app_ == nullptr || runtime_ == nullptr) return;
    timing_ = true;
    timer_ = runtime_->spawn(wait_out(app_, weak_from_this(), ++generation_, grace_));
  }
  void cancel_timer() {
    if (!timing_) return;
    timing_ = false;
    ++generation_;
    timer_.cancel();
    timer_ = {};
  }
  void grace_over(std::uint64_t generation) {
    if (!timing_ || generation != generation_) return;
    timing_ = false;
    timer_ = {};
    if (connected_) return;
    set_available(!running_);
  }
  void set_available(bool available) {
    if (available == available_ || app_ == nullptr) return;
    available_ = available;
    app_->emit_to(shell::kMainWindowLabel, kRelayAvailabilityEvent,
                  nlohmann::json{{"available", available}}.dump());
    if (observer_) observer_(*app_, available);
  }

  shell::Application* app_ = nullptr;
  platform::Runtime* runtime_ = nullptr;
  DeliveryAvailabilityObserver observer_;
  std::chrono::milliseconds grace_ = kOutageGrace;
  bool running_ = false;
  bool connected_ = false;
  bool available_ = true;
  bool timing_ = false;
  std::uint64_t generation_ = 0;
  platform::TaskHandle timer_;
};

// Shared between the commands and one relay task. `aborted` is set on the main thread before the task
// is cancelled; every event of the task is delivered on the main thread only while it is still clear,
// so nothing of an aborted task reaches the page after the command that aborted it. The cancellation
// itself ends whatever the task awaits, the connection's reads and writes included.
struct TaskControl {
  std::atomic<bool> aborted{false};
};

std::uint8_t os_seeded_random_byte() {
  thread_local std::mt19937 generator = [] {
    std::array<std::uint8_t, sizeof(std::uint32_t) * 8> seed_bytes{};
    if (!platform::random_bytes(seed_bytes)) {
      std::random_device device;
      for (auto& byte : seed_bytes) byte = static_cast<std::uint8_t>(device());
    }
    std::array<std::uint32_t, 8> words{};
    std::memcpy(words.data(), seed_bytes.data(), seed_bytes.size());
    std::seed_seq sequence(words.begin(), words.end());
    return std::mt19937(sequence);
  }();
  return static_cast<std::uint8_t>(generator() & 0xFF);
}

// Everything one relay task owns for its whole run.
struct RelayTask {
  shell::Application& app;
  std::string endpoint;
  platform::SecretString token;
  std::shared_ptr<AckQueue> queue;
  std::shared_ptr<TaskControl> control;
  std::shared_ptr<DeliveryHealth> health;
  std::function<Task<Wake>(std::chrono::milliseconds)> wait;
  std::function<std::uint8_t()> random_byte;
  std::chrono::milliseconds idle_limit = kIdleLimit;

  // `read` is the test flavour's time the text was read, 0 for none.
  void emit(std::string_view event, std::string payload, std::int64_t read = 0) const {
    if (control->aborted.load()) return;
    app.run_on_main_thread([app = &app, control = control, event = std::string(event),
                            payload = std::move(payload), read]() mutable {
      if (control->aborted.load()) return;
      relay_frame_marks::reached_main_loop(read, payload);
      app->emit_to(shell::kMainWindowLabel, event, std::move(payload));
    });
  }
  void emit_status(RelayStatus status, bool silent = false) const {
    if (control->aborted.load()) return;
    app.run_on_main_thread([app = &app, control = control, health = health, status, silent] {
      if (control->aborted.load()) return;
      app->emit_to(shell::kMainWindowLabel, kRelayStatusEvent,
                   nlohmann::json{{"status", status_text(status)}}.dump());
      health->status(status, silent);
    });
  }
  void emit_message(const std::string& text) const {
    const std::int64_t read = relay_frame_marks::frame_read();
    emit(kRelayMessageEvent, call_delivery::message_payload(text), read);
  }
  // Ends the task: later acknowledgements answer "RELAY_NOT_RUNNING" until the next start.
  void end() const { queue->close(); }
};

// Silence: the relay answered nothing within the idle limit, not even a ping.
enum class LoopEnd { Backoff, Silence, Reauthorize, QueueClosed };

// The acknowledgements taken from the queue and not yet handed to the socket, kept on the task's strand.
// A cancelled receive leaves Asio's channel refusing later sends, so the queue is read by one receiver
// for the task's whole life and the writer waits on `wake` instead, which any cancellation may end.
struct Inbox {
  explicit Inbox(const platform::Executor& executor) : wake(executor) {}
  std::deque<std::string> items;
  bool closed = false;
  bool connection_over = false;  // the reading side has ended; the writer stops too
  platform::Wakeup wake;
};

Task<void> drain_queue(AckQueue& queue, Inbox& inbox) {
  for (;;) {
    std::optional<std::string> text = co_await platform::receive<std::string>(queue);
    if (!text) {
      inbox.closed = true;
      inbox.wake.notify();
      co_return;
    }
    inbox.items.push_back(std::move(*text));
    inbox.wake.notify();
  }
}

// Forwards relay texts until the connection fails or the relay asks for a new token. Pings are
// answered inside the reads.
Task<LoopEnd> read_loop(platform::WebSocketClient& client, const RelayTask& task, Inbox& inbox) {
  for (;;) {
    auto text = co_await client.read_text();
    if (!text) {
      // Whatever ended the reading ends the writing too.
      inbox.connection_over = true;
      inbox.wake.notify();
      client.cancel();
      const platform::WebSocketClosed& closed = text.error();
      if (closed.reason == platform::WebSocketClosed::Reason::CloseFrame &&
          closed.close_code == kReauthorizationCloseCode)
        co_return LoopEnd::Reauthorize;
      if (closed.reason == platform::WebSocketClosed::Reason::IdleLimit) co_return LoopEnd::Silence;
      // Any other close, a message over the limit, a read error or the end of the stream.
      co_return LoopEnd::Backoff;
    }
    task.emit_message(*text);
  }
}

// Sends queued acknowledgements one at a time, in order. One stays in the inbox until it is handed to
// the socket, so a connection that ends first leaves it for the next one.
Task<LoopEnd> write_loop(platform::WebSocketClient& client, Inbox& inbox) {
  for (;;) {
    while (inbox.items.empty()) {
      if (inbox.closed) {
        client.cancel();
        co_return LoopEnd::QueueClosed;
      }
      if (inbox.connection_over) co_return LoopEnd::Backoff;
      co_await inbox.wake.wait();
      if (co_await platform::is_cancelled()) co_return LoopEnd::Backoff;
    }
    std::string text = std::move(inbox.items.front());
    inbox.items.pop_front();
    // A failed write loses this acknowledgement; the relay delivers its message again.
    if (inbox.connection_over) {
      inbox.items.push_front(std::move(text));
      co_return LoopEnd::Backoff;
    }
    if (auto written = co_await client.write_text(std::move(text)); !written) {
      client.cancel();
      co_return LoopEnd::Backoff;
    }
  }
}

Task<void> connection_loop(std::shared_ptr<RelayTask> task, Inbox& inbox) {
  std::uint32_t attempt = 0;
  for (;;) {
    bool silent = false;
    task->emit_status(RelayStatus::Connecting);
    auto executor = co_await platform::current_executor();
    auto connected = co_await platform::WebSocketClient::connect(
        executor, task->endpoint, task->token, kHandshakeTimeout, kMaxMessageBytes, task->idle_limit);
    if (task->control->aborted.load() || co_await platform::is_cancelled()) co_return;
    if (connected) {
      attempt = 0;
      task->emit_status(RelayStatus::Connected);
      platform::WebSocketClient& client = **connected;
      inbox.connection_over = false;
      std::variant<LoopEnd, LoopEnd> ended =
          co_await platform::first_of(read_loop(client, *task, inbox), write_loop(client, inbox));
      connected->reset();  // drops the connection without a closing handshake
      if (task->control->aborted.load() || co_await platform::is_cancelled()) co_return;
      LoopEnd end = std::visit([](LoopEnd value) { return value; }, ended);
      if (end == LoopEnd::Reauthorize) {
        task->emit_status(RelayStatus::ReauthorizationRequired);
        co_return;
      }
      if (end == LoopEnd::QueueClosed) co_return;
      silent = end == LoopEnd::Silence;
    } else {
      using Kind = platform::WebSocketConnectError::Kind;
      const auto& error = connected.error();
      if (error.kind == Kind::Cancelled) co_return;
      // A request that cannot be built (a control character in the token) or a refused token: only a
      // renewed token can help, so no retry.
      bool unbuildable =
          error.kind == Kind::InvalidToken || error.kind == Kind::InvalidUrl || error.kind == Kind::Forbidden;
      bool refused = error.kind == Kind::HandshakeRejected && error.http_status == kUnauthorizedStatus;
      if (unbuildable || refused) {
        task->emit_status(RelayStatus::ReauthorizationRequired);
        co_return;
      }
    }
    // An abort ends the connection before the task hears of it; it must not reach the backoff.
    if (task->control->aborted.load()) co_return;
    task->emit_status(RelayStatus::Disconnected, silent);
    attempt = std::min(attempt + 1, kMaxBackoffAttempt);
    if (co_await task->wait(call_delivery::backoff_delay(attempt, task->random_byte())) == Wake::Cancelled)
      co_return;
    if (task->control->aborted.load() || co_await platform::is_cancelled()) co_return;
  }
}

// The relay task. Whichever half ends first ends the other: a closed queue ends the task quietly, and
// a task that ends by itself closes the queue so that later acknowledgements are refused.
Task<void> run_connection_loop(std::shared_ptr<RelayTask> task) {
  Inbox inbox(co_await platform::current_executor());
  co_await platform::first_of(drain_queue(*task->queue, inbox), connection_loop(task, inbox));
  task->end();
}

// ---------------------------------------------------------------------------------------------------
// Parsing the relay base URL.

std::string_view host_of(std::string_view origin) {
  auto start = origin.find("://");
  return start == std::string_view::npos ? origin : origin.substr(start + 3);
}

bool is_special(std::string_view scheme) {
  return platform::web_default_port(scheme).has_value() || scheme == "file";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The state.

struct CallDeliveryState::Record {
  platform::TaskHandle task;
  bool holds_task = false;
  std::shared_ptr<AckQueue> sender;
  std::shared_ptr<TaskControl> control;
  // Outlives the tasks: an outage goes on across a renewal's new task.
  std::shared_ptr<DeliveryHealth> health = std::make_shared<DeliveryHealth>();
#if VIR_TEST_FLAVOUR
  BackoffSeams seams;
  std::chrono::milliseconds idle_limit{};
#endif

  // Asks the held task to abort and drops the queue; does not wait for the task.
  void abort_task() {
    if (control) control->aborted.store(true);
    if (holds_task) task.cancel();
    if (sender) sender->close();
    task = {};
    holds_task = false;
    sender.reset();
    control.reset();
  }
};

CallDeliveryState::CallDeliveryState() : record_(std::make_unique<Record>()) {}
CallDeliveryState::~CallDeliveryState() {
  std::lock_guard lock(mutex_);
  record_->abort_task();
  record_->health->shut_down();
}

void CallDeliveryState::observe_availability(DeliveryAvailabilityObserver observer) {
  std::lock_guard lock(mutex_);
  record_->health->observe(std::move(observer));
}

bool CallDeliveryState::available() {
  std::lock_guard lock(mutex_);
  return record_->health->available();
}

#if VIR_TEST_FLAVOUR
void CallDeliveryState::set_backoff_seams(BackoffSeams seams) {
  std::lock_guard lock(mutex_);
  record_->seams = std::move(seams);
}

void CallDeliveryState::set_idle_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  record_->idle_limit = limit;
}

void CallDeliveryState::set_outage_grace(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  record_->health->set_grace(grace);
}

platform::TaskHandle CallDeliveryState::relay_task() {
  std::lock_guard lock(mutex_);
  return record_->task;
}
#endif

struct CallDeliveryAccess {
  static std::mutex& mutex(CallDeliveryState& state) { return state.mutex_; }
  static CallDeliveryState::Record& record(CallDeliveryState& state) { return *state.record_; }
};

namespace call_delivery {

std::expected<std::string, Code> delivery_endpoint(std::string_view relay_base_url, Flavour flavour) {
  // A strict subset of the WHATWG URL parser: anything it would have to repair (white space,
  // backslashes, percent-encoded or international hosts, dot segments) is refused rather than guessed.
  auto parsed = boost::urls::parse_uri(relay_base_url);
  if (!parsed) return std::unexpected(kRelayUrlInvalid);
  const boost::urls::url_view& url = *parsed;
  std::string scheme = platform::ascii_lowered(url.scheme());
  if (!url.has_authority() || url.has_userinfo() || url.has_query() || url.has_fragment())
    return std::unexpected(kRelayUrlInvalid);

  std::string host;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = "[" + url.host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::name:
      host = platform::ascii_lowered(url.encoded_host());
      if (host.find('%') != std::string::npos) return std::unexpected(kRelayUrlInvalid);
      break;
    default:
      return std::unexpected(kRelayUrlInvalid);
  }
  if (host.empty()) return std::unexpected(kRelayUrlInvalid);

  std::optional<std::uint16_t> port;
  if (url.has_port() && !url.port().empty()) {
    std::string_view digits = url.port();
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > 65'535)
      return std::unexpected(kRelayUrlInvalid);
    if (platform::web_default_port(scheme) != value) port = static_cast<std::uint16_t>(value);
  }

  std::string_view path = url.encoded_path();
  if (path.empty() && is_special(scheme)) path = "/";
  if (path != "/") return std::unexpected(kRelayUrlInvalid);

  // The access token goes with the handshake: the production flavour reaches its own service only.
  const bool test = flavour == Flavour::Test;
  std::string socket_scheme;
  if (scheme == "https" &&
      (host == host_of(kProductionApiOrigin) || (test && host == host_of(kRelayStagingOrigin)))) {
    socket_scheme = "wss";
  } else if (scheme == "http" && test && (host == "localhost" || host == "127.0.0.1" || host == "[::1]")) {
    socket_scheme = "ws";
  } else {
    return std::unexpected(kRelayUrlForbidden);
  }
  std::string endpoint = socket_scheme + "://" + host;
  if (port) endpoint += ":" + std::to_string(*port);
  endpoint += kSocketPath;
  return endpoint;
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::uint8_t random_byte) {
  attempt = std::clamp<std::uint32_t>(attempt, 1, kMaxBackoffAttempt);
  return std::chrono::milliseconds((250u << attempt) + random_byte % 250u);
}

std::string message_payload(std::string_view text) {
  // Text frames are checked for UTF-8 by the WebSocket layer; the replacement only keeps an odd byte
  // from throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, Code> canonical_acknowledgement(std::string_view text) {
  if (text.size() > kMaxAcknowledgementBytes) return std::unexpected(kRelayAckInvalid);
  auto value = platform::parse_json(text, kMaxAcknowledgementBytes);
  if (!value) return std::unexpected(kRelayAckInvalid);
  platform::JsonRecordReader reader(*value);
  std::string spec_version = reader.required_string("specVersion", kMaxAcknowledgementBytes);
  std::string type = reader.required_string("type", kMaxAcknowledgementBytes);
  std::string event_id = reader.required_string("eventId", kMaxAcknowledgementBytes);
  if (!reader.finish()) return std::unexpected(kRelayAckInvalid);
  auto uuid = platform::parse_uuid(event_id);
  if (!uuid) return std::unexpected(kRelayAckInvalid);
  if (spec_version != "1.0" || type != "delivery.ack") return std::unexpected(kRelayAckInvalid);
  nlohmann::ordered_json record;
  record["specVersion"] = spec_version;
  record["type"] = type;
  record["eventId"] = platform::format_uuid(*uuid);
  auto written = platform::write_json(record);
  if (!written) return std::unexpected(kRelayAckInvalid);
  return std::move(*written);
}

namespace {

bool tls_ready() {
  // Loads OpenSSL's built-in provider once per process; a second caller finds it loaded.
  return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
}

}  // namespace

CommandResult<void> start_call_delivery(shell::Application& app, CallDeliveryState& state,
                                        platform::Runtime& runtime, std::string_view relay_base_url,
                                        std::string_view access_token) {
  if (!is_acceptable_access_token(access_token)) return std::unexpected(kRelayAccessTokenInvalid);
  if (!tls_ready()) return std::unexpected(kRelayTlsUnavailable);
  auto endpoint = delivery_endpoint(relay_base_url);
  if (!endpoint) return std::unexpected(endpoint.error());

  relay_frame_marks::watch(app);
  try {
    std::lock_guard lock(CallDeliveryAccess::mutex(state));
    CallDeliveryState::Record& record = CallDeliveryAccess::record(state);
    record.abort_task();

    auto task = std::make_shared<RelayTask>(RelayTask{
        .app = app,
        .endpoint = std::move(*endpoint),
        .token = platform::secret_string_from(access_token),
        .queue = std::make_shared<AckQueue>(runtime.executor(), std::numeric_limits<std::size_t>::max()),
        .control = std::make_shared<TaskControl>(),
        .health = record.health,
        .wait = [](std::chrono::milliseconds delay) { return platform::sleep_for(delay); },
        .random_byte = &os_seeded_random_byte,
    });
#if VIR_TEST_FLAVOUR
    if (record.seams.wait) task->wait = record.seams.wait;
    if (record.seams.random_byte) task->random_byte = record.seams.random_byte;
    if (record.idle_limit > std::chrono::milliseconds::zero()) task->idle_limit = record.idle_limit;
#endif
    record.sender = task->queue;
    record.control = task->control;
    record.task = runtime.spawn(run_connection_loop(task));
    record.holds_task = true;
    record.health->started(app, runtime);
  } catch (const std::exception&) {
    return std::unexpected(kRelayStateUnavailable);
  }
  return {};
}

CommandResult<void> stop_call_delivery(CallDeliveryState& state) {
  try {
    std::lock_guard lock(CallDeliveryAccess::mutex(state));
    CallDeliveryState::Record& record = CallDeliveryAccess::record(state);
    record.abort_task();
    record.health->stopped();
  } catch (const std::exception&) {
    return std::unexpected(kRelayStateUnavailable);
  }
  return {};
}

CommandResult<JsonText> get_call_delivery_availability(CallDeliveryState& state) {
  return JsonText{nlohmann::json{{"available", state.available()}}.dump()};
}

CommandResult<void> ack_call_delivery(CallDeliveryState& state, std::string_view serialized_acknowledgement) {
  auto text = canonical_acknowledgement(serialized_acknowledgement);
  if (!text) return std::unexpected(text.error());
  try {
    std::lock_guard lock(CallDeliveryAccess::mutex(state));
    CallDeliveryState::Record& record = CallDeliveryAccess::record(state);
    if (!record.sender) return std::unexpected(kRelayNotRunning);
    // The queue is unbounded, so a refusal means its receiving end has gone: the task has ended.
    if (!record.sender->try_send(boost::system::error_code{}, std::move(*text)))
      return std::unexpected(kRelayNotRunning);
  } catch (const std::exception&) {
    return std::unexpected(kRelayStateUnavailable);
  }
  return {};
}

void add_call_delivery_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime) {
  const WindowRule windows = main_window_only(kRelayCallerForbidden);
  dispatcher.add(
      "start_call_delivery", CommandMode::Sync, windows,
      [&runtime](shell::Application& app, CallDeliveryState& state, std::string relay_base_url,
                 std::string access_token) {
        return start_call_delivery(app, state, runtime, relay_base_url, access_token);
      },
      app_parameter, state_parameter<CallDeliveryState>("state"), argument<std::string>("relayBaseUrl"),
      argument<std::string>("accessToken"));
  dispatcher.add("stop_call_delivery", CommandMode::Sync, windows, &stop_call_delivery,
                 state_parameter<CallDeliveryState>("state"));
  dispatcher.add(
      "ack_call_delivery", CommandMode::Sync, windows,
      [](CallDeliveryState& state, std::string serialized_acknowledgement) {
        return ack_call_delivery(state, serialized_acknowledgement);
      },
      state_parameter<CallDeliveryState>("state"), argument<std::string>("serializedAcknowledgement"));
  dispatcher.add("get_call_delivery_availability", CommandMode::Sync, windows,
                 &get_call_delivery_availability, state_parameter<CallDeliveryState>("state"));
}

}  // namespace call_delivery

}  // namespace vir
