#pragma once

// The shell core behind Application: what backends report to and what the IPC road runs through.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/application.h"
#include "shell/backend.h"
#include "shell/plugins.h"

namespace vir::shell {

// Posts to the main loop for as long as the application lives; later posts are dropped.
struct MainThreadPoster {
  std::mutex mutex;
  Backend* backend = nullptr;
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (backend != nullptr) backend->post(std::move(task));
  }
};

struct IpcResponder::Call {
  Call(std::shared_ptr<MainThreadPoster> poster, IpcFinish finish)
      : poster(std::move(poster)), finish(std::move(finish)) {}
  ~Call();
  void answer(int status, std::string body_json);

  std::shared_ptr<MainThreadPoster> poster;
  IpcFinish finish;
  std::atomic<bool> answered{false};
};

// Event names of window life, sent to every page with the window's label in the payload.
inline constexpr std::string_view kWindowCreatedEvent = "vir://window/created";
inline constexpr std::string_view kWindowMovedEvent = "vir://window/moved";
inline constexpr std::string_view kWindowResizedEvent = "vir://window/resized";
inline constexpr std::string_view kWindowFocusEvent = "vir://window/focus-changed";
inline constexpr std::string_view kWindowScaleEvent = "vir://window/scale-factor-changed";
inline constexpr std::string_view kWindowCloseRequestedEvent = "vir://window/close-requested";
inline constexpr std::string_view kWindowDestroyedEvent = "vir://window/destroyed";

// A JSON string of the text; bytes that are not UTF-8 are replaced rather than failing.
std::string json_string(std::string_view text);

// An app route as create_window accepts it: "/" followed by a path, never another origin.
bool is_app_route(std::string_view url);
bool is_valid_label(std::string_view label);

// Who asked a window to close: the desktop (its close button) or the program (Window::close(),
// plugin:window|close).
enum class CloseOrigin { Desktop, Program };

struct Application::Internal {
  explicit Internal(Application& app) : app(app) {}
  ~Internal();

  // Lifecycle (main thread).
  std::expected<void, ShellError> begin();
  void finish();

  // Reported by the backend (main thread).
  void handle_ipc(IpcRequest request, IpcFinish finish);
  void close_requested(const std::string& label, CloseOrigin origin);
  void window_event(const std::string& label, WindowEvent event);
  void window_destroyed(const std::string& label);
  void reopen(bool has_visible_windows);

  std::expected<void, ShellError> create_window(WindowConfig config);
  bool has_window(std::string_view label) const;
  void deliver(std::optional<std::string> target, std::string event, std::string payload_json);
  void run_event(const RunEvent& event);

  Application& app;
  std::unique_ptr<Backend> backend;
  std::shared_ptr<MainThreadPoster> poster = std::make_shared<MainThreadPoster>();
  SetupHook setup;
  WindowEventHandler window_hook;
  IpcHandler ipc;
  RunEventHandler run_handler;
  std::thread::id main_thread;

  std::vector<std::string> labels;  // creation order
  // Windows created with CloseRequests::LeaveToPages.
  std::set<std::string, std::less<>> close_left_to_pages;

  struct Listener {
    std::string event;
    std::shared_ptr<EventHandler> handler;
  };
  std::mutex listeners_mutex;
  std::map<ListenerId, Listener> listeners;
  ListenerId next_listener = 1;

  std::unique_ptr<SingleInstance> single_instance;
  std::unique_ptr<DeepLinkPlugin> deep_link;
  std::unique_ptr<AutostartPlugin> autostart;
  // Its threads call back into the application: reset first when the run ends.
  std::unique_ptr<Updater> updater;

  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_requested{false};
  bool shutting_down = false;
  bool finished = false;
};

}  // namespace vir::shell
