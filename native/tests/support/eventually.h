#pragma once

// Waiting for a state that another thread, a child process or a main loop brings about: ask until it
// holds, for at most a bound. The bound only says how long a failure takes to show; a passing test
// waits no longer than the state takes to arrive.

#include <chrono>
#include <thread>
#include <type_traits>

namespace vir::test {

// Whether `condition` held within `bound`. It is asked at once and again after each `pause` until the
// bound has passed: the pause is a time to sleep, or a step that moves the state on (running a main
// loop's pending work, one read) and returns soon.
template <typename Condition, typename Pause = std::chrono::milliseconds>
bool eventually(Condition&& condition, std::chrono::steady_clock::duration bound,
                Pause&& pause = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if constexpr (std::is_invocable_v<Pause&>)
      pause();
    else
      std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace vir::test
