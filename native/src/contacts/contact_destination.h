#pragma once

// Where a named caller is saved: the contact destination preference. For now its file and the
// account purge's deletion of it.

#include <expected>
#include <filesystem>
#include <string_view>

#include "ipc/code.h"

namespace vir::shell {
class Application;
}

namespace vir::contact_destination {

inline constexpr Code kContactDestinationUnavailable{"CONTACT_DESTINATION_UNAVAILABLE"};
inline constexpr std::string_view kFileName = "contact-destination-v1.json";

// kFileName in the application configuration directory.
std::expected<std::filesystem::path, Code> preference_path(shell::Application& app);

// Deletes the stored preference; a missing file is done.
std::expected<void, Code> purge(shell::Application& app);

}  // namespace vir::contact_destination
