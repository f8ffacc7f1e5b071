#pragma once

// Test flavour only: with VIR_TEST_RELAY_MARKS=<file>, every relay text forwarded to the page appends
// one line "<eventId> <read> <main> <dispatched>" to that file, each a CLOCK_MONOTONIC time in
// nanoseconds: the text read from the socket, the relay task's hand-over picked up by the main loop,
// and the event handed to the page's web view. The call delivery benchmark reads them to split a slow
// frame's time. Production builds compile these to nothing.

#include <cstdint>
#include <string>

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir::relay_frame_marks {

#if VIR_TEST_FLAVOUR
// Starts watching the relay message events, once per process (main thread). Nothing when marks are off.
void watch(shell::Application& app);
// The time a text was read, or 0 when marks are off (any thread).
std::int64_t frame_read();
// Notes that the main loop picked up the message event with `payload`, read at `read` (main thread).
void reached_main_loop(std::int64_t read, const std::string& payload);
#else
inline void watch(shell::Application& /*app*/) {}
inline std::int64_t frame_read() { return 0; }
inline void reached_main_loop(std::int64_t /*read*/, const std::string& /*payload*/) {}
#endif

}  // namespace vir::relay_frame_marks
