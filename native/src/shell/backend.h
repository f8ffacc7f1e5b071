#pragma once

// What a backend (gtk or headless) gives the shell core. Only the shell and its tests include this;
// components see Application and Window alone.

#include <functional>
#include <string>
#include <string_view>

#include "shell/application.h"

namespace vir::shell {

struct WindowGeometry {
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  PhysicalPosition inner_position;
  PhysicalPosition outer_position;
  double scale_factor = 1;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

enum class WindowAction { Show, Hide, Unminimize, Focus, Destroy, Center };

// Finishes one IPC call of a page; called once, on the main thread.
using IpcFinish = std::function<void(int status, std::string body_json)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once while the application is built, before any plug-in or window; may fail (no display).
  virtual std::expected<void, ShellError> start(Application& app) = 0;
  // Any thread; runs the task on the main loop in posting order.
  virtual void post(std::function<void()> task) = 0;
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;

  // The url is already checked to be an app route. Pop-ups share main's web process.
  virtual std::expected<void, ShellError> create_window(const WindowConfig& config) = 0;
  virtual std::expected<void, ShellError> act(std::string_view label, WindowAction action) = 0;
  virtual std::expected<void, ShellError> set_size(std::string_view label, LogicalSize size) = 0;
  virtual std::expected<void, ShellError> set_min_size(std::string_view label,
                                                       std::optional<LogicalSize> size) = 0;
  virtual std::expected<void, ShellError> set_position(std::string_view label, LogicalPosition position) = 0;
  virtual std::expected<void, ShellError> set_physical_position(std::string_view label,
                                                                PhysicalPosition position) = 0;
  virtual std::expected<WindowGeometry, ShellError> geometry(std::string_view label) const = 0;
  virtual std::optional<Monitor> current_monitor(std::string_view label) const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual std::vector<Monitor> available_monitors() const = 0;

  // Delivers an event to the page of one window (main thread).
  virtual void dispatch(std::string_view label, std::string_view event, std::string_view payload_json) = 0;

  virtual std::expected<void, ShellError> create_tray(const TrayConfig& config) = 0;
  virtual void remove_tray() = 0;
  virtual std::expected<void, ShellError> set_tray_attention(std::optional<std::string> title) = 0;

  // Destroys every window without asking the window-event hook (exit clean-up).
  virtual void destroy_all_windows() = 0;
};

}  // namespace vir::shell
