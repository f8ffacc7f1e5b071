#include "tabular/local_tabular_connector.h"

#include <string>
#include <system_error>

#include "platform/dirs.h"
#include "shell/application.h"

namespace vir::local_tabular_connector {

std::expected<std::filesystem::path, Code> dataset_path(shell::Application& app,
                                                        std::string_view provider_key) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kLocalTabularPathUnavailable);
  return *directory / ("business-local-dataset-" + std::string(provider_key) + "-v1.enc");
}

std::expected<void, Code> delete_dataset(shell::Application& app, std::string_view provider_key) {
  auto path = dataset_path(app, provider_key);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::remove(*path, error);
  if (error) return std::unexpected(kLocalTabularDeleteFailed);
  return {};
}

}  // namespace vir::local_tabular_connector
