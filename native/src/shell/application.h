#pragma once

// The desktop shell as components and lib see it: the application handle with its configuration,
// state registry, events and run, over the parts in their own headers (windows, IPC calls, assets,
// tray, plug-ins), which it includes. No GTK or WebKit type appears here; a backend (the real `gtk`
// one or the `headless` one of the tests) is chosen when the application is built.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "shell/asset_protocol.h"
#include "shell/ipc_call.h"
#include "shell/plugin_settings.h"
#include "shell/shell_error.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace vir::shell {

class Backend;

// ---------------------------------------------------------------------------------------------------
// Building and running.

struct ApplicationConfig {
  std::string bundle_identifier{};
  std::string product_name{};
  std::string version{};
  // The windows created on the first ready turn, before the setup hook (only "main" here).
  std::vector<WindowConfig> windows{};
  std::shared_ptr<const AssetProvider> assets{};
  std::shared_ptr<const AccessAuthority> access{};
  PluginSettings plugins{};
  // Original argv of this process (argv[0] first); read by the single-instance and deep-link plug-ins.
  std::vector<std::string> argv{};
};

// Reopen comes only from desktops that have a dock; on Linux a second start reaches the
// single-instance handler instead.
enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind{};
  bool has_visible_windows = false;  // Reopen
  int exit_code = 0;                 // ExitRequested, Exit
};

using SetupHook = std::function<std::expected<void, ShellError>(Application&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(Application&, const RunEvent&)>;
using EventHandler = std::function<void(Application&, const std::string& payload_json)>;
using ListenerId = std::uint64_t;

namespace detail {
std::string type_name(const std::type_info& type);
std::string already_managed_message(const std::type_info& type);
struct StateRegistry {
  mutable std::mutex mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;
  // False when the type is already registered; the new value is discarded.
  bool insert(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;
};
}  // namespace detail

class ApplicationBuilder {
 public:
  ApplicationBuilder();
  ~ApplicationBuilder();

  // Registers the one instance of T. A second registration of the same type fails with
  // "state for type '<T>' is already being managed"; start-up stops on it.
  template <typename T, typename... Args>
  [[nodiscard]] std::expected<void, ShellError> manage(Args&&... args) {
    if (!states_->insert(typeid(T), std::make_shared<T>(std::forward<Args>(args)...)))
      return std::unexpected(ShellError{detail::already_managed_message(typeid(T))});
    return {};
  }

  // Registers an instance that also lives elsewhere (the async run time, shared with the dispatcher).
  template <typename T>
  [[nodiscard]] std::expected<void, ShellError> manage_shared(std::shared_ptr<T> instance) {
    if (!states_->insert(typeid(T), std::move(instance)))
      return std::unexpected(ShellError{detail::already_managed_message(typeid(T))});
    return {};
  }

  ApplicationBuilder& setup(SetupHook hook);
  ApplicationBuilder& on_window_event(WindowEventHandler handler);
  ApplicationBuilder& invoke_handler(IpcHandler handler);

  // Builds with the GTK backend (needs a display). A second instance ends the process here with 0.
  std::expected<std::unique_ptr<Application>, ShellError> build(ApplicationConfig config);
  // Builds with the given backend (the headless one in tests).
  std::expected<std::unique_ptr<Application>, ShellError> build(ApplicationConfig config,
                                                                std::unique_ptr<Backend> backend);

 private:
  std::shared_ptr<detail::StateRegistry> states_;
  SetupHook setup_;
  WindowEventHandler window_event_handler_;
  IpcHandler ipc_handler_;
};

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the event loop: creates the configured windows, calls the setup hook (its error ends the run
  // with "Failed to setup app: error encountered during setup hook: <text>" on stderr and status 1),
  // then Ready, then every later run event. Returns the exit code; a requested restart re-executes
  // the program after the clean-up instead of returning.
  int run(RunEventHandler handler = {});

  const ApplicationConfig& config() const { return config_; }

  // State registry; safe from any thread.
  template <typename T>
  T* try_state() const {
    return static_cast<T*>(states_->find(typeid(T)).get());
  }
  // Precondition: T is registered.
  template <typename T>
  T& state() const {
    return *try_state<T>();
  }
  // At run time a duplicate keeps the registered instance and discards the new one (returns false).
  template <typename T, typename... Args>
  bool manage(Args&&... args) {
    return states_->insert(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }

  // Windows (main thread).
  std::optional<Window> get_window(std::string_view label);
  std::vector<std::string> window_labels() const;
  // Fails when the label is taken or the url is not an app route. Pop-ups share main's web process.
  std::expected<Window, ShellError> create_window(WindowConfig config);
  std::optional<Monitor> primary_monitor() const;
  std::vector<Monitor> available_monitors() const;

  // Events (any thread). Each reaches the native listeners of the event and the target pages.
  void emit(std::string_view event, std::string payload_json);
  void emit_to(std::string_view label, std::string_view event, std::string payload_json);
  // Hears events emitted natively or by pages; main thread.
  ListenerId listen(std::string event, EventHandler handler);
  void unlisten(ListenerId id);

  // Any thread; runs the task on the main thread in posting order.
  void run_on_main_thread(std::function<void()> task);
  bool on_main_thread() const;

  // Ends the event loop with that code after the exit clean-up (tray removed, windows destroyed,
  // single-instance lock released). Any thread.
  void exit(int code);
  // As exit(0), then starts the program again with its original arguments, by the path it was started
  // from (recorded when the process loaded, so an update that replaced the file is what starts).
  void restart();

  // Tray (main thread). Replaces a tray created before.
  std::expected<void, ShellError> create_tray(TrayConfig config);
  void remove_tray();
  // With a title, the tray asks for attention: its attention icon, and the title as its title and
  // tooltip; without one it shows its icon and tooltip again. The menu stays. Kept across a rebuild of
  // the indicator; a new tray starts without. Fails when there is no tray.
  std::expected<void, ShellError> set_tray_attention(std::optional<std::string> title);

  // Plug-ins; null when switched off.
  DeepLink* deep_link();
  Autostart* autostart();
  // Hands a URL to the desktop's opener (xdg-open), without the scope; what is handed on is the URL
  // parsed and re-serialised in normal form, and a text that does not parse as an absolute URL is
  // refused.
  std::expected<void, ShellError> open_url(std::string_view url);

  // The backend only: entry points for what pages and the desktop report.
  struct Internal;
  Internal& internal() { return *internal_; }

 private:
  friend class ApplicationBuilder;
  Application(ApplicationConfig config, std::shared_ptr<detail::StateRegistry> states);

  ApplicationConfig config_;
  std::shared_ptr<detail::StateRegistry> states_;
  std::unique_ptr<Internal> internal_;
};

}  // namespace vir::shell
