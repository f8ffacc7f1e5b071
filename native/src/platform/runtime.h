#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// The asynchronous run time: one io_context served by a small pool of worker threads that run the
// tasks, and a bounded pool of threads of its own for blocking work (a network exchange, a keychain
// call), so that no task ever waits for a worker that is stuck in such a call.
class Runtime {
 public:
  explicit Runtime(std::size_t worker_count = 2, std::size_t blocking_count = 2);
  // Stops and joins the workers and the blocking threads (blocking work that has begun runs to its
  // end); tasks still running are abandoned.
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

  // The run time whose worker is the calling thread, if any.
  static Runtime* current();

  // Runs `job` on one of the workers, outside any task's strand. It must not block.
  void post(std::function<void()> job);

  // Runs `job` on one of the blocking threads; jobs wait in line while all of them are busy.
  void post_blocking(std::function<void()> job);

  // Runs `work` on one of the blocking threads; the calling task waits without holding its worker and
  // resumes on its own executor with the result (or the exception `work` threw).
  template <typename Work>
  Task<std::invoke_result_t<Work&>> run_blocking(Work work);

 private:
  Executor blocking_executor();

  struct Core;
  std::unique_ptr<Core> core_;
};

template <typename Work>
Task<std::invoke_result_t<Work&>> Runtime::run_blocking(Work work) {
  using Result = std::invoke_result_t<Work&>;
  // co_spawn keeps the function object in the spawned frame until the work is done. Named, not
  // temporaries of the co_await expression: GCC 12 can destroy those twice.
  auto body = [work = std::move(work)]() mutable -> Task<Result> { co_return work(); };
  auto spawned = boost::asio::co_spawn(blocking_executor(), std::move(body), boost::asio::use_awaitable);
  Result result = co_await std::move(spawned);
  co_return result;
}

// Runs `work` on the blocking threads of the run time whose worker runs the calling task, so that a
// network exchange never holds a worker; inline where the task runs on no run time (a test's context).
template <typename Work>
Task<std::invoke_result_t<Work&>> run_blocking_here(Work work) {
  if (Runtime* runtime = Runtime::current()) {
    auto blocking = runtime->run_blocking(std::move(work));
    co_return co_await std::move(blocking);
  }
  co_return work();
}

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

// One answer that any number of tasks wait for: set() gives it once, and each get(), before or after,
// answers a copy of it, every task resuming on its own executor. No thread is held while they wait.
template <typename T>
class SharedResult {
 public:
  // The first value stands; later calls change nothing.
  void set(T value) {
    std::vector<std::shared_ptr<Channel<bool>>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    for (const auto& waiter : waiters) waiter->try_send(boost::system::error_code{}, true);
  }

  // None only when the waiting task was cancelled before the value came.
  Task<std::optional<T>> get() {
    const Executor executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Channel<bool>>(executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (value_) co_return value_;
      waiters_.push_back(waiter);
    }
    if (!co_await receive<bool>(*waiter)) co_return std::nullopt;
    std::lock_guard lock(mutex_);
    co_return value_;
  }

  // How many tasks wait for the value now.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  std::vector<std::shared_ptr<Channel<bool>>> waiters_;
};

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
