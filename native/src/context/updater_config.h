#pragma once

// The shell's updater settings for this build: the configured feed and key, the running version, and
// the install directory the program was started from.

#include <expected>
#include <string>

#include "context/application_context.h"
#include "shell/updater.h"

namespace vir {

// In the test flavour the VIR_TEST_UPDATER_* variables may replace the endpoint, the key and the
// install directory. Fails when the program's own path is unknown.
std::expected<shell::UpdaterConfig, std::string> make_updater_config(const ApplicationContext& context);

}  // namespace vir
