#pragma once

// Where a newly named caller is saved, chosen once per device: "automatic" (a business system that can
// take contacts, else the local contact book), "local", or "business" with one named system. Kept in
// "contact-destination-v1.json" in the application configuration directory, read anew every time; the
// account purge removes it, after which the default (automatic) applies.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ipc/code.h"

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class IpcDispatcher;

inline constexpr Code kContactDestinationForbidden{"CONTACT_DESTINATION_FORBIDDEN"};
inline constexpr Code kContactDestinationInvalid{"CONTACT_DESTINATION_INVALID"};
inline constexpr Code kContactDestinationUnavailable{"CONTACT_DESTINATION_UNAVAILABLE"};

enum class ContactDestinationMode { Automatic, Local, Business };

// {"specVersion":"1.0","mode":…,"providerKey":…}, the provider key exactly with mode "business".
struct ContactDestinationPreference {
  std::string spec_version = "1.0";
  ContactDestinationMode mode = ContactDestinationMode::Automatic;
  std::optional<std::string> provider_key;

  friend bool operator==(const ContactDestinationPreference&, const ContactDestinationPreference&) = default;
};

// The IPC argument `preference`: the three keys (providerKey may be absent or null) or the array of
// the three values, no other key; the mode one of its three texts. The rules are validate()'s.
std::expected<ContactDestinationPreference, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<ContactDestinationPreference>);
// Compact, keys in order, providerKey left out when absent.
void to_json(nlohmann::ordered_json& json, const ContactDestinationPreference& preference);

namespace contact_destination {

inline constexpr std::string_view kFileName = "contact-destination-v1.json";
inline constexpr std::size_t kMaxFileBytes = 1024;

// {specVersion "1.0", mode "automatic"}: what applies while no file exists.
ContactDestinationPreference default_preference();

// specVersion exactly "1.0"; "automatic" and "local" without a provider key; "business" with one of 1 to
// 80 characters of a-z, 0-9 and "-". Otherwise "CONTACT_DESTINATION_INVALID".
std::expected<void, Code> validate(const ContactDestinationPreference& preference);

std::expected<std::filesystem::path, Code> preference_path(shell::Application& app);
std::filesystem::path temporary_path(const std::filesystem::path& path);

// The stored preference, or the default when there is no file. A file over 1,024 bytes or one that
// cannot be read is "CONTACT_DESTINATION_UNAVAILABLE"; content that is not a valid record is
// "CONTACT_DESTINATION_INVALID". A ".next" sibling left by a killed write is removed first.
std::expected<ContactDestinationPreference, Code> read(shell::Application& app);

// Deletes the stored preference (the account purge); a missing file is done.
std::expected<void, Code> purge(shell::Application& app);

// IPC commands (main thread).
CommandResult<ContactDestinationPreference> get_contact_destination_preference(shell::Application& app);
// Validates, replaces the file through its ".next" sibling (owner-only from its first byte, synced,
// renamed, the directory synced) and answers the preference as given.
CommandResult<ContactDestinationPreference> set_contact_destination_preference(
    shell::Application& app, ContactDestinationPreference preference);

// Adds get_contact_destination_preference and set_contact_destination_preference to the IPC table.
void add_contact_destination_commands(IpcDispatcher& dispatcher);

}  // namespace contact_destination

}  // namespace vir
