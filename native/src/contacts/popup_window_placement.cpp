/*
 * Stores the outer position of a popup window in a small JSON file and later moves such a window
 * back to it, or to a computed default, clamped to one of the screens' work areas. A save checks
 * the label, reads the window's position and replaces the file. A restore reads window size, work
 * areas and scale on the main thread, reads the file on the calling thread, computes the target,
 * then returns to the main thread for the move. Both paths share the file and its ".next" sibling,
 * guarded by file_mutex. Geometry is computed in 64 bits and narrowed at the end.
 */
#include "contacts/popup_window_placement.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "ipc/ipc_dispatcher.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"

namespace vir {
namespace {

using platform::kUnbounded;
constexpr std::uint64_t kMaxUint32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kMinInt32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// Saturates instead of wrapping: 3,000,000,000 becomes 2,147,483,647, so a far-off coordinate
// stays on its own side of the origin.
std::int32_t to_int32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp(value, kMinInt32, kMaxInt32));
}

// A negative size becomes 0 here; a plain cast would turn −1 into 4,294,967,295.
std::uint32_t to_uint32(std::int64_t value) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(value, 0, static_cast<std::int64_t>(kMaxUint32)));
}

// x into [area.x, area.x + max(0, area.width − width)], y likewise: a window larger than the area
// keeps to its left or top edge.
WindowPoint clamp_into(std::int64_t x, std::int64_t y, std::uint32_t width, std::uint32_t height,
                       const WorkArea& area) {
  // The width is widened before the subtraction, since an unsigned difference would wrap for a
  // window wider than the area. With an area from 0 to 1920 and a window 400 wide, max_x is 1520:
  // x 1800 becomes 1520 and x −50 becomes 0.
  const std::int64_t max_x = area.x + std::max<std::int64_t>(0, std::int64_t{area.width} - width);
  const std::int64_t max_y = area.y + std::max<std::int64_t>(0, std::int64_t{area.height} - height);
  return {to_int32(std::max<std::int64_t>(area.x, std::min(x, max_x))),
          to_int32(std::max<std::int64_t>(area.y, std::min(y, max_y)))};
}

// Length shared by two half-open ranges on one axis. For a window from 1800 to 2200 and an area
// from 0 to 1920 it is 1920 − 1800 = 120; ranges that merely touch share 0.
std::uint64_t overlap(std::int64_t start, std::uint32_t length, std::int64_t area_start,
                      std::uint32_t area_length) {
  const std::int64_t side = std::min(area_start + area_length, start + length) - std::max(area_start, start);
  return side < 1 ? 0 : static_cast<std::uint64_t>(side);
}

// Saves run on the main thread and restores on a worker: the leftover cleanup must never take the
// sibling of a write in flight.
std::mutex file_mutex;

// Appends to the whole file name and keeps the directory, so the later rename stays within one
// directory. Writer and reader both take the name from here and must agree on it.
std::filesystem::path temporary_of(const std::filesystem::path& path) {
  return std::filesystem::path(path).concat(".next");
}

// Checks the window that is to be saved or moved. The calling window is a separate matter, covered
// by the WindowRule given to the dispatcher.
std::expected<void, Code> authorize(std::string_view window_label) {
  if (window_label != shell::kCallPopupWindowLabel && window_label != shell::kPopupPreviewWindowLabel)
    return std::unexpected(kPopupPlacementTargetForbidden);
  return {};
}

// Runs `work` on the main thread and waits for its answer; `dropped` when the loop discards the task
// unrun (the program is ending).
template <typename T>
std::expected<T, Code> on_main_thread(shell::Application& app, std::function<std::expected<T, Code>()> work,
                                      Code dropped) {
  // Queuing the task and then waiting from the main thread itself would block the very loop that
  // has to run it.
  if (app.on_main_thread()) return work();
  auto promise = std::make_shared<std::promise<std::expected<T, Code>>>();
  auto future = promise->get_future();
  // The caller blocks in get() until the answer is there, which is what lets the lambdas passed in
  // capture the caller's locals by reference.
  app.run_on_main_thread([promise, work = std::move(work)] { promise->set_value(work()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(dropped);
  }
}

// What a restore needs of the window and the screens, read together on the main thread.
struct WindowSnapshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<WorkArea> areas;
  // A failed reading is kept as none rather than failing the snapshot, because a saved position is
  // restored without any scale.
  std::optional<double> scale_factor;  // none: it could not be read
};

}  // namespace

// The type_identity parameter carries no data; it selects this overload by the wanted type. Fields
// are read first and judged together by finish(), so a partly filled placement is dropped when any
// of them is bad.
std::expected<PopupDefaultPlacement, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<PopupDefaultPlacement>) {
  platform::JsonRecordReader reader(value);
  PopupDefaultPlacement placement;
  const std::string strategy = reader.required_string("strategy", kUnbounded);
  reader.required_record("referenceWindow", [&](platform::JsonRecordReader& inner) {
    ReferenceWindow& window = placement.reference_window;
    window.width_px = static_cast<std::uint32_t>(inner.required_uint("widthPx", kMaxUint32));
    window.height_px = static_cast<std::uint32_t>(inner.required_uint("heightPx", kMaxUint32));
    window.right_inset_px = static_cast<std::uint32_t>(inner.required_uint("rightInsetPx", kMaxUint32));
    window.bottom_inset_px = static_cast<std::uint32_t>(inner.required_uint("bottomInsetPx", kMaxUint32));
    window.gap_px = static_cast<std::uint32_t>(inner.required_uint("gapPx", kMaxUint32));
  });
  // One strategy name is accepted, which is the enum's default value, so placement.strategy needs
  // no assignment.
  if (!reader.finish() || strategy != "above_provider_window")
    return std::unexpected("invalid PopupDefaultPlacement record");
  return placement;
}

namespace popup_window_placement {

std::vector<WorkArea> work_areas(const std::optional<shell::Monitor>& primary,
                                 const std::vector<shell::Monitor>& monitors) {
  std::vector<WorkArea> areas;
  const auto add = [&](const shell::Monitor& monitor) {
    // Narrowing comes before the comparison, so duplicates are found on the values that are
    // stored.
    const WorkArea area{to_int32(monitor.work_area_position.x), to_int32(monitor.work_area_position.y),
                        to_uint32(monitor.work_area_size.width), to_uint32(monitor.work_area_size.height)};
    if (std::ranges::find(areas, area) == areas.end()) areas.push_back(area);
  };
  // The order matters to both callers of the list: safe_placement falls back to index 0 and
  // default_window_placement uses front(). The primary monitor usually appears in `monitors` again
  // and is then skipped as a duplicate.
  if (primary) add(*primary);
  for (const shell::Monitor& monitor : monitors) add(monitor);
  return areas;
}

std::optional<WindowPoint> safe_placement(std::int64_t x, std::int64_t y, std::uint32_t width,
                                          std::uint32_t height, const std::vector<WorkArea>& areas) {
  if (areas.empty()) return std::nullopt;
  std::size_t chosen = 0;
  std::uint64_t best = 0;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const WorkArea& area = areas[i];
    // Each side is at most 2^32 − 1, so the product fits 64 unsigned bits.
    const std::uint64_t covered =
        overlap(x, width, area.x, area.width) * overlap(y, height, area.y, area.height);
    // With >= the later area wins a tie. Take two 1920 × 1080 areas side by side and a 400 × 300
    // window at x 1720: each is covered by 200 × 300 = 60,000, the second is chosen, and clamping
    // moves x to 1920.
    if (covered >= best) {
      best = covered;
      chosen = i;
    }
  }
  // Without any overlap the loop ends on the last area, as 0 >= 0 holds each time, so the choice
  // is reset to the first. A 400 × 300 window saved at (5000, 5000) then lands at (1520, 780) in a
  // 1920 × 1080 area at the origin.
  if (best == 0) chosen = 0;
  return clamp_into(x, y, width, height, areas[chosen]);
}

ReferenceWindow scale_reference_window(const ReferenceWindow& window, double factor) {
  if (!std::isfinite(factor) || factor <= 0) factor = 1.0;
  const auto scale = [factor](std::uint32_t value) {
    // std::round rounds half away from zero.
    const double scaled = std::round(static_cast<double>(value) * factor);
    // Clamped while still a double, because converting an out-of-range double to an integer is
    // undefined. The upper limit is exactly representable as a double. A value of 5 at factor 1.5
    // gives 7.5 and so 8.
    return static_cast<std::uint32_t>(std::clamp(scaled, 0.0, static_cast<double>(kMaxUint32)));
  };
  return {scale(window.width_px), scale(window.height_px), scale(window.right_inset_px),
          scale(window.bottom_inset_px), scale(window.gap_px)};
}

std::expected<void, Code> validate_default_placement(const PopupDefaultPlacement& placement) {
  const ReferenceWindow& w = placement.reference_window;
  // These limits apply to logical pixels, so the check belongs before scaling: a width of 960
  // passes and may become 1920 at factor 2.
  const bool valid = w.width_px >= 160 && w.width_px <= 960 && w.height_px >= 80 && w.height_px <= 720 &&
                     w.right_inset_px <= 240 && w.bottom_inset_px <= 240 && w.gap_px <= 80;
  if (!valid) return std::unexpected(kPopupDefaultPlacementInvalid);
  return {};
}

std::optional<WindowPoint> default_window_placement(const ReferenceWindow& scaled, std::uint32_t width,
                                                    std::uint32_t height,
                                                    const std::vector<WorkArea>& areas) {
  if (areas.empty()) return std::nullopt;
  const WorkArea& area = areas.front();
  // Integer division truncates towards zero, as the centring over the provider's window needs.
  const std::int64_t x = std::int64_t{area.x} + area.width - std::int64_t{scaled.right_inset_px} -
                         scaled.width_px + (std::int64_t{scaled.width_px} - width) / 2;
  const std::int64_t y = std::int64_t{area.y} + area.height - std::int64_t{scaled.bottom_inset_px} -
                         scaled.height_px - scaled.gap_px - std::int64_t{height};
  return clamp_into(to_int32(x), to_int32(y), width, height, area);
}

std::optional<PopupWindowPlacement> parse_placement(std::string_view text) {
  auto value = platform::parse_json(text, kUnbounded);
  if (!value) return std::nullopt;
  platform::JsonRecordReader reader(*value, platform::UnknownKeys::Refuse, platform::ArrayForm::Accept);
  const auto version = reader.required_uint("version", std::numeric_limits<std::uint8_t>::max());
  const auto x = reader.required_int("x");
  const auto y = reader.required_int("y");
  if (!reader.finish() || version != 1) return std::nullopt;
  // A coordinate beyond 32 bits makes the record unusable instead of being clamped, so a restore
  // goes on to the default placement.
  if (x < kMinInt32 || x > kMaxInt32 || y < kMinInt32 || y > kMaxInt32) return std::nullopt;
  return PopupWindowPlacement{1, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::expected<std::filesystem::path, Code> placement_path(shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kPopupPlacementPathUnavailable);
  return *directory / kFileName;
}

std::expected<void, Code> write_placement(const std::filesystem::path& path, std::int64_t x, std::int64_t y) {
  // A bare file name has no parent directory and is refused before anything is created.
  if (!path.has_parent_path()) return std::unexpected(kPopupPlacementPathUnavailable);
  std::error_code error;
  // An existing directory is no error here, so repeated saves pass.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(kPopupPlacementWriteFailed);
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = 1;
  json["x"] = x;
  json["y"] = y;
  auto text = platform::write_json(json);
  if (!text) return std::unexpected(kPopupPlacementSerializeFailed);
  // Taken after the text is ready, so the lock covers the file replacement and not the
  // serialization.
  std::lock_guard lock(file_mutex);
  auto replaced = platform::replace_file_through(path, temporary_of(path), *text, platform::Mode::OwnerOnly);
  // NotDurable counts as a successful save; other errors are reported to the caller.
  if (!replaced && replaced.error() != platform::FileError::NotDurable)
    return std::unexpected(kPopupPlacementWriteFailed);
  return {};
}

std::expected<std::optional<PopupWindowPlacement>, Code> read_placement(const std::filesystem::path& path) {
  std::string text;
  {
    // One lock spans both the cleanup and the read, so no save from this process can start between
    // them. It is released before parsing, which works on the private copy in `text`.
    std::lock_guard lock(file_mutex);
    (void)platform::remove_file(temporary_of(path));
    auto read = platform::read_file(path, kUnbounded);
    if (!read) {
      // No file yet is the normal state before the first save and takes the same path as a
      // malformed record: none, not an error.
      if (read.error() == platform::FileError::NotFound) return std::nullopt;
      return std::unexpected(kPopupPlacementReadFailed);
    }
    text = std::move(*read);
  }
  return parse_placement(text);
}

CommandResult<void> save_popup_window_placement(shell::Application& app, std::string window_label) {
  if (auto allowed = authorize(window_label); !allowed) return allowed;
  auto window = app.get_window(window_label);
  if (!window) return std::unexpected(kPopupPlacementWindowMissing);
  auto position = window->outer_position();
  // The same range that parse_placement accepts. Refusing here keeps the previous file in place
  // instead of replacing it with a record that could not be restored.
  if (!position || position->x < kMinInt32 || position->x > kMaxInt32 || position->y < kMinInt32 ||
      position->y > kMaxInt32)
    return std::unexpected(kPopupPlacementPositionUnavailable);
  auto path = placement_path(app);
  if (!path) return std::unexpected(path.error());
  return write_placement(*path, position->x, position->y);
}

CommandResult<bool> restore_popup_window_placement(shell::Application& app, std::string window_label,
                                                   std::optional<PopupDefaultPlacement> default_placement) {
  if (auto allowed = authorize(window_label); !allowed) return std::unexpected(allowed.error());

  // Size, work areas and scale are taken in one visit to the main thread, so they describe the
  // same moment. The window itself is not kept, as it may close while the file is read.
  auto snapshot = on_main_thread<WindowSnapshot>(
      app,
      [&]() -> std::expected<WindowSnapshot, Code> {
        auto window = app.get_window(window_label);
        if (!window) return std::unexpected(kPopupPlacementWindowMissing);
        auto size = window->outer_size();
        if (!size) return std::unexpected(kPopupPlacementSizeUnavailable);
        WindowSnapshot taken;
        taken.width = to_uint32(size->width);
        taken.height = to_uint32(size->height);
        taken.areas = work_areas(app.primary_monitor(), app.available_monitors());
        if (auto scale = window->scale_factor()) taken.scale_factor = *scale;
        return taken;
      },
      kPopupPlacementWindowMissing);
  if (!snapshot) return std::unexpected(snapshot.error());

  auto path = placement_path(app);
  if (!path) return std::unexpected(path.error());
  auto read = read_placement(*path);
  if (!read) return std::unexpected(read.error());
  const std::optional<PopupWindowPlacement>& saved = *read;

  std::optional<WindowPoint> target;
  if (saved) {
    // A saved position takes precedence, and default_placement is then not even validated.
    target = safe_placement(saved->x, saved->y, snapshot->width, snapshot->height, snapshot->areas);
  } else if (default_placement) {
    if (auto valid = validate_default_placement(*default_placement); !valid)
      return std::unexpected(valid.error());
    const std::optional<double>& scale = snapshot->scale_factor;
    if (!scale) return std::unexpected(kPopupPlacementScaleUnavailable);
    const ReferenceWindow scaled = scale_reference_window(default_placement->reference_window, *scale);
    target = default_window_placement(scaled, snapshot->width, snapshot->height, snapshot->areas);
  } else {
    // Nothing saved and no default given: the window stays where it is, which is a success with
    // the answer false.
    return false;
  }
  if (!target) return std::unexpected(kPopupPlacementMonitorUnavailable);

  return on_main_thread<bool>(
      app,
      [&]() -> std::expected<bool, Code> {
        // Looked up again because the window may have closed since the snapshot; that case and a
        // refused move give the same code.
        auto window = app.get_window(window_label);
        if (!window || !window->set_physical_position(shell::PhysicalPosition{target->x, target->y}))
          return std::unexpected(kPopupPlacementRestoreFailed);
        return true;
      },
      kPopupPlacementRestoreFailed);
}

void add_popup_window_placement_commands(IpcDispatcher& dispatcher) {
  // The main window calls these commands on behalf of the popup, whose label travels as an
  // argument.
  const WindowRule windows = main_window_only(kPopupPlacementCallerForbidden);
  dispatcher.add("save_popup_window_placement", CommandMode::Sync, windows,
                 &popup_window_placement::save_popup_window_placement, app_parameter,
                 argument<std::string>("windowLabel"));
  // Async because the handler waits for the main thread twice and reads a file in between; the
  // save queries its window directly and so is Sync.
  dispatcher.add("restore_popup_window_placement", CommandMode::Async, windows,
                 &popup_window_placement::restore_popup_window_placement, app_parameter,
                 argument<std::string>("windowLabel"),
                 optional_argument<PopupDefaultPlacement>("defaultPlacement"));
}

}  // namespace popup_window_placement

}  // namespace vir
