/*
 * Reads, checks and stores the pop-up layout and the sync mark beside it, and offers both to the
 * pages as IPC commands. JSON from the file and from a page goes through the same readers, which
 * check keys and types; validate_layout then judges the values, on loading as well as on saving.
 * No layout is held in memory between calls: each command works out the path and goes to the files
 * again. The order of file steps matters, since saving puts the layout in place before its mark,
 * and deleting takes the mark away before the layout.
 */
#include "contacts/popup_layout_store.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <system_error>

#include "ipc/ipc_dispatcher.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "shell/application.h"

namespace vir {
namespace {

using nlohmann::json;

using platform::kUnbounded;
// Passed to the reader as the upper limit of each 16-bit field, so the casts after it cannot wrap:
// 65536 is refused and does not become 0.
constexpr std::uint64_t kMaxUint16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::array<std::string_view, 3> kTemplates = {"standard", "compact", "service"};
constexpr std::array<std::string_view, 2> kDensities = {"comfortable", "compact"};
constexpr std::array<std::string_view, 11> kPresentations = {"note",    "text",    "link",         "date",
                                                             "phone",   "email",   "person",       "status",
                                                             "company", "generic", "activity-list"};
constexpr std::array<std::string_view, 3> kAreas = {"compact", "normal", "fixed"};

// Compares exactly, so "Compact" is not "compact".
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view text) {
  return std::ranges::find(values, text) != values.end();
}

bool bytes_between(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// Lengths as the page counts them, in UTF-16 code units. A bound in units is never tighter than the same
// bound in UTF-8 bytes, so every file written under the byte rule still opens.
bool units_between(std::string_view text, std::size_t min, std::size_t max) {
  auto units = platform::utf16_length(text);
  return units && *units >= min && *units <= max;
}

// The minimum of 1 is needed because all_of is true for an empty text. As the allowed characters
// are ASCII, bytes and characters count the same here.
bool is_id(std::string_view text) {
  if (!bytes_between(text, 1, 160)) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// The size is tested first, so reading text[0] is valid even for an empty text. "#1a2b3c" passes;
// "#1A2B3C" and the short form "#abc" do not.
bool is_brand_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A key that is present with null, where the field may be missing but has no null.
bool holds_null(const json& record, std::string_view key) {
  auto found = record.find(key);
  return found != record.end() && found->is_null();
}

// The kind is looked up before a reader exists, because it decides whether the other keys matter
// at all.
std::optional<PopupWidgetSource> read_source(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  PopupWidgetSource source;
  if (*kind == "general") return source;  // whatever else it carries is ignored
  if (*kind != "integration") return std::nullopt;
  source.kind = PopupWidgetSource::Kind::Integration;
  platform::JsonRecordReader reader(value);
  // Already known by now; it is read again so that the reader does not take "kind" for an unknown
  // key.
  reader.required_string("kind", kUnbounded);
  source.integration_id = reader.required_string("integrationId", kUnbounded);
  source.integration_name = reader.required_string("integrationName", kUnbounded);
  source.brand_color = reader.optional_string("brandColor", kUnbounded);
  if (!reader.finish()) return std::nullopt;
  return source;
}

std::optional<PopupWidget> read_widget(const json& value) {
  // A null area is refused here, while a missing one gets the default below. read_source has no
  // such test for brandColor, since source_json itself writes null there.
  if (!value.is_object() || holds_null(value, "area")) return std::nullopt;
  platform::JsonRecordReader reader(value);
  PopupWidget widget;
  widget.id = reader.required_string("id", kUnbounded);
  widget.label = reader.required_string("label", kUnbounded);
  widget.description = reader.required_string("description", kUnbounded);
  widget.presentation = reader.required_string("presentation", kUnbounded);
  const json* source = reader.required_value("source");
  auto area = reader.optional_string("area", kUnbounded);
  widget.enabled = reader.required_bool("enabled");
  widget.order = static_cast<std::uint16_t>(reader.required_uint("order", kMaxUint16));
  // The reader's calls above only fill in values; whether they can be used is known once finish()
  // agrees. The nested source is therefore read after this line.
  if (!reader.finish() || source == nullptr) return std::nullopt;
  auto read = read_source(*source);
  if (!read) return std::nullopt;
  widget.source = std::move(*read);
  widget.area = area.value_or(std::string(popup_layout_store::default_widget_area()));
  return widget;
}

// Checks shape only: a width of 100 or a list of 500 widgets passes here and is left to
// validate_layout. The sizes are limited just so far that they fit their 16-bit fields.
std::optional<PopupLayout> read_layout(const json& value) {
  if (!value.is_object() || holds_null(value, "compactAreaEnabled")) return std::nullopt;
  platform::JsonRecordReader reader(value);
  PopupLayout layout;
  layout.template_id = reader.required_string("templateId", kUnbounded);
  layout.width_px = static_cast<std::uint16_t>(reader.required_uint("widthPx", kMaxUint16));
  layout.height_px = static_cast<std::uint16_t>(reader.required_uint("heightPx", kMaxUint16));
  layout.density = reader.required_string("density", kUnbounded);
  layout.compact_area_enabled = reader.optional_bool("compactAreaEnabled").value_or(false);
  const json* widgets = reader.required_value("widgets");
  if (!reader.finish() || widgets == nullptr || !widgets->is_array()) return std::nullopt;
  layout.widgets.reserve(widgets->size());
  for (const json& element : *widgets) {
    auto widget = read_widget(element);
    // One unreadable widget refuses the whole layout; none is skipped, so a later save cannot
    // silently lose fields.
    if (!widget) return std::nullopt;
    layout.widgets.push_back(std::move(*widget));
  }
  return layout;
}

nlohmann::ordered_json source_json(const PopupWidgetSource& source) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (source.kind == PopupWidgetSource::Kind::General) {
    json["kind"] = "general";
    return json;
  }
  json["kind"] = "integration";
  json["integrationId"] = source.integration_id;
  json["integrationName"] = source.integration_name;
  // The key is written even without a colour, so an integration source has the same four keys each
  // time.
  json["brandColor"] = source.brand_color ? nlohmann::ordered_json(*source.brand_color) : nullptr;
  return json;
}

}  // namespace

// Only a record of the wrong shape fails here, with a text. A well-formed layout with forbidden
// values goes on to save_popup_layout, which answers "POPUP_LAYOUT_INVALID".
std::expected<PopupLayout, std::string> read_ipc_argument(const json& value,
                                                          std::type_identity<PopupLayout>) {
  auto layout = read_layout(value);
  if (!layout) return std::unexpected("invalid PopupLayout record");
  return std::move(*layout);
}

// ordered_json keeps keys in the order they are inserted, so the order of these assignments is the
// order in the file and in the IPC answer.
void to_json(nlohmann::ordered_json& json, const PopupLayout& layout) {
  json = nlohmann::ordered_json::object();
  json["templateId"] = layout.template_id;
  json["widthPx"] = layout.width_px;
  json["heightPx"] = layout.height_px;
  json["density"] = layout.density;
  json["compactAreaEnabled"] = layout.compact_area_enabled;
  json["widgets"] = nlohmann::ordered_json::array();
  for (const PopupWidget& widget : layout.widgets) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = widget.id;
    item["label"] = widget.label;
    item["description"] = widget.description;
    item["presentation"] = widget.presentation;
    item["source"] = source_json(widget.source);
    item["area"] = widget.area;
    item["enabled"] = widget.enabled;
    item["order"] = widget.order;
    json["widgets"].push_back(std::move(item));
  }
}

namespace popup_layout_store {

// Must stay one of kAreas, or validate_layout would refuse every layout that relies on the
// default. PopupWidget::area starts with the same text, so a change here belongs there too.
std::string_view default_widget_area() { return "normal"; }

std::expected<void, Code> validate_layout(const PopupLayout& layout) {
  const auto invalid = std::unexpected(kPopupLayoutInvalid);
  if (!one_of(kTemplates, layout.template_id)) return invalid;
  // Both ends are allowed: 300 by 240 and 720 by 840 pass, 721 by 840 does not.
  if (layout.width_px < 300 || layout.width_px > 720 || layout.height_px < 240 || layout.height_px > 840)
    return invalid;
  if (!one_of(kDensities, layout.density)) return invalid;
  if (layout.widgets.size() > kMaxWidgets) return invalid;
  // These views point into the widgets' own id texts, which stay unchanged while the loop runs.
  std::set<std::string_view> ids;
  std::set<std::uint16_t> orders;
  for (const PopupWidget& widget : layout.widgets) {
    if (!is_id(widget.id)) return invalid;
    if (!units_between(widget.label, 1, 80) || !units_between(widget.description, 1, 160)) return invalid;
    if (!one_of(kPresentations, widget.presentation) || !one_of(kAreas, widget.area)) return invalid;
    // insert() reports false in `second` for a value already present, so a repeated id or order
    // refuses the layout. Orders need not be consecutive: 0, 5, 9 is valid, 0, 5, 5 is not.
    // Disabled widgets count as well.
    if (!ids.insert(widget.id).second || !orders.insert(widget.order).second) return invalid;
    // A general source's integration fields are not looked at; source_json does not write them
    // either.
    if (widget.source.kind == PopupWidgetSource::Kind::Integration) {
      if (!is_id(widget.source.integration_id) || !units_between(widget.source.integration_name, 1, 80))
        return invalid;
      if (widget.source.brand_color && !is_brand_color(*widget.source.brand_color)) return invalid;
    }
  }
  return {};
}

std::optional<PopupLayout> parse_layout(std::string_view text) {
  // parse_json allows only JSON white space (space, tab, CR, LF) around the value.
  auto value = platform::parse_json(text, kUnbounded);
  if (!value) return std::nullopt;
  return read_layout(*value);
}

std::expected<std::filesystem::path, Code> layout_path(shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kPopupLayoutPathUnavailable);
  return *directory / kFileName;
}

// Replaces the extension ".json" by ".json.tmp", which gives "popup-layout-v1.json.tmp" in the
// same directory. Loading and saving must both take the name from here, or a leftover would not be
// found.
std::filesystem::path temporary_path(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary.replace_extension(".json.tmp");
  return temporary;
}

std::filesystem::path sync_mark_path(const std::filesystem::path& path) {
  return path.parent_path() / kSyncMarkFileName;
}

// concat() lengthens the file name itself, giving "popup-layout-sync-v1.json.next"; the "/"
// operator would add a path level instead.
std::filesystem::path sync_mark_temporary(const std::filesystem::path& path) {
  return std::filesystem::path(sync_mark_path(path)).concat(".next");
}

std::expected<void, Code> delete_account_popup_layout(shell::Application& app) {
  auto path = layout_path(app);
  if (!path) return std::unexpected(path.error());
  // The mark first: a layout left without its mark is only the device layout, and a mark without its
  // layout is ignored.
  for (const std::filesystem::path& file : {sync_mark_path(*path), *path}) {
    auto removed = platform::remove_file(file);
    // A missing file counts as deleted, so a purge can be repeated after a partial failure. Any
    // other error on the mark returns before the layout is touched.
    if (!removed && removed.error() != platform::FileError::NotFound)
      return std::unexpected(kPopupLayoutDeleteFailed);
  }
  return {};
}

// The answer has two levels: an error when the path or the reading fails, and a success holding
// nullopt when there is no usable layout. Callers must test both.
CommandResult<std::optional<PopupLayout>> load_popup_layout(shell::Application& app) {
  auto path = layout_path(app);
  if (!path) return std::unexpected(path.error());
  // What a save killed half way left behind; saves run on this thread too, so none is in flight.
  (void)platform::remove_file(temporary_path(*path));
  auto text = platform::read_file(*path, kUnbounded);
  if (!text) {
    if (text.error() == platform::FileError::NotFound) return std::nullopt;
    return std::unexpected(kPopupLayoutReadFailed);
  }
  // An unusable file is no error: the callers fall back to the default layout.
  auto layout = parse_layout(*text);
  // parse_layout checks only the shape, so a file with widthPx 100 parses and is turned away here.
  // The file itself stays as it is until a save replaces it.
  if (!layout || !validate_layout(*layout)) return std::nullopt;
  return layout;
}

// Builds on load_popup_layout, so a failure to read the layout fails this command too, while
// trouble with the mark merely leaves syncMark null.
CommandResult<nlohmann::ordered_json> load_popup_layout_with_sync_mark(shell::Application& app) {
  auto layout = load_popup_layout(app);
  if (!layout) return std::unexpected(layout.error());
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["layout"] = write_ipc_answer(*layout);
  answer["syncMark"] = nullptr;
  // The mark counts only beside a layout; one that cannot be read is none.
  auto path = layout_path(app);
  // `*layout` is the inner optional, which is empty when no usable layout exists; the mark file is
  // then not even opened.
  if (*layout && path) {
    (void)platform::remove_file(sync_mark_temporary(*path));
    if (auto text = platform::read_file(sync_mark_path(*path), kMaxSyncMarkBytes + 64)) {
      auto json = platform::parse_json(*text, kMaxSyncMarkBytes + 64);
      if (json) {
        platform::JsonRecordReader reader(*json);
        const std::uint64_t version = reader.required_uint("version", 255);
        std::string mark = reader.required_string("mark", kMaxSyncMarkBytes);
        // A record with another version, an unknown key or an overlong mark leaves the null set
        // above.
        if (reader.finish() && version == 1) answer["syncMark"] = std::move(mark);
      }
    }
  }
  return answer;
}

// Both inputs are checked before the first file operation, so a refused save changes nothing on
// disk. An error after the layout has been replaced is different: the new layout is then already
// stored, and the caller cannot take the error to mean that the old one is still there.
CommandResult<void> save_popup_layout(shell::Application& app, PopupLayout layout,
                                      std::optional<std::string> sync_mark) {
  if (auto valid = validate_layout(layout); !valid) return valid;
  // Counted in bytes: 4,096 pass, 4,097 refuse the whole save, layout included.
  if (sync_mark && sync_mark->size() > kMaxSyncMarkBytes) return std::unexpected(kPopupLayoutInvalid);
  auto path = layout_path(app);
  if (!path) return std::unexpected(path.error());
  if (!path->has_parent_path()) return std::unexpected(kPopupLayoutPathUnavailable);
  std::error_code error;
  // The error_code form reports failure without throwing, and a directory that already exists is
  // no error.
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(kPopupLayoutWriteFailed);
  nlohmann::ordered_json json = layout;
  auto text = platform::write_json(json);
  if (!text) return std::unexpected(kPopupLayoutInvalid);
  // Synced before and after the rename, so a crash leaves the old layout or the new one.
  auto replaced =
      platform::replace_file_through(*path, temporary_path(*path), *text, platform::Mode::OwnerOnly);
  // NotDurable is not treated as a failed write, so the save goes on to the mark.
  if (!replaced && replaced.error() != platform::FileError::NotDurable)
    return std::unexpected(kPopupLayoutWriteFailed);
  // After the layout: a crash between the two leaves the earlier mark beside the new layout, so the
  // next visit at worst asks the user instead of replacing the layout.
  if (!sync_mark) {
    // An old mark must not stay beside this layout, as it would still claim edits that the cloud
    // has not taken. Usually there is none, hence NotFound is fine.
    auto removed = platform::remove_file(sync_mark_path(*path));
    if (!removed && removed.error() != platform::FileError::NotFound)
      return std::unexpected(kPopupLayoutWriteFailed);
    return {};
  }
  nlohmann::ordered_json mark = nlohmann::ordered_json::object();
  // load_popup_layout_with_sync_mark accepts exactly these two keys and version 1, so a change to
  // this record has to be made there as well.
  mark["version"] = 1;
  mark["mark"] = std::move(*sync_mark);
  auto mark_text = platform::write_json(mark);
  if (!mark_text) return std::unexpected(kPopupLayoutInvalid);
  auto marked = platform::replace_file_through(sync_mark_path(*path), sync_mark_temporary(*path), *mark_text,
                                               platform::Mode::OwnerOnly);
  if (!marked && marked.error() != platform::FileError::NotDurable)
    return std::unexpected(kPopupLayoutWriteFailed);
  return {};
}

void add_popup_layout_commands(IpcDispatcher& dispatcher) {
  // The designer asks for the sync mark too; the call pop-up only for the layout.
  const WindowRule windows = main_window_only(kPopupLayoutCallerForbidden);
  // One command, two answer shapes, which is why the handler returns plain JSON: with withSyncMark
  // true an object {layout, syncMark}, otherwise the bare layout or null. Leaving the argument out
  // means false.
  dispatcher.add(
      "load_popup_layout", CommandMode::Sync, windows,
      [](shell::Application& app,
         std::optional<bool> with_sync_mark) -> CommandResult<nlohmann::ordered_json> {
        if (with_sync_mark.value_or(false)) return load_popup_layout_with_sync_mark(app);
        auto layout = load_popup_layout(app);
        if (!layout) return std::unexpected(layout.error());
        return write_ipc_answer(*layout);
      },
      app_parameter, optional_argument<bool>("withSyncMark"));
  // The parameter descriptions at the end follow the order of the handler's parameters. The layout
  // argument is converted by the read_ipc_argument overload above, so a record it refuses does not
  // get as far as this handler. Leaving out syncMark is meaningful: the save then removes the
  // stored mark.
  dispatcher.add(
      "save_popup_layout", CommandMode::Sync, windows,
      [](shell::Application& app, PopupLayout layout, std::optional<std::string> sync_mark) {
        return save_popup_layout(app, std::move(layout), std::move(sync_mark));
      },
      app_parameter, argument<PopupLayout>("layout"), optional_argument<std::string>("syncMark"));
}

}  // namespace popup_layout_store

}  // namespace vir
