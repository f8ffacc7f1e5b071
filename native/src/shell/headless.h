#pragma once

// The headless backend: no display. Windows are records, events sent to pages are captured, and page
// calls are injected as if the window's page had made them. Tests drive the main loop by hand.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.h"

namespace vir::shell {

class HeadlessBackend final : public Backend {
 public:
  struct WindowRecord {
    WindowConfig config;
    LogicalSize size;
    std::optional<LogicalSize> min_size;
    LogicalPosition position;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
  };
  struct PageEvent {
    std::string label;
    std::string event;
    std::string payload_json;
  };
  struct Answer {
    std::optional<int> status;  // unset until answered
    std::string body_json;
    int answers = 0;  // how often the page was answered (must end at 1)
  };

  HeadlessBackend();

  // Runs the first ready turn (configured windows, setup hook, Ready) without entering the loop.
  static std::expected<void, ShellError> begin(Application& app);
  // Runs posted tasks until none is left; returns how many ran.
  std::size_t run_pending();

  // A call from the page of the window labelled `label`; answered once run_pending() has run.
  std::shared_ptr<Answer> invoke(std::string label, std::string command, std::string body_json = "{}");
  // The user pressed the window's close button.
  void request_close(const std::string& label);
  void move_window(const std::string& label, PhysicalPosition position);

  const std::vector<PageEvent>& page_events() const { return page_events_; }
  void clear_page_events() { page_events_.clear(); }
  const WindowRecord* window(std::string_view label) const;
  const std::optional<TrayConfig>& tray() const { return tray_; }
  // The title the tray asks for attention with; none while it does not.
  const std::optional<std::string>& tray_attention() const { return tray_attention_; }
  bool loop_quit() const { return loop_quit_; }
  void set_scale_factor(double scale) { scale_ = scale; }
  // Replaces the one default screen: `primary` (none: the system names no primary) and every monitor
  // in the system's order (empty: no monitor at all).
  void set_monitors(std::optional<Monitor> primary, std::vector<Monitor> monitors);

  // Backend
  std::expected<void, ShellError> start(Application& app) override;
  void post(std::function<void()> task) override;
  void run_loop() override;
  void quit_loop() override;
  std::expected<void, ShellError> create_window(const WindowConfig& config) override;
  std::expected<void, ShellError> act(std::string_view label, WindowAction action) override;
  std::expected<void, ShellError> set_size(std::string_view label, LogicalSize size) override;
  std::expected<void, ShellError> set_min_size(std::string_view label,
                                               std::optional<LogicalSize> size) override;
  std::expected<void, ShellError> set_position(std::string_view label, LogicalPosition position) override;
  std::expected<void, ShellError> set_physical_position(std::string_view label,
                                                        PhysicalPosition position) override;
  std::expected<WindowGeometry, ShellError> geometry(std::string_view label) const override;
  std::optional<Monitor> current_monitor(std::string_view label) const override;
  std::optional<Monitor> primary_monitor() const override;
  std::vector<Monitor> available_monitors() const override;
  void dispatch(std::string_view label, std::string_view event, std::string_view payload_json) override;
  std::expected<void, ShellError> create_tray(const TrayConfig& config) override;
  void remove_tray() override;
  std::expected<void, ShellError> set_tray_attention(std::optional<std::string> title) override;
  void destroy_all_windows() override;

 private:
  WindowRecord* find(std::string_view label);
  Application* app_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool loop_quit_ = false;
  double scale_ = 1;
  struct Screens {
    std::optional<Monitor> primary;
    std::vector<Monitor> monitors;
  };
  std::optional<Screens> screens_;  // none: the default screen
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::vector<PageEvent> page_events_;
  std::optional<TrayConfig> tray_;
  std::optional<std::string> tray_attention_;
};

}  // namespace vir::shell
