#pragma once

// The desktop shell as components and lib see it: the application handle, windows by label, events,
// the IPC entry point, the tray and the plug-ins. No GTK or WebKit type appears here; a backend (the
// real `gtk` one or the `headless` one of the tests) is chosen when the application is built.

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

#include "shell/updater.h"

namespace vir::shell {

// Free text of the shell's own failures; never one of the components' codes.
struct ShellError {
  std::string message{};
};

class Application;
class Backend;

// ---------------------------------------------------------------------------------------------------
// Geometry. Logical pixels are what the page and the window configuration speak; physical pixels are
// logical times the scale factor, which is what the size/position queries answer.

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct PhysicalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
struct PhysicalPosition {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

struct Monitor {
  std::string name{};
  double scale_factor = 1;
  PhysicalPosition position{};
  PhysicalSize size{};
  PhysicalPosition work_area_position{};
  PhysicalSize work_area_size{};
};

// ---------------------------------------------------------------------------------------------------
// Windows.

// What a close request from the desktop (the window's close button, the window manager) does. Destroy:
// the window-event hook may prevent it, otherwise the window goes. LeaveToPages: pages hear
// vir://window/close-requested and the window stays until a page (or the program) closes it, so a
// page can first save what it needs to. Window::close() and plugin:window|close close either kind.
enum class CloseRequests { Destroy, LeaveToPages };

struct WindowConfig {
  std::string label{};
  std::string title{};
  // An app route such as "/" or "/call-popup"; always served from the app's own origin.
  std::string url = "/";
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size{};
  std::optional<LogicalSize> max_size{};
  std::optional<LogicalPosition> position{};
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool visible = true;
  CloseRequests close_requests = CloseRequests::Destroy;
};

enum class WindowEventKind { CloseRequested, Focused, Moved, Resized, ScaleFactorChanged, Destroyed };

struct WindowEvent {
  explicit WindowEvent(WindowEventKind kind) : kind(kind) {}

  WindowEventKind kind{};
  bool focused = false;         // Focused: gained (true) or lost (false)
  PhysicalPosition position{};  // Moved
  PhysicalSize size{};          // Resized
  double scale_factor = 1;      // ScaleFactorChanged

  // Only a CloseRequested event can be prevented; the window then stays as it is.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// The label of the program's main window, the only one most commands answer.
inline constexpr std::string_view kMainWindowLabel = "main";

// A window addressed by its label. The handle holds no backend object: every operation looks the label
// up again and fails with a ShellError once the window is gone. Use it on the main thread only
// (post from elsewhere with Application::run_on_main_thread).
class Window {
 public:
  const std::string& label() const { return label_; }
  Application& app() const { return *app_; }

  std::expected<void, ShellError> show();
  std::expected<void, ShellError> hide();
  std::expected<void, ShellError> unminimize();
  std::expected<void, ShellError> set_focus();
  // A close request of the program: the window-event hook sees CloseRequested and may prevent it;
  // otherwise destroyed, also a window whose desktop close requests are left to its pages.
  std::expected<void, ShellError> close();
  // Destroys without asking the hook.
  std::expected<void, ShellError> destroy();
  std::expected<void, ShellError> center();
  std::expected<void, ShellError> set_size(LogicalSize size);
  std::expected<void, ShellError> set_min_size(std::optional<LogicalSize> size);
  std::expected<void, ShellError> set_position(LogicalPosition position);
  std::expected<void, ShellError> set_physical_position(PhysicalPosition position);

  std::expected<PhysicalSize, ShellError> inner_size() const;
  std::expected<PhysicalSize, ShellError> outer_size() const;
  std::expected<PhysicalPosition, ShellError> inner_position() const;
  std::expected<PhysicalPosition, ShellError> outer_position() const;
  std::expected<double, ShellError> scale_factor() const;
  std::expected<bool, ShellError> is_visible() const;
  std::expected<bool, ShellError> is_minimized() const;
  std::expected<bool, ShellError> is_focused() const;
  std::expected<std::optional<Monitor>, ShellError> current_monitor() const;

 private:
  friend class Application;
  Window(Application& app, std::string label) : app_(&app), label_(std::move(label)) {}
  Application* app_;
  std::string label_;
};

// ---------------------------------------------------------------------------------------------------
// IPC.

struct IpcRequest {
  std::string command{};  // as the page named it, percent-decoded
  std::string body_json;  // the arguments object as JSON text ("{}" when the page sent none)
  std::string caller_label{};
};

// Answers one call exactly once. Copies share the call: the first resolve/reject wins, later ones are
// ignored. Callable from any thread (the answer is posted to the main thread). When the last copy goes
// away unanswered, the call is rejected with status 500 and "IPC call was dropped without an answer".
class IpcResponder {
 public:
  struct Call;
  explicit IpcResponder(std::shared_ptr<Call> call) : call_(std::move(call)) {}

  // Status 200 with the JSON value.
  void resolve(std::string json_text) const;
  // Any other status with the failure as JSON (a command's code is a JSON string).
  void reject(int status, std::string json_text) const;
  bool answered() const;

 private:
  std::shared_ptr<Call> call_;
};

using IpcHandler = std::function<void(Application&, IpcRequest, IpcResponder)>;

// Decides which window may call which shell operation ("plugin:<name>|<op>"). Supplied by context.
class AccessAuthority {
 public:
  virtual ~AccessAuthority() = default;
  // nullopt: allowed. Otherwise the refusal text the page receives (status 403).
  virtual std::optional<std::string> check(std::string_view caller_label,
                                           std::string_view operation_key) const = 0;
};

// ---------------------------------------------------------------------------------------------------
// Assets served at vir://localhost/. Supplied by context.

struct Asset {
  std::string mime_type{};
  std::string bytes{};  // the plain body
  // Sent as the Content-Security-Policy response header when present.
  std::optional<std::string> content_security_policy{};
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Answers one exact key ("/index.html", "/assets/x-1a2b3c4d.js"); nullopt when absent or unreadable.
  // The shell decodes the request path and walks the fallback order (key, key + ".html",
  // key + "/index.html", "/index.html") itself. May be called from any thread, concurrently.
  virtual std::optional<Asset> lookup(std::string_view key) const = 0;
};

// ---------------------------------------------------------------------------------------------------
// Tray.

struct TrayMenuItem {
  std::string id{};
  std::string text{};
  bool enabled = true;
};

struct TrayIcon {
  int width = 0;
  int height = 0;
  std::string rgba{};  // width * height * 4 bytes, straight alpha
};

struct TrayConfig {
  std::string id{};
  // The indicator's title, which status-notifier hosts show as the tooltip.
  std::string tooltip{};
  std::string title{};  // the text shown beside the icon; empty: none
  std::optional<TrayIcon> icon{};
  std::vector<TrayMenuItem> menu{};
  // Called on the main thread with the chosen item's id.
  std::function<void(Application&, const std::string& item_id)> on_menu_event{};
};

// ---------------------------------------------------------------------------------------------------
// Plug-ins.

// (app, argv, cwd) of a second start, called on the single-instance listener's thread.
using SecondInstanceHandler =
    std::function<void(Application&, std::vector<std::string> argv, std::string cwd)>;
// URLs opened while running (launch URLs are read with DeepLink::current()); main thread.
using OpenUrlHandler = std::function<void(Application&, std::vector<std::string> urls)>;

enum class SchemeRegistration { AtStart, Never };

struct PluginSettings {
  struct SingleInstance {
    bool enabled = true;
    // Instances with the same key hand over to each other; empty means the bundle identifier.
    // Tests give each run its own key.
    std::string key{};
    SecondInstanceHandler on_second_instance{};
  } single_instance;

  struct DeepLink {
    bool enabled = true;
    // Schemes whose URLs in argv (own or handed over) count as opened URLs, e.g. "vir-evazove".
    std::vector<std::string> schemes{};
    // Writes the desktop entry with MimeType=x-scheme-handler/<scheme> for each scheme; an entry that
    // cannot be written is logged and the start goes on without it.
    SchemeRegistration registration = SchemeRegistration::Never;
  } deep_link;

  struct Opener {
    bool enabled = true;
    // The open-URL allow-list for plugin:opener|open_url, given the parsed, re-serialised URL.
    std::function<bool(std::string_view url)> scope{};
    // Started by absolute path with the URL as its one argument.
    std::string program = "/usr/bin/xdg-open";
  } opener;

  struct Autostart {
    bool enabled = true;
  } autostart;

  struct Process {
    bool enabled = true;
  } process;

  // The updater plug-in (plugin:updater|*, and plugin:resources|close for its offers); none: every
  // updater operation fails with its stage's code.
  std::optional<UpdaterConfig> updater{};
};

class DeepLink {
 public:
  // URLs of the configured schemes the program was started with (none: empty).
  virtual std::expected<std::vector<std::string>, ShellError> current() const = 0;
  virtual void on_open_url(OpenUrlHandler handler) = 0;
  // Writes the desktop entry registering the schemes.
  virtual std::expected<void, ShellError> register_schemes() = 0;

 protected:
  ~DeepLink() = default;
};

class Autostart {
 public:
  virtual std::expected<void, ShellError> enable() = 0;
  virtual std::expected<void, ShellError> disable() = 0;
  virtual std::expected<bool, ShellError> is_enabled() const = 0;

 protected:
  ~Autostart() = default;
};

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
