/*
 * Builds a complete application without a display and hands it back with its dispatcher and
 * backend for a test to drive. build_headless_app joins the parts: the caller's runner goes into
 * the dispatcher, states and hooks into the builder, and the shared context plus HeadlessOptions
 * become the configuration. ThreadRunner can supply that runner and must outlive the dispatcher,
 * because the function it returns keeps a pointer to it.
 */
#pragma once

// The program assembled as `run` assembles it, on the headless backend: the real application context,
// the early states, the three hooks and the plug-in settings. The single instance is off unless a
// test asks for it with its own key.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/application_context.h"
#include "lib/ipc_dispatcher.h"
#include "lib/startup.h"
#include "shell/headless.h"

namespace vir::test {

// Runs each asynchronous job on a thread of its own; join() waits for all of them.
class ThreadRunner {
 public:
  ~ThreadRunner() { join(); }
  IpcDispatcher::AsyncRunner runner() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(job));
    };
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock but joined without it: a job that starts another needs the same
      // mutex, and joining while holding it would deadlock.
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

inline std::shared_ptr<const ApplicationContext> program_context() {
  // Built once per process and shared by all callers. A failed build throws and leaves the static
  // unset, so the next call tries again.
  static std::shared_ptr<const ApplicationContext> context = [] {
    auto built = build_application_context(compiled_embedded_asset_table());
    if (!built) throw std::runtime_error(built.error());
    return std::make_shared<const ApplicationContext>(std::move(*built));
  }();
  return context;
}

struct HeadlessOptions {
  ShellOverrides overrides;
  std::vector<std::string> argv{"vir-evazove"};
  std::vector<std::string> deep_link_schemes;  // empty: the configuration's
  std::optional<std::string> single_instance_key;
  std::vector<shell::WindowConfig> extra_windows;
  bool main_starts_hidden = false;
};

struct HeadlessApp {
  std::shared_ptr<IpcDispatcher> dispatcher;
  std::unique_ptr<shell::Application> app;
  // Not owned: app holds the backend, so this pointer is valid only as long as app is.
  shell::HeadlessBackend* backend = nullptr;
};

inline std::expected<HeadlessApp, shell::ShellError> build_headless_app(IpcDispatcher::AsyncRunner runner,
                                                                        HeadlessOptions options = {}) {
  HeadlessApp built;
  built.dispatcher = std::make_shared<IpcDispatcher>(std::move(runner));
  shell::ApplicationBuilder builder;
  if (auto registered = register_startup_states(builder); !registered)
    return std::unexpected(registered.error());
  auto slot = std::make_shared<ContextSlot>(ContextSlot{program_context()});
  install_hooks(builder, slot, built.dispatcher);

  shell::ApplicationConfig config = shell_configuration(program_context(), options.argv, options.overrides);
  // Giving a key is what switches the single instance on.
  config.plugins.single_instance.enabled = options.single_instance_key.has_value();
  config.plugins.single_instance.key = options.single_instance_key.value_or("");
  if (!options.deep_link_schemes.empty()) config.plugins.deep_link.schemes = options.deep_link_schemes;
  if (options.main_starts_hidden) config.windows.front().visible = false;
  // Appended after the configuration's own windows, so front() above still means the first
  // configured one.
  for (auto& window : options.extra_windows) config.windows.push_back(window);

  auto backend = std::make_unique<shell::HeadlessBackend>();
  // Taken before the move into build(), which leaves the unique_ptr empty.
  built.backend = backend.get();
  auto app = builder.build(std::move(config), std::move(backend));
  if (!app) return std::unexpected(app.error());
  built.app = std::move(*app);
  return built;
}

inline shell::WindowConfig window_named(std::string label, std::string url) {
  shell::WindowConfig config;
  config.label = std::move(label);
  config.url = std::move(url);
  return config;
}

}  // namespace vir::test
