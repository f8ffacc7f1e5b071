#pragma once

// The wall clock a component reads, handed to it where its commands are added, so that tests pass a
// fixed or moving one instead of changing the time for the whole process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace vir::platform {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// The clock's time in whole milliseconds since the epoch; none for an empty clock or a time before
// the epoch (each store answers that with its own code).
inline std::optional<std::int64_t> epoch_milliseconds(const WallClock& clock) {
  if (!clock) return std::nullopt;
  const auto since_epoch = clock().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// `command` with `clock` as its last argument, for a command table that supplies the others.
template <typename Command>
auto with_clock(Command command, WallClock clock) {
  return [command, clock = std::move(clock)](auto&&... arguments) {
    return command(std::forward<decltype(arguments)>(arguments)..., clock);
  };
}

}  // namespace vir::platform
