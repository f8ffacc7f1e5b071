#pragma once

// Windows by label as components see them: their configuration, their events, and the Window handle
// with the geometry it answers in.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell_error.h"

namespace vir::shell {

class Application;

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

// The labels of the program's windows: the main window, the only one most commands answer; the call
// pop-up; the designer's preview of the pop-up.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kCallPopupWindowLabel = "call-popup";
inline constexpr std::string_view kPopupPreviewWindowLabel = "popup-preview";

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

}  // namespace vir::shell
