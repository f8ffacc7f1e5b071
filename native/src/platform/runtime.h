#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vir::platform {

using Executor = boost::asio::any_io_executor;

template <typename T = void>
using Task = boost::asio::awaitable<T>;

// A thread-safe queue between tasks and threads, for example the acknowledgement queue of the relay
// task. Tasks use async_send / async_receive; a plain thread uses try_send. Closing it wakes receivers.
template <typename T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// How a spawned task ended.
enum class TaskOutcome {
  Completed,  // the task returned
  Cancelled,  // cancel() was asked for and the task ended by the cancellation (or by an exception after it)
  Failed,     // the task ended by an exception without a cancellation
  Abandoned,  // the run time stopped before the task ended; its frame was destroyed
};

// Whether a sleep ran its full time.
enum class Wake { Elapsed, Cancelled };

// Refers to one spawned task. Copies refer to the same task; a default-constructed handle to none.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: the operation it waits on ends with operation_aborted and every later wait
  // fails, so the task unwinds at its next suspension. Safe from any thread, any number of times;
  // nothing happens once the task has ended.
  void cancel() const;

  bool is_finished() const;

  // Blocks until the task has ended. Never call it on a worker of the task's run time, nor on the main
  // thread while holding a lock the task might take.
  TaskOutcome wait() const;

  // Like wait(), but gives up after `timeout`: nothing when the task is still running.
  std::optional<TaskOutcome> wait_for(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The asynchronous run time: one io_context served by a small pool of worker threads.
class Runtime {
 public:
  explicit Runtime(std::size_t worker_count = 2);
  // Stops and joins the workers; tasks still running are abandoned.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();

  // Starts `task` on its own strand: the task's steps never run concurrently with each other, while
  // different tasks run in parallel on the workers.
  TaskHandle spawn(Task<void> task);

  // Stops the workers and joins them. Call from outside the workers. Idempotent.
  void stop();

  // Whether the calling thread is one of this run time's workers.
  bool on_worker_thread() const;

  // Runs `job` on one of the workers, outside any task's strand.
  void post(std::function<void()> job);

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

// Waits `duration` on the calling task's executor. A cancellation of the task ends the wait early
// with Wake::Cancelled; the task should then return.
Task<Wake> sleep_for(std::chrono::steady_clock::duration duration);

// Whether the calling task has been asked to stop.
Task<bool> is_cancelled();

// The executor (strand) the calling task runs on.
Task<Executor> current_executor();

// Takes the next item of `channel`; none once the channel is closed or the wait was cancelled.
// Name the item type: `receive<std::string>(queue)`.
template <typename T>
Task<std::optional<T>> receive(std::type_identity_t<Channel<T>>& channel) {
  auto [error, item] = co_await channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return std::optional<T>(std::move(item));
}

// Runs both tasks at once; the first to end cancels the other. The answer holds the first one's result
// at index 0 or the second one's at index 1 (std::monostate for a task without result).
template <typename A, typename B>
auto first_of(Task<A> first, Task<B> second) {
  using boost::asio::experimental::awaitable_operators::operator||;
  return std::move(first) || std::move(second);
}

// A wake-up call between the steps of one task, on that task's strand: a step waits until another
// step notifies it or the task is cancelled. A notification with nobody waiting is lost, so a waiter
// checks its condition before it waits.
class Wakeup {
 public:
  explicit Wakeup(const Executor& executor) : timer_(executor) {}
  Task<void> wait() {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

// Runs `work` on the thread that runs the default GLib main loop (the GTK main thread), on a later turn
// of the loop, never inline in the caller. Calls posted from one thread run in the order posted.
void post_to_main(std::function<void()> work);

#if VIR_TEST_FLAVOUR
// Test seam: runs the default GLib main context on the calling thread until `done` answers true
// (checked after every loop turn and at least every few milliseconds) or `timeout` has passed.
// Returns whether `done` became true.
bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
#endif

}  // namespace vir::platform
