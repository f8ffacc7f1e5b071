/*
 * Prints start-up time marks on standard error when the environment asks for them; the variable is
 * read at the first call only, so a later change has no effect.
 */
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "shell/start_marks.h"

namespace vir::shell {

bool start_marks_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("VIR_TEST_START_MARKS");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return enabled;
}

void start_mark(std::string_view what, std::string_view detail) {
  if (!start_marks_enabled()) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // With tv_sec 2 and tv_nsec 5 this gives 2000000005.
  long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  std::fprintf(stderr, "vir-start-mark %.*s %lld %.*s\n", static_cast<int>(what.size()), what.data(),
               nanoseconds, static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
}

}  // namespace vir::shell
