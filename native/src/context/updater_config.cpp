/*
 * Gathers the updater's settings from the application configuration and the running installation,
 * and fails if the installation cannot be determined.
 */
#include "context/updater_config.h"

namespace vir {

std::expected<shell::UpdaterConfig, std::string> make_updater_config(const ApplicationContext& context) {
  const ApplicationConfiguration& configuration = context.configuration();
  auto installation = shell::running_installation();
  if (!installation) return std::unexpected(installation.error());
  shell::UpdaterConfig config;
  config.endpoints = configuration.plugins.updater.endpoints;
  config.public_key_base64 = configuration.plugins.updater.public_key;
  config.current_version = configuration.version;
  config.install_directory = installation->install_directory;
  config.program_path = installation->program_path;
  // A product name "Demo" at version "1.2.0" gives "Demo-Updater/1.2.0".
  config.user_agent = configuration.product_name + "-Updater/" + configuration.version;
#if VIR_TEST_FLAVOUR
  // Must stay after the assignments above, which would otherwise overwrite the test values.
  shell::apply_updater_test_environment(config);
#endif
  return config;
}

}  // namespace vir
