/*
 * Keeps the user's choice of contact destination in one small JSON file in the configuration
 * directory and serves it through two IPC commands. Reading goes from the file through read_record
 * for the shape and validate for the rules; setting validates first, then replaces the file. No
 * copy is held in memory, so each get reads the file again. A missing file means the default
 * preference, while a damaged one is reported as an error.
 */
#include "contacts/contact_destination.h"

#include <limits>
#include <system_error>

#include "ipc/ipc_dispatcher.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "shell/application.h"

namespace vir {
namespace {

using platform::kUnbounded;
constexpr std::size_t kMaxProviderKeyBytes = 80;

// Matches exactly, case included. The texts must stay in step with mode_text, or a stored choice
// could not be read back.
std::optional<ContactDestinationMode> parse_mode(std::string_view text) {
  if (text == "automatic") return ContactDestinationMode::Automatic;
  if (text == "local") return ContactDestinationMode::Local;
  if (text == "business") return ContactDestinationMode::Business;
  return std::nullopt;
}

std::string_view mode_text(ContactDestinationMode mode) {
  switch (mode) {
    case ContactDestinationMode::Automatic:
      return "automatic";
    case ContactDestinationMode::Local:
      return "local";
    case ContactDestinationMode::Business:
      return "business";
  }
  // Reached only by a value that names none of the enumerators.
  return "automatic";
}

// The record as it stands, without its rules; none when it is not one.
std::optional<ContactDestinationPreference> read_record(const nlohmann::json& value) {
  platform::JsonRecordReader reader(value, platform::UnknownKeys::Refuse, platform::ArrayForm::Accept);
  ContactDestinationPreference preference;
  preference.spec_version = reader.required_string("specVersion", kUnbounded);
  // Held as text until finish() has accepted the record; only then is it worth parsing.
  const std::string mode = reader.required_string("mode", kUnbounded);
  preference.provider_key = reader.optional_string("providerKey", kUnbounded);
  if (!reader.finish()) return std::nullopt;
  auto parsed = parse_mode(mode);
  if (!parsed) return std::nullopt;
  preference.mode = *parsed;
  return preference;
}

// Accepts 1 to 80 bytes of lowercase ASCII letters, digits and hyphens: "crm-2" passes, "Crm"
// fails at its first letter. Bytes of non-ASCII characters lie outside the ranges and fail too.
bool is_provider_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxProviderKeyBytes) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// Checks the shape only. Mode "business" without a provider key gets through here and is refused
// by validate when the set command runs.
std::expected<ContactDestinationPreference, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<ContactDestinationPreference>) {
  auto preference = read_record(value);
  if (!preference) return std::unexpected("invalid ContactDestinationPreference record");
  return std::move(*preference);
}

void to_json(nlohmann::ordered_json& json, const ContactDestinationPreference& preference) {
  json = nlohmann::ordered_json::object();
  json["specVersion"] = preference.spec_version;
  json["mode"] = mode_text(preference.mode);
  // Left out when absent, not written as null.
  if (preference.provider_key) json["providerKey"] = *preference.provider_key;
}

namespace contact_destination {

// What read() answers when there is no file. It is returned without passing validate, so the
// struct's member defaults have to satisfy those rules themselves.
ContactDestinationPreference default_preference() { return {}; }

// A provider key must be present with mode Business and absent with the other two: Business with
// "crm" passes, Local with "crm" is refused. Both read() and the set command call this, so a file
// edited by hand is held to the same rules as a new choice.
std::expected<void, Code> validate(const ContactDestinationPreference& preference) {
  if (preference.spec_version != "1.0") return std::unexpected(kContactDestinationInvalid);
  if (preference.mode == ContactDestinationMode::Business) {
    if (!preference.provider_key || !is_provider_key(*preference.provider_key))
      return std::unexpected(kContactDestinationInvalid);
  } else if (preference.provider_key) {
    return std::unexpected(kContactDestinationInvalid);
  }
  return {};
}

std::expected<std::filesystem::path, Code> preference_path(shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kContactDestinationUnavailable);
  return *directory / kFileName;
}

// Works on a copy because concat changes its path in place. The suffix goes after the whole name,
// so "a.json" gives "a.json.next" in the same directory.
std::filesystem::path temporary_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).concat(".next");
}

std::expected<ContactDestinationPreference, Code> read(shell::Application& app) {
  auto path = preference_path(app);
  if (!path) return std::unexpected(path.error());
  // What a write killed half way left behind; every write runs on this thread, so none is in flight.
  (void)platform::remove_file(temporary_path(*path));
  auto text = platform::read_file(*path, kMaxFileBytes);
  if (!text) {
    // The normal state before the first choice and after purge(). Other read errors must not end
    // here, or an unreadable file would look like a choice never made.
    if (text.error() == platform::FileError::NotFound) return default_preference();
    return std::unexpected(kContactDestinationUnavailable);
  }
  auto json = platform::parse_json(*text, kMaxFileBytes);
  if (!json) return std::unexpected(kContactDestinationInvalid);
  auto preference = read_record(*json);
  if (!preference) return std::unexpected(kContactDestinationInvalid);
  if (auto valid = validate(*preference); !valid) return std::unexpected(valid.error());
  return std::move(*preference);
}

// A file that is already gone counts as removed, so the call can be repeated. The next read() then
// answers with the default.
std::expected<void, Code> purge(shell::Application& app) {
  auto path = preference_path(app);
  if (!path) return std::unexpected(path.error());
  auto removed = platform::remove_file(*path);
  if (!removed && removed.error() != platform::FileError::NotFound)
    return std::unexpected(kContactDestinationUnavailable);
  return {};
}

CommandResult<ContactDestinationPreference> get_contact_destination_preference(shell::Application& app) {
  return read(app);
}

CommandResult<ContactDestinationPreference> set_contact_destination_preference(
    shell::Application& app, ContactDestinationPreference preference) {
  // Comes before any access to the disk, so a refused preference leaves the stored one as it was.
  if (auto valid = validate(preference); !valid) return std::unexpected(valid.error());
  auto path = preference_path(app);
  if (!path) return std::unexpected(path.error());
  if (!path->has_parent_path()) return std::unexpected(kContactDestinationUnavailable);
  std::error_code error;
  // Succeeds as well when the directory already exists. The overload with an error code reports
  // failure through `error` instead of throwing a filesystem exception.
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(kContactDestinationUnavailable);
  nlohmann::ordered_json json = preference;
  auto text = platform::write_json(json);
  if (!text) return std::unexpected(kContactDestinationInvalid);
  // Replaced whole and synced, so a crash leaves the old choice or the new one; a file that could not
  // be read is replaced like any other.
  auto replaced =
      platform::replace_file_through(*path, temporary_path(*path), *text, platform::Mode::OwnerOnly);
  // NotDurable is not treated as a failure: the command still answers with the new preference.
  if (!replaced && replaced.error() != platform::FileError::NotDurable)
    return std::unexpected(kContactDestinationUnavailable);
  return preference;
}

// Both commands are Sync, and read() relies on that when it deletes the temporary file. If the set
// command ran on another thread, a concurrent get could remove the file it was still writing.
void add_contact_destination_commands(IpcDispatcher& dispatcher) {
  const WindowRule windows = main_window_only(kContactDestinationForbidden);
  dispatcher.add("get_contact_destination_preference", CommandMode::Sync, windows,
                 &contact_destination::get_contact_destination_preference, app_parameter);
  dispatcher.add("set_contact_destination_preference", CommandMode::Sync, windows,
                 &contact_destination::set_contact_destination_preference, app_parameter,
                 argument<ContactDestinationPreference>("preference"));
}

}  // namespace contact_destination

}  // namespace vir
