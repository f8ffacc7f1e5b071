#pragma once

// Test helpers for the business connectors: a clock whose waits are recorded and end at once, a task
// runner, an HTTPS double that answers for the four business API hosts through the HTTP layer's
// connect-to seam, a recording stand-in for the local dataset, and the connector commands on a
// headless shell.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connectors/business_connectors.h"
#include "connectors/business_credential_vault.h"
#include "identity/local_account_scope.h"
#include "platform/keychain.h"
#include "platform/runtime.h"
#include "support/headless_shell.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"

namespace vir::test {

inline constexpr std::string_view kBusinessVaultService = "de.zez-ov.cti.test.business-connectors";

// The embedded catalog's provider and operation of that key and id; throws when there is none.
const business_connectors::RuntimeProvider& provider(std::string_view key);
const business_connectors::RuntimeOperation& operation(std::string_view key, std::string_view id);

// Waits end at once and are recorded; the wall clock stands where the test puts it.
class RecordingClock {
 public:
  RecordingClock();
  business_connectors::ConnectorClock clock();
  std::vector<std::chrono::milliseconds> waits() const;
  void clear();
  void set_now(std::chrono::system_clock::time_point now);
  std::chrono::system_clock::time_point now() const;

 private:
  static platform::Task<platform::Wake> record(RecordingClock* self, std::chrono::milliseconds duration);
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  std::chrono::system_clock::time_point now_;
};

// Runs `task` on `runtime` and waits for its result on the calling thread (never a worker).
template <typename T>
T run_to_end(platform::Runtime& runtime, platform::Task<T> task) {
  std::optional<T> result;
  auto body = [](platform::Task<T> inner, std::optional<T>* out) -> platform::Task<void> {
    out->emplace(co_await std::move(inner));
  };
  auto handle = runtime.spawn(body(std::move(task), &result));
  handle.wait();
  if (!result) throw std::runtime_error("run_to_end: the task did not finish");
  return std::move(*result);
}

// One HTTPS server presenting a certificate for api.hubapi.com, api.lexware.io, graph.microsoft.com and
// api.superchat.com; while it lives, requests to those hosts on port 443 reach it, the URL, Host and
// server name unchanged.
class BusinessApiServer {
 public:
  explicit BusinessApiServer(HttpTestHandler handler);
  ~BusinessApiServer();
  BusinessApiServer(const BusinessApiServer&) = delete;
  BusinessApiServer& operator=(const BusinessApiServer&) = delete;

  std::vector<HttpTestRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }
  // As the providers' servers do: a connection stays open for the next request.
  void keep_connections() { server_.keep_connections(); }

 private:
  HttpTestServer server_;
};

// A JSON answer of the double.
HttpTestResponse json_answer(int status, const nlohmann::json& body);

// The local dataset as the commands see it: records each call, answers what the test sets.
class RecordingDatasets {
 public:
  business_connectors::LocalDatasetProvider provider();
  std::vector<std::string> calls() const;

  std::optional<nlohmann::json> payload;             // hydrate: none means no dataset
  std::optional<Code> delete_failure;                // delete_dataset fails with it
  nlohmann::json answer = nlohmann::json::object();  // lookup and search
  // Called inside lookup and search, while the command holds the scope lock.
  std::function<void()> during_answer;

 private:
  void note(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An opener program that writes each URL it is given to a file.
struct RecordingOpener {
  RecordingOpener();
  ~RecordingOpener();
  // The URLs opened so far, waiting up to `timeout` for at least `count`.
  std::vector<std::string> opened(std::size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::filesystem::path dir;
  std::filesystem::path program;
  std::filesystem::path record;
};

// The seven connector commands on a headless shell with the windows main, call-popup and
// popup-preview, on an in-memory keychain and a recording clock.
class ConnectorHarness {
 public:
  ConnectorHarness();
  ~ConnectorHarness();

  IpcAnswer call(std::string label, std::string command, const nlohmann::json& arguments);
  // The arguments as a text, for what a JSON value cannot hold (a key given twice).
  IpcAnswer call_text(std::string label, std::string command, std::string arguments);
  // The calls at once, as a page sends them without waiting; their answers in the same order.
  std::vector<IpcAnswer> call_together(std::string label, std::string command,
                                       const std::vector<nlohmann::json>& arguments);
  // The answer's code, or its value's text when it succeeded.
  std::string code_of(const IpcAnswer& answer) const;

  shell::Application& app() { return shell_->app(); }
  BusinessCredentialVault& vault() { return app().state<BusinessCredentialVault>(); }
  LocalAccountScope& scope() { return app().state<LocalAccountScope>(); }
  platform::InMemoryKeychain& keychain() { return keychain_; }
  std::string current_scope();
  std::optional<std::string> stored(std::string_view provider) const;
  void put(std::string_view provider, std::string_view value);

  TempHome home;
  RecordingClock clock;
  RecordingDatasets datasets;
  RecordingOpener opener;

 private:
  platform::InMemoryKeychain keychain_;
  std::shared_ptr<platform::Runtime> runtime_;
  JobThreads jobs_;
  std::unique_ptr<HeadlessShell> shell_;
};

}  // namespace vir::test
