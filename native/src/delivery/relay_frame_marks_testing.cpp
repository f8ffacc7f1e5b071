#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <string_view>

#include "delivery/call_delivery.h"
#include "delivery/relay_frame_marks.h"
#include "shell/application.h"

namespace vir::relay_frame_marks {

namespace {

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Pending {
  std::int64_t read;
  std::int64_t main;
  std::string payload;
};

struct Marks {
  int fd = -1;  // the marks file; -1 when marks are off
  bool watching = false;
  std::deque<Pending> pending;  // main thread only
};

Marks& marks() {
  static Marks instance = [] {
    Marks made;
    const char* path = std::getenv("VIR_TEST_RELAY_MARKS");
    if (path != nullptr && *path != '\0')
      made.fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return made;
  }();
  return instance;
}

// The event id of a delivery message as the relay writes it, "-" when there is none.
std::string_view event_id_of(std::string_view payload) {
  constexpr std::string_view kKey = R"(\"eventId\":\")";
  const auto start = payload.find(kKey);
  if (start == std::string_view::npos) return "-";
  const auto id = payload.substr(start + kKey.size());
  return id.substr(0, id.find('\\'));
}

void dispatched(const std::string& payload) {
  const std::int64_t now = monotonic_ns();
  Marks& state = marks();
  while (!state.pending.empty()) {
    Pending mark = std::move(state.pending.front());
    state.pending.pop_front();
    // A message of a task aborted in between never got here; its mark is dropped.
    if (mark.payload != payload) continue;
    const std::string line = std::string(event_id_of(payload)) + " " + std::to_string(mark.read) + " " +
                             std::to_string(mark.main) + " " + std::to_string(now) + "\n";
    // A line that cannot be written is lost; the bench then reports the frame as unmarked.
    [[maybe_unused]] const ssize_t written = ::write(state.fd, line.data(), line.size());
    return;
  }
}

}  // namespace

void watch(shell::Application& app) {
  Marks& state = marks();
  if (state.fd < 0 || state.watching) return;
  state.watching = true;
  // Native listeners run just before the event is handed to the pages.
  app.listen(std::string(kRelayMessageEvent),
             [](shell::Application&, const std::string& payload) { dispatched(payload); });
}

std::int64_t frame_read() { return marks().fd < 0 ? 0 : monotonic_ns(); }

void reached_main_loop(std::int64_t read, const std::string& payload) {
  if (read == 0) return;
  marks().pending.push_back({read, monotonic_ns(), payload});
}

}  // namespace vir::relay_frame_marks
