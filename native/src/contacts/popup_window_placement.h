#pragma once

// Where the detached windows `call-popup` and `popup-preview` open: one saved outer position for both
// ("popup-window-placement-v1.json" in the application configuration directory, written in place),
// moved into the screens' work areas when restored; without one, a default placement above the
// telephony provider's own call window, which the web UI describes in logical pixels.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipc/code.h"
#include "shell/window.h"

namespace vir {

class IpcDispatcher;

inline constexpr Code kPopupPlacementCallerForbidden{"POPUP_PLACEMENT_CALLER_FORBIDDEN"};
inline constexpr Code kPopupPlacementTargetForbidden{"POPUP_PLACEMENT_TARGET_FORBIDDEN"};
inline constexpr Code kPopupPlacementWindowMissing{"POPUP_PLACEMENT_WINDOW_MISSING"};
inline constexpr Code kPopupPlacementPositionUnavailable{"POPUP_PLACEMENT_POSITION_UNAVAILABLE"};
inline constexpr Code kPopupPlacementSizeUnavailable{"POPUP_PLACEMENT_SIZE_UNAVAILABLE"};
inline constexpr Code kPopupPlacementMonitorsUnavailable{"POPUP_PLACEMENT_MONITORS_UNAVAILABLE"};
inline constexpr Code kPopupPlacementPathUnavailable{"POPUP_PLACEMENT_PATH_UNAVAILABLE"};
inline constexpr Code kPopupPlacementReadFailed{"POPUP_PLACEMENT_READ_FAILED"};
inline constexpr Code kPopupPlacementSerializeFailed{"POPUP_PLACEMENT_SERIALIZE_FAILED"};
inline constexpr Code kPopupPlacementWriteFailed{"POPUP_PLACEMENT_WRITE_FAILED"};
inline constexpr Code kPopupDefaultPlacementInvalid{"POPUP_DEFAULT_PLACEMENT_INVALID"};
inline constexpr Code kPopupPlacementScaleUnavailable{"POPUP_PLACEMENT_SCALE_UNAVAILABLE"};
inline constexpr Code kPopupPlacementMonitorUnavailable{"POPUP_PLACEMENT_MONITOR_UNAVAILABLE"};
inline constexpr Code kPopupPlacementRestoreFailed{"POPUP_PLACEMENT_RESTORE_FAILED"};

// The saved outer position in physical pixels: {"version":1,"x":…,"y":…}.
struct PopupWindowPlacement {
  std::uint8_t version = 1;
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const PopupWindowPlacement&, const PopupWindowPlacement&) = default;
};

// The part of one monitor windows may use, in physical pixels.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

struct WindowPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const WindowPoint&, const WindowPoint&) = default;
};

// The telephony provider's own call window, in logical pixels.
struct ReferenceWindow {
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::uint32_t right_inset_px = 0;
  std::uint32_t bottom_inset_px = 0;
  std::uint32_t gap_px = 0;

  friend bool operator==(const ReferenceWindow&, const ReferenceWindow&) = default;
};

enum class DefaultPlacementStrategy { AboveProviderWindow };

struct PopupDefaultPlacement {
  DefaultPlacementStrategy strategy = DefaultPlacementStrategy::AboveProviderWindow;
  ReferenceWindow reference_window;
};

// The IPC argument `defaultPlacement`: {"strategy":"above_provider_window","referenceWindow":{widthPx,
// heightPx, rightInsetPx, bottomInsetPx, gapPx}}, unsigned 32-bit integers, no other key. The bounds
// are checked only when the placement is used.
std::expected<PopupDefaultPlacement, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<PopupDefaultPlacement>);

namespace popup_window_placement {

inline constexpr std::string_view kFileName = "popup-window-placement-v1.json";

// The work areas to place into: the primary monitor's first, then every monitor's in the system's
// order, an area equal to one already listed left out.
std::vector<WorkArea> work_areas(const std::optional<shell::Monitor>& primary,
                                 const std::vector<shell::Monitor>& monitors);

// The position (x, y) of a window of outer size (width, height) moved into the work area it overlaps
// most (the later area on a tie; the first area when it overlaps none); none without work areas.
std::optional<WindowPoint> safe_placement(std::int64_t x, std::int64_t y, std::uint32_t width,
                                          std::uint32_t height, const std::vector<WorkArea>& areas);

// Each value times the factor (1.0 for a factor that is not finite or not above 0), rounded half away
// from zero and limited to 0 to 4,294,967,295.
ReferenceWindow scale_reference_window(const ReferenceWindow& window, double factor);

// "POPUP_DEFAULT_PLACEMENT_INVALID" unless widthPx 160–960, heightPx 80–720, both insets 0–240, gapPx 0–80.
std::expected<void, Code> validate_default_placement(const PopupDefaultPlacement& placement);

// Centred above the (scaled) reference window in the first work area, the gap between them, clamped
// into that area; none without work areas.
std::optional<WindowPoint> default_window_placement(const ReferenceWindow& scaled, std::uint32_t width,
                                                    std::uint32_t height, const std::vector<WorkArea>& areas);

// The record of a file's bytes (object or array form, version 1 only); none for anything else.
std::optional<PopupWindowPlacement> parse_placement(std::string_view text);

// kFileName in the application configuration directory.
std::expected<std::filesystem::path, Code> placement_path(shell::Application& app);

// Replaces the file with {version 1, x, y} through its ".next" sibling (owner-only from the first byte,
// synced, renamed, the directory synced), creating the parent directories first.
std::expected<void, Code> write_placement(const std::filesystem::path& path, std::int64_t x, std::int64_t y);

// The saved record; none for a missing or unusable file, "POPUP_PLACEMENT_READ_FAILED" for one that
// cannot be read. A ".next" sibling that a killed write left behind is removed first.
std::expected<std::optional<PopupWindowPlacement>, Code> read_placement(const std::filesystem::path& path);

// IPC commands; both answer only for the labels "call-popup" and "popup-preview". Saving stores the
// window's outer position (main thread). Restoring runs on a worker, its window queries and the move on
// the main thread; true when the window was moved.
CommandResult<void> save_popup_window_placement(shell::Application& app, std::string window_label);
CommandResult<bool> restore_popup_window_placement(shell::Application& app, std::string window_label,
                                                   std::optional<PopupDefaultPlacement> default_placement);

// Adds save_popup_window_placement and restore_popup_window_placement (asynchronous) to the IPC table.
void add_popup_window_placement_commands(IpcDispatcher& dispatcher);

}  // namespace popup_window_placement

}  // namespace vir
