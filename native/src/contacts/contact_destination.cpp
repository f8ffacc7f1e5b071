#include "contacts/contact_destination.h"

#include <system_error>

#include "platform/dirs.h"
#include "shell/application.h"

namespace vir::contact_destination {

std::expected<std::filesystem::path, Code> preference_path(shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kContactDestinationUnavailable);
  return *directory / kFileName;
}

std::expected<void, Code> purge(shell::Application& app) {
  auto path = preference_path(app);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::remove(*path, error);
  if (error) return std::unexpected(kContactDestinationUnavailable);
  return {};
}

}  // namespace vir::contact_destination
