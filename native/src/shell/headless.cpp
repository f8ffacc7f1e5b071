/*
 * Plays the desktop's part with plain data: windows, screens, tray and page events are fields that
 * the backend calls change and tests read back. Page calls, close requests and moves go through
 * post into a queue, which run_pending empties, called by hand or from run_loop. start must have
 * set the application before such a task runs or a window is destroyed, since both report to it.
 * The mutex covers the queue and the quit flag's changes, not the records.
 */
#include "shell/headless.h"

#include <cmath>

#include "shell/application_internal.h"

namespace vir::shell {
namespace {

// One screen of 1920 x 1080 logical pixels with a 40-pixel panel at the bottom.
constexpr double kScreenWidth = 1920;
constexpr double kScreenHeight = 1080;
constexpr double kPanelHeight = 40;

// Rounds to the nearest pixel, halves away from zero: 33 logical at scale 1.25 is 41.25 and gives
// 41.
std::int64_t physical(double logical, double scale) { return std::llround(logical * scale); }

// Exact for any coordinate of a screen.
LogicalPosition logical(PhysicalPosition position, double scale) {
  return {static_cast<double>(position.x) / scale, static_cast<double>(position.y) / scale};
}

// The one screen there is until a test sets others.
Monitor headless_screen(double scale) {
  Monitor monitor;
  monitor.name = "headless";
  monitor.scale_factor = scale;
  monitor.size = {physical(kScreenWidth, scale), physical(kScreenHeight, scale)};
  // Only the height loses the panel: at scale 2 the screen is 3840 x 2160 and its work area 3840 x
  // 2080.
  monitor.work_area_size = {physical(kScreenWidth, scale), physical(kScreenHeight - kPanelHeight, scale)};
  return monitor;
}

ShellError no_window(std::string_view label) { return ShellError{"window not found: " + std::string(label)}; }

}  // namespace

HeadlessBackend::HeadlessBackend() = default;

std::expected<void, ShellError> HeadlessBackend::begin(Application& app) { return app.internal().begin(); }

std::size_t HeadlessBackend::run_pending() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      // The task is moved out and the lock released before it runs, because a task may itself call
      // post, which takes the same mutex. What it posts is run in this same call and counted too.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

std::shared_ptr<HeadlessBackend::Answer> HeadlessBackend::invoke(std::string label, std::string command,
                                                                 std::string body_json) {
  // Shared between the caller and the queued task, so it stays valid whichever lets go first.
  auto answer = std::make_shared<Answer>();
  // Moved on, as the web view's request body is: a file's text in the arguments can be megabytes.
  post([this, answer, label = std::move(label), command = std::move(command),
        body = std::move(body_json)]() mutable {
    app_->internal().handle_ipc(IpcRequest{std::move(command), std::move(body), std::move(label)},
                                [answer](int status, std::string body_json) {
                                  // Every answer is counted but only the first is kept: a second
                                  // one leaves status and body as they were and shows as answers
                                  // == 2.
                                  ++answer->answers;
                                  if (!answer->status) {
                                    answer->status = status;
                                    answer->body_json = std::move(body_json);
                                  }
                                });
  });
  return answer;
}

void HeadlessBackend::request_close(const std::string& label) {
  post([this, label] { app_->internal().close_requested(label, CloseOrigin::Desktop); });
}

void HeadlessBackend::move_window(const std::string& label, PhysicalPosition position) {
  post([this, label, position] {
    // The window is looked up when the task runs, so one destroyed in the meantime gets no event.
    // The record keeps logical units while the event carries the physical ones: at scale 2, (300,
    // 200) is stored as (150, 100).
    if (auto* record = find(label)) {
      record->position = logical(position, scale_);
      WindowEvent event{WindowEventKind::Moved};
      event.position = position;
      app_->internal().window_event(label, event);
    }
  });
}

// The pointer leads into the map, and holds until that window is erased; adding or removing other
// windows does not move it.
const HeadlessBackend::WindowRecord* HeadlessBackend::window(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

HeadlessBackend::WindowRecord* HeadlessBackend::find(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

std::expected<void, ShellError> HeadlessBackend::start(Application& app) {
  app_ = &app;
  return {};
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void HeadlessBackend::run_loop() {
  while (true) {
    run_pending();
    // The predicate looks at the queue under the lock, so a task posted after run_pending returned
    // is seen even though its notification came before the wait. The quit flag is never reset
    // here: a later run_loop drains the queue once and returns.
    std::unique_lock lock(mutex_);
    if (loop_quit_) return;
    wake_.wait(lock, [this] { return loop_quit_ || !tasks_.empty(); });
    if (loop_quit_ && tasks_.empty()) return;
  }
}

void HeadlessBackend::quit_loop() {
  {
    std::lock_guard lock(mutex_);
    loop_quit_ = true;
  }
  wake_.notify_one();
}

std::expected<void, ShellError> HeadlessBackend::create_window(const WindowConfig& config) {
  WindowRecord record{config,
                      config.size,
                      config.min_size,
                      config.position.value_or(LogicalPosition{}),
                      config.visible,
                      false,
                      config.visible && config.focus};
  // A label already in use has its record replaced. Centring comes after this, as act looks the
  // record up, and it overrides a configured position.
  windows_.insert_or_assign(config.label, record);
  if (config.center) (void)act(config.label, WindowAction::Center);
  return {};
}

std::expected<void, ShellError> HeadlessBackend::act(std::string_view label, WindowAction action) {
  auto* record = find(label);
  if (record == nullptr) return std::unexpected(no_window(label));
  switch (action) {
    case WindowAction::Show:
      record->visible = true;
      break;
    case WindowAction::Hide:
      record->visible = false;
      record->focused = false;
      break;
    case WindowAction::Unminimize:
      record->minimized = false;
      break;
    case WindowAction::Focus:
      // Focus is taken from all windows first, so at most one holds it afterwards; focusing a
      // hidden window leaves none focused.
      for (auto& [name, other] : windows_) other.focused = false;
      record->focused = record->visible;
      break;
    case WindowAction::Center:
      // Centred in the area above the panel: an 800 x 600 window goes to (560, 220).
      record->position = {(kScreenWidth - record->size.width) / 2,
                          (kScreenHeight - kPanelHeight - record->size.height) / 2};
      break;
    case WindowAction::Destroy: {
      // The name is copied first, since the label may view text that dies with the record. The
      // record goes before the application is told, so its handler already finds the window gone.
      std::string name(label);
      windows_.erase(windows_.find(label));
      app_->internal().window_destroyed(name);
      break;
    }
  }
  return {};
}

std::expected<void, ShellError> HeadlessBackend::set_size(std::string_view label, LogicalSize size) {
  auto* record = find(label);
  if (record == nullptr) return std::unexpected(no_window(label));
  // Each side is raised to the minimum on its own: with a minimum of 400 x 300, asking for 200 x
  // 500 gives 400 x 500.
  if (record->min_size) {
    size.width = std::max(size.width, record->min_size->width);
    size.height = std::max(size.height, record->min_size->height);
  }
  record->size = size;
  return {};
}

std::expected<void, ShellError> HeadlessBackend::set_min_size(std::string_view label,
                                                              std::optional<LogicalSize> size) {
  auto* record = find(label);
  if (record == nullptr) return std::unexpected(no_window(label));
  record->min_size = size;
  // Setting the current size again makes a window below the new minimum grow at once; lifting the
  // minimum leaves the size alone.
  if (size) return set_size(label, record->size);
  return {};
}

std::expected<void, ShellError> HeadlessBackend::set_position(std::string_view label,
                                                              LogicalPosition position) {
  auto* record = find(label);
  if (record == nullptr) return std::unexpected(no_window(label));
  // No Moved event is sent from here, unlike move_window, which stands for the user's move.
  record->position = position;
  return {};
}

std::expected<void, ShellError> HeadlessBackend::set_physical_position(std::string_view label,
                                                                       PhysicalPosition position) {
  return set_position(label, logical(position, scale_));
}

std::expected<WindowGeometry, ShellError> HeadlessBackend::geometry(std::string_view label) const {
  const auto* record = window(label);
  if (record == nullptr) return std::unexpected(no_window(label));
  WindowGeometry g;
  g.inner_size = {physical(record->size.width, scale_), physical(record->size.height, scale_)};
  // There is no frame, so outer and inner geometry are the same.
  g.outer_size = g.inner_size;
  g.inner_position = {physical(record->position.x, scale_), physical(record->position.y, scale_)};
  g.outer_position = g.inner_position;
  g.scale_factor = scale_;
  g.visible = record->visible;
  g.minimized = record->minimized;
  g.focused = record->focused;
  return g;
}

// A known window is on the primary monitor wherever its position lies; the result is empty for an
// unknown label or when the screens set name no primary.
std::optional<Monitor> HeadlessBackend::current_monitor(std::string_view label) const {
  if (window(label) == nullptr) return std::nullopt;
  return primary_monitor();
}

void HeadlessBackend::set_monitors(std::optional<Monitor> primary, std::vector<Monitor> monitors) {
  screens_ = Screens{std::move(primary), std::move(monitors)};
}

std::optional<Monitor> HeadlessBackend::primary_monitor() const {
  if (screens_) return screens_->primary;
  // Built on each call, so the default screen follows a later change of scale; monitors given to
  // set_monitors are returned as they were given.
  return headless_screen(scale_);
}

std::vector<Monitor> HeadlessBackend::available_monitors() const {
  if (screens_) return screens_->monitors;
  return {headless_screen(scale_)};
}

void HeadlessBackend::dispatch(std::string_view label, std::string_view event,
                               std::string_view payload_json) {
  // Events are kept in the order sent, whether or not a window has that label, and the texts are
  // copied because the views may not outlast the call.
  page_events_.push_back(PageEvent{std::string(label), std::string(event), std::string(payload_json)});
}

std::expected<void, ShellError> HeadlessBackend::create_tray(const TrayConfig& config) {
  // A refused config leaves the earlier tray and its attention in place; an accepted one replaces
  // both.
  if (config.id.empty()) return std::unexpected(ShellError{"a tray needs an id"});
  tray_ = config;
  tray_attention_.reset();
  return {};
}

void HeadlessBackend::remove_tray() {
  tray_.reset();
  tray_attention_.reset();
}

std::expected<void, ShellError> HeadlessBackend::set_tray_attention(std::optional<std::string> title) {
  if (!tray_) return std::unexpected(ShellError{"there is no tray"});
  tray_attention_ = std::move(title);
  return {};
}

void HeadlessBackend::destroy_all_windows() {
  // Starts again from the first entry each time and holds no iterator across the call, as the
  // application may change the windows while it handles one's end. A window created there is
  // destroyed too.
  while (!windows_.empty()) {
    std::string name = windows_.begin()->first;
    windows_.erase(windows_.begin());
    app_->internal().window_destroyed(name);
  }
}

}  // namespace vir::shell
