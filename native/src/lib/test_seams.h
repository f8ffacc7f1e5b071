#pragma once

// Test-flavour switches read from the environment; a production build has none of them.

#if VIR_TEST_FLAVOUR

#include "lib/startup.h"

namespace vir {

// VIR_TEST_BUNDLE_IDENTIFIER stands in for the compiled-in bundle identifier (to test the setup
// step's refusal); VIR_TEST_SINGLE_INSTANCE_KEY gives a test run its own single-instance key.
ShellOverrides shell_overrides_from_environment();

}  // namespace vir

#endif
