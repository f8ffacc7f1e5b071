#pragma once

#include <string_view>

namespace vir::shell {

// With VIR_TEST_START_MARKS=1 a test build prints one line "vir-start-mark <what> <CLOCK_MONOTONIC
// nanoseconds> <detail>" on standard error per call, so the start-up benchmark can split the start
// without tracing the process. A production build prints nothing.
#if VIR_TEST_FLAVOUR
bool start_marks_enabled();
void start_mark(std::string_view what, std::string_view detail = {});
#else
inline bool start_marks_enabled() { return false; }
inline void start_mark(std::string_view /*what*/, std::string_view /*detail*/ = {}) {}
#endif

}  // namespace vir::shell
