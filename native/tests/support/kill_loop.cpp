/*
 * Forks a child that marks each step in a pipe before running it, and kills it once enough marks
 * and the delay have passed. The parent counts the marks to learn how far the child got.
 */
#include "support/kill_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vir::test {

::testing::AssertionResult kill_during(const std::function<bool(unsigned long n)>& step, int started,
                                       std::chrono::microseconds delay, unsigned long* begun) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return ::testing::AssertionFailure() << "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "no fork";
  if (child == 0) {
    ::close(pipe_ends[0]);
    for (unsigned long n = 0;; ++n) {
      // Written before the step, so a step cut off half way is counted too. _Exit skips the exit
      // handlers and stream buffers inherited from the parent.
      if (::write(pipe_ends[1], "x", 1) != 1) std::_Exit(3);
      if (!step(n)) std::_Exit(2);
    }
  }
  ::close(pipe_ends[1]);
  char byte = 0;
  for (int seen = 0; seen < started; ++seen) {
    pollfd wait{pipe_ends[0], POLLIN, 0};
    // Each mark has up to 60 seconds; a child that ended early closes the pipe, and the read fails
    // at once.
    if (::poll(&wait, 1, 60000) != 1 || ::read(pipe_ends[0], &byte, 1) != 1) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(pipe_ends[0]);
      return ::testing::AssertionFailure() << "the child does not get on";
    }
  }
  ::usleep(static_cast<useconds_t>(delay.count()));
  ::kill(child, SIGKILL);
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  // The child is gone, so the pipe ends after the marks of every step it began.
  unsigned long marks = static_cast<unsigned long>(started);
  // With 3 marks awaited and 2 more drained, 5 steps had begun and step(4) may be incomplete.
  for (char drained[512]; waited == child;) {
    const ssize_t got = ::read(pipe_ends[0], drained, sizeof drained);
    if (got <= 0) break;
    marks += static_cast<unsigned long>(got);
  }
  if (begun != nullptr) *begun = marks;
  ::close(pipe_ends[0]);
  if (waited != child || !WIFSIGNALED(status))
    return ::testing::AssertionFailure() << "the child failed: " << status;
  return ::testing::AssertionSuccess();
}

}  // namespace vir::test
