#pragma once

// The one pop-up layout of the device: template, size, density and the fields the call pop-up shows,
// in "popup-layout-v1.json" in the application configuration directory. Presentation only, no caller
// data. Ids are counted in bytes; labels, descriptions and names in UTF-16 code units, as the page
// counts them. Texts are kept as they are.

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

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class IpcDispatcher;

inline constexpr Code kPopupLayoutCallerForbidden{"POPUP_LAYOUT_CALLER_FORBIDDEN"};
inline constexpr Code kPopupLayoutPathUnavailable{"POPUP_LAYOUT_PATH_UNAVAILABLE"};
inline constexpr Code kPopupLayoutReadFailed{"POPUP_LAYOUT_READ_FAILED"};
inline constexpr Code kPopupLayoutInvalid{"POPUP_LAYOUT_INVALID"};
inline constexpr Code kPopupLayoutWriteFailed{"POPUP_LAYOUT_WRITE_FAILED"};
inline constexpr Code kPopupLayoutDeleteFailed{"POPUP_LAYOUT_DELETE_FAILED"};

// Where a widget's value comes from: {"kind":"general"}, or a business system's field.
struct PopupWidgetSource {
  enum class Kind { General, Integration };
  Kind kind = Kind::General;
  // Integration only.
  std::string integration_id;
  std::string integration_name;
  std::optional<std::string> brand_color;

  friend bool operator==(const PopupWidgetSource&, const PopupWidgetSource&) = default;
};

struct PopupWidget {
  std::string id;
  std::string label;
  std::string description;
  std::string presentation;
  PopupWidgetSource source;
  std::string area = "normal";
  bool enabled = false;
  std::uint16_t order = 0;

  friend bool operator==(const PopupWidget&, const PopupWidget&) = default;
};

struct PopupLayout {
  std::string template_id;
  std::uint16_t width_px = 0;
  std::uint16_t height_px = 0;
  std::string density;
  bool compact_area_enabled = false;
  std::vector<PopupWidget> widgets;

  friend bool operator==(const PopupLayout&, const PopupLayout&) = default;
};

// The reading rules, the same for the file and the IPC argument `layout`: unknown keys refused (but
// ignored beside "kind" in a general source), widthPx, heightPx and order JSON integers 0 to 65535,
// compactAreaEnabled (false), a widget's area ("normal") and an integration's brandColor (null) may be
// missing. Validity is validate_layout's.
std::expected<PopupLayout, std::string> read_ipc_argument(const nlohmann::json& value,
                                                          std::type_identity<PopupLayout>);
// Compact, keys in their fixed order, every default written out.
void to_json(nlohmann::ordered_json& json, const PopupLayout& layout);

namespace popup_layout_store {

inline constexpr std::string_view kFileName = "popup-layout-v1.json";
// Beside the layout: the designer's opaque mark that the stored layout holds edits the cloud has not
// taken yet (the designer puts the user and the cloud state in it). Removed by every save without one.
inline constexpr std::string_view kSyncMarkFileName = "popup-layout-sync-v1.json";
inline constexpr std::size_t kMaxSyncMarkBytes = 4096;
inline constexpr std::size_t kMaxWidgets = 200;

// The area a widget has when its file names none: "normal".
std::string_view default_widget_area();

// "POPUP_LAYOUT_INVALID" for the first rule the layout breaks.
std::expected<void, Code> validate_layout(const PopupLayout& layout);

// The layout of a file's bytes under the reading rules (only white space may follow the value), or
// none; validity is not checked.
std::optional<PopupLayout> parse_layout(std::string_view text);

// kFileName in the application configuration directory.
std::expected<std::filesystem::path, Code> layout_path(shell::Application& app);

// Deletes the stored layout and its sync mark (the account purge's last step); missing files are done.
std::expected<void, Code> delete_account_popup_layout(shell::Application& app);

// IPC commands (main thread). Loading answers none
// for a missing, unreadable-as-a-layout or invalid file; saving validates first and writes nothing for
// an invalid layout, then replaces the file through "popup-layout-v1.json.tmp" (owner-only from the first
// byte, synced). Loading first removes such a temporary that a killed save left behind.
CommandResult<std::optional<PopupLayout>> load_popup_layout(shell::Application& app);
// `sync_mark` (at most kMaxSyncMarkBytes, else "POPUP_LAYOUT_INVALID") is stored beside the layout
// once the layout is in place; without one the mark file is removed.
CommandResult<void> save_popup_layout(shell::Application& app, PopupLayout layout,
                                      std::optional<std::string> sync_mark = std::nullopt);

// The designer's load: {layout, syncMark}, each null when there is none (the layout as
// load_popup_layout answers it).
CommandResult<nlohmann::ordered_json> load_popup_layout_with_sync_mark(shell::Application& app);

// Adds load_popup_layout and save_popup_layout to the IPC table.
void add_popup_layout_commands(IpcDispatcher& dispatcher);

}  // namespace popup_layout_store

}  // namespace vir
