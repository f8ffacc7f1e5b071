#include "contacts/popup_layout_store.h"

#include <system_error>

#include "platform/dirs.h"
#include "shell/application.h"

namespace vir::popup_layout_store {

std::expected<std::filesystem::path, Code> layout_path(shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kPopupLayoutPathUnavailable);
  return *directory / kFileName;
}

std::expected<void, Code> delete_account_popup_layout(shell::Application& app) {
  auto path = layout_path(app);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::remove(*path, error);
  if (error) return std::unexpected(kPopupLayoutDeleteFailed);
  return {};
}

}  // namespace vir::popup_layout_store
