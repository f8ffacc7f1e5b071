#pragma once

// The shell on the headless backend for tests, its IPC calls going to an IpcDispatcher. It is built
// either bare, holding only what a component test registers, or as the program that `run`
// assembles. The test thread plays the main thread: call() and pump_until() run what was posted to it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/application_context.h"
#include "ipc/ipc_dispatcher.h"
#include "lib/startup.h"
#include "platform/runtime.h"
#include "shell/application.h"
#include "shell/headless.h"

namespace vir::test {

struct IpcAnswer {
  int status = 0;  // 0: no answer in time
  nlohmann::json body;
  std::string text;  // the body as it was written, keys in their order
};

// Runs each asynchronous job on a thread of its own; join() waits for all of them.
class JobThreads {
 public:
  ~JobThreads() { join(); }
  IpcDispatcher::AsyncRunner runner();
  void join();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

shell::WindowConfig window_named(std::string label, std::string url);

// The program's application context from the compiled asset table, built once per test process.
std::shared_ptr<const ApplicationContext> program_context();

// How the program is assembled. The single instance is off unless a test asks for it with its own key.
struct HeadlessOptions {
  ShellOverrides overrides;
  std::vector<std::string> argv{"vir-evazove"};
  std::vector<std::string> deep_link_schemes;  // empty: the configuration's
  std::optional<std::string> single_instance_key;
  std::vector<shell::WindowConfig> extra_windows;
  bool main_starts_hidden = false;
  // The run time the task commands reach through the application, as `run` registers it.
  std::shared_ptr<platform::Runtime> runtime;
};

class HeadlessShell {
 public:
  using RegisterStates = std::function<void(shell::ApplicationBuilder&)>;

  // A bare shell with the windows `main` and `call-popup`, the states `register_states` registers and
  // the commands of `dispatcher`; already begun, its page events so far cleared. Throws when the
  // shell cannot be built.
  // `adjust` may change the configuration (more windows, an opener program) before the shell is built.
  using AdjustConfig = std::function<void(shell::ApplicationConfig&)>;
  HeadlessShell(const RegisterStates& register_states, std::shared_ptr<IpcDispatcher> dispatcher,
                std::string bundle_identifier = "de.zez-ov.cti.test", const AdjustConfig& adjust = {});

  // The program as `run` assembles it: the real application context, the early states, the three
  // hooks and the plug-in settings, with a dispatcher of its own that holds none of the program's
  // commands yet. Not begun: the test sees what HeadlessBackend::begin does.
  static std::expected<HeadlessShell, shell::ShellError> program(IpcDispatcher::AsyncRunner runner,
                                                                 HeadlessOptions options = {});

  shell::Application& app() { return *app_; }
  shell::HeadlessBackend& backend() { return *backend_; }
  IpcDispatcher& dispatcher() { return *dispatcher_; }

  // A call from the page of the window `label`; waits for its answer (asynchronous commands included).
  IpcAnswer call(std::string label, std::string command,
                 const nlohmann::json& arguments = nlohmann::json::object(),
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs posted main-thread work until `done` answers true or `timeout` passes; returns `done()`.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Payloads of `event` that reached the page of `label` so far, in order.
  std::vector<std::string> events(std::string_view event, std::string_view label = "main");
  std::size_t event_count() const { return backend_->page_events().size(); }

 private:
  HeadlessShell(std::shared_ptr<IpcDispatcher> dispatcher, std::unique_ptr<shell::Application> app,
                shell::HeadlessBackend* backend);

  std::shared_ptr<IpcDispatcher> dispatcher_;
  std::unique_ptr<shell::Application> app_;
  shell::HeadlessBackend* backend_ = nullptr;
};

}  // namespace vir::test
