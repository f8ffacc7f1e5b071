#include <cstdlib>

#include "lib/test_seams.h"

namespace vir {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ShellOverrides shell_overrides_from_environment() {
  return ShellOverrides{environment("VIR_TEST_BUNDLE_IDENTIFIER"),
                        environment("VIR_TEST_SINGLE_INSTANCE_KEY")};
}

}  // namespace vir
