#pragma once

// Crash tests: a forked child repeats a step until it is killed with SIGKILL at a chosen moment, so the
// parent can look at what the step leaves behind when it dies half way.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace vir::test {

// Forks a child that runs step(0), step(1), … without end (a step that answers false ends it with a
// failure); once `started` steps have begun and `delay` has passed, the child gets SIGKILL. Success
// when the child died of that signal. `begun`, when given, receives how many steps had begun: step
// begun − 1 may have been cut off, every earlier one had answered.
::testing::AssertionResult kill_during(const std::function<bool(unsigned long n)>& step, int started,
                                       std::chrono::microseconds delay, unsigned long* begun = nullptr);

}  // namespace vir::test
