#include "support/connector_harness.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/http.h"
#include "support/eventually.h"
#include "support/identity_harness.h"

namespace vir::test {

// The catalog is copied once into a static, so the returned reference stays valid after the call
// and can be kept by a test.
const business_connectors::RuntimeProvider& provider(std::string_view key) {
  static const auto catalog = *business_connectors::runtime_catalog();
  for (const auto& p : catalog)
    if (p.provider_key == key) return p;
  throw std::runtime_error("no provider");
}

const business_connectors::RuntimeOperation& operation(std::string_view key, std::string_view id) {
  auto found = business_connectors::find_operation(provider(key), id);
  if (!found) throw std::runtime_error("no operation");
  return **found;
}

RecordingClock::RecordingClock()
    : now_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) {}

// Static with an explicit `self` because a coroutine copies its parameters into its frame, while a
// coroutine lambda would reach its captures through a closure that may be gone. The clock does not
// move: after a recorded wait of 5 s, now() returns what it did before.
platform::Task<platform::Wake> RecordingClock::record(RecordingClock* self,
                                                      std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(self->mutex_);
    self->waits_.push_back(duration);
  }
  co_return platform::Wake::Elapsed;
}

business_connectors::ConnectorClock RecordingClock::clock() {
  return {[this](std::chrono::milliseconds duration) { return record(this, duration); },
          [this] { return now(); }};
}

std::vector<std::chrono::milliseconds> RecordingClock::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

void RecordingClock::clear() {
  std::lock_guard lock(mutex_);
  waits_.clear();
}

void RecordingClock::set_now(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

std::chrono::system_clock::time_point RecordingClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

namespace {

const TestCertificate& business_hosts_certificate() {
  // Issued once per process and shared by the servers. The names have to cover the hosts that the
  // BusinessApiServer constructor redirects, or the TLS host check fails for the one left out.
  static const TestCertificate certificate = issue_test_certificate(
      "DNS:api.hubapi.com,DNS:api.lexware.io,DNS:graph.microsoft.com,DNS:api.superchat.com");
  return certificate;
}

}  // namespace

BusinessApiServer::BusinessApiServer(HttpTestHandler handler)
    : server_(std::move(handler), HttpTestScheme::Https, business_hosts_certificate()) {
  // The port is known only once `server_` has been constructed. An entry joins the real host, 443,
  // the loopback address and this port, so a connection meant for the host's port 443 ends at the
  // local server.
  const std::string port = std::to_string(server_.port());
  std::vector<std::string> connect_to;
  for (const char* host : {"api.hubapi.com", "api.lexware.io", "graph.microsoft.com", "api.superchat.com"})
    connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + port);
  platform::set_http_test_overrides(
      platform::HttpTestOverrides{{}, std::move(connect_to), test_ca().ca_file});
}

// Installs empty overrides, not the ones in force before the constructor, so the lifetimes of two
// servers must not overlap. This body runs before `server_` is destroyed, so the redirect ends
// before the server does.
BusinessApiServer::~BusinessApiServer() { platform::set_http_test_overrides(platform::HttpTestOverrides{}); }

HttpTestResponse json_answer(int status, const nlohmann::json& body) {
  HttpTestResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = body.dump();
  return response;
}

void RecordingDatasets::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> RecordingDatasets::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

business_connectors::LocalDatasetProvider RecordingDatasets::provider() {
  business_connectors::LocalDatasetProvider datasets;
  datasets.hydrate = [this](shell::Application&, BusinessCredentialVault&,
                            std::string_view key) -> std::expected<std::optional<nlohmann::json>, Code> {
    note("hydrate:" + std::string(key));
    return payload;
  };
  datasets.delete_dataset = [this](shell::Application&, std::string_view key) -> std::expected<void, Code> {
    note("delete:" + std::string(key));
    if (delete_failure) return std::unexpected(*delete_failure);
    return {};
  };
  // The call is noted first, as `lookup:hubspot:none` when there is no body. The mutex is free
  // again before the hook runs, so the hook may call calls(); `answer` is read after the hook,
  // which can therefore still change it.
  auto answering = [this](std::string kind) {
    return [this, kind](shell::Application&, BusinessCredentialVault&, std::string_view key,
                        const std::optional<nlohmann::json>& body) -> std::expected<nlohmann::json, Code> {
      note(kind + ":" + std::string(key) + ":" + (body ? body->dump() : "none"));
      if (during_answer) during_answer();
      return answer;
    };
  };
  datasets.lookup = answering("lookup");
  datasets.search = answering("search");
  return datasets;
}

RecordingOpener::RecordingOpener() {
  char pattern[] = "/tmp/vir-opener-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("RecordingOpener: no directory");
  dir = pattern;
  program = dir / "open";
  record = dir / "opened";
  // Appends one line per argument. The temporary stream closes at the end of the statement, so the
  // script is complete on disk before it is made executable.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.native() +
                                "'; done\n";
  ::chmod(program.c_str(), 0700);
}

RecordingOpener::~RecordingOpener() {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
}

// Each try rereads the whole file, hence the clear; until the first URL arrives there is no file
// and the list is empty. On timeout the lines found so far are returned, so the caller has to
// check the size. A `count` of 0 returns after one read.
std::vector<std::string> RecordingOpener::opened(std::size_t count, std::chrono::milliseconds timeout) const {
  std::vector<std::string> lines;
  eventually(
      [&] {
        lines.clear();
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines.size() >= count;
      },
      timeout, std::chrono::milliseconds(5));
  return lines;
}

ConnectorHarness::ConnectorHarness() : runtime_(std::make_shared<platform::Runtime>(4)) {
  auto dispatcher = std::make_shared<IpcDispatcher>(jobs_.runner());
  auto environment = std::make_shared<business_connectors::ConnectorEnvironment>();
  environment->datasets = datasets.provider();
  environment->clock = clock.clock();
  business_connectors::add_business_connector_commands(*dispatcher, std::move(environment));
  shell_ = std::make_unique<HeadlessShell>(
      [this](shell::ApplicationBuilder& builder) {
        if (!builder.manage_shared(runtime_) || !builder.manage<LocalAccountScope>(keychain_) ||
            !builder.manage<BusinessCredentialVault>(kBusinessVaultService, keychain_))
          throw std::runtime_error("ConnectorHarness: states not registered");
      },
      dispatcher, "de.zez-ov.cti.test",
      [this](shell::ApplicationConfig& config) {
        config.windows.push_back(window_named("popup-preview", "/popup-preview"));
        config.plugins.opener.program = opener.program.native();
      });
}

ConnectorHarness::~ConnectorHarness() {
  // Jobs are joined while the runtime and the shell still exist, so one that is still running
  // keeps what it uses.
  jobs_.join();
  runtime_->stop();
}

IpcAnswer ConnectorHarness::call(std::string label, std::string command, const nlohmann::json& arguments) {
  return shell_->call(std::move(label), std::move(command), arguments);
}

IpcAnswer ConnectorHarness::call_text(std::string label, std::string command, std::string arguments) {
  auto answer = shell_->backend().invoke(std::move(label), std::move(command), std::move(arguments));
  shell_->pump_until([&] { return answer->status.has_value(); });
  if (!answer->status) return {};
  return {*answer->status, nlohmann::json::parse(answer->body_json), answer->body_json};
}

std::vector<IpcAnswer> ConnectorHarness::call_together(std::string label, std::string command,
                                                       const std::vector<nlohmann::json>& arguments) {
  // The calls are all invoked before the loop is pumped, so they are pending together. An
  // unanswered one leaves a default answer in its place: if the second of three gets no status,
  // the third answer is still at index 2.
  std::vector<std::shared_ptr<shell::HeadlessBackend::Answer>> pending;
  pending.reserve(arguments.size());
  for (const auto& argument : arguments)
    pending.push_back(shell_->backend().invoke(label, command, argument.dump()));
  shell_->pump_until(
      [&] {
        return std::ranges::all_of(pending, [](const auto& answer) { return answer->status.has_value(); });
      },
      std::chrono::minutes(2));
  std::vector<IpcAnswer> answers;
  answers.reserve(pending.size());
  for (const auto& answer : pending) {
    if (answer->status)
      answers.push_back({*answer->status, nlohmann::json::parse(answer->body_json), answer->body_json});
    else
      answers.emplace_back();
  }
  return answers;
}

std::string ConnectorHarness::code_of(const IpcAnswer& answer) const {
  if (answer.status == 200) return "OK:" + answer.text;
  // A JSON string body gives its content without the quotes, so a test can compare it with a plain
  // code; other bodies are returned as raw text.
  return answer.body.is_string() ? answer.body.get<std::string>() : answer.text;
}

std::string ConnectorHarness::current_scope() {
  auto guard = scope().guard_operation(std::nullopt, ScopeExpectation::Optional);
  if (!guard) throw std::runtime_error("ConnectorHarness: scope unavailable");
  return platform::format_uuid(guard->scope());
}

std::optional<std::string> ConnectorHarness::stored(std::string_view provider) const {
  auto item = keychain_.stored(kBusinessVaultService, provider);
  if (!item) return std::nullopt;
  return text_of(*item);
}

void ConnectorHarness::put(std::string_view provider, std::string_view value) {
  keychain_.put(kBusinessVaultService, provider, bytes_of(value));
}

}  // namespace vir::test
