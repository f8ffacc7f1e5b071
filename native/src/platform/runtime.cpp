#include "platform/runtime.h"

#include <glib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vir::platform {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct TaskHandle::State {
  explicit State(Strand strand) : strand(std::move(strand)) {}

  // Ends the handle's wait; the first outcome wins. Called on the strand when the task ends, or while
  // the io_context is destroyed, so never concurrently with an emit.
  void finish(TaskOutcome result) {
    std::optional<Strand> released;
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = result;
      // A strand must not outlive its io_context, but a handle may. Drop ours and the one that
      // co_spawn's cancellation handler keeps in the signal, now that nothing will be posted.
      released = std::move(strand);
      strand.reset();
    }
    signal.slot().clear();
    finished.notify_all();
  }

  bool has_finished() {
    std::lock_guard lock(mutex);
    return outcome.has_value();
  }

  // Emitted only on the strand, where the task's own operations run.
  boost::asio::cancellation_signal signal;

  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Strand> strand;  // until the task has ended
  std::optional<TaskOutcome> outcome;
  bool cancel_requested = false;
};

namespace {

// The completion handler of a spawned task. If the run time is torn down before the task ends, the
// handler is destroyed without being called; that too must release the handle's waiters.
class Finisher {
 public:
  explicit Finisher(std::shared_ptr<TaskHandle::State> state) : state_(std::move(state)) {}
  Finisher(Finisher&&) noexcept = default;
  Finisher& operator=(Finisher&&) = delete;
  ~Finisher() {
    if (state_) state_->finish(TaskOutcome::Abandoned);
  }

  void operator()(std::exception_ptr error) {
    auto state = std::move(state_);
    if (!error) {
      state->finish(TaskOutcome::Completed);
      return;
    }
    bool cancelled = false;
    {
      std::lock_guard lock(state->mutex);
      cancelled = state->cancel_requested;
    }
    state->finish(cancelled ? TaskOutcome::Cancelled : TaskOutcome::Failed);
  }

 private:
  std::shared_ptr<TaskHandle::State> state_;
};

}  // namespace

void TaskHandle::cancel() const {
  if (!state_) return;
  std::optional<Strand> strand;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome) return;
    state_->cancel_requested = true;
    strand = state_->strand;
  }
  // The strand is dropped only once the outcome is set, so it is here.
  if (!strand) return;
  boost::asio::post(*strand, [state = state_] {
    // The completion handler also runs on the strand, so a task that has ended is never signalled.
    if (!state->has_finished()) state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const { return !state_ || state_->has_finished(); }

TaskOutcome TaskHandle::wait() const {
  if (!state_) return TaskOutcome::Completed;
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  while (!state.outcome) state.finished.wait(lock);
  return *state.outcome;
}

std::optional<TaskOutcome> TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!state_) return TaskOutcome::Completed;
  std::unique_lock lock(state_->mutex);
  // None when the wait timed out.
  state_->finished.wait_for(lock, timeout, [&] { return state_->outcome.has_value(); });
  return state_->outcome;
}

namespace {

thread_local Runtime* worker_runtime = nullptr;

// Whether `job` returned rather than threw. What it throws is dropped: the workers, the blocking
// threads and GLib's main loop each outlive a job that fails.
template <typename Job>
bool ran_without_throwing(Job&& job) noexcept {
  try {
    std::forward<Job>(job)();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct Runtime::Core {
  Core(std::size_t worker_count, std::size_t blocking_count)
      : context(static_cast<int>(worker_count)), blocking(blocking_count) {}

  boost::asio::io_context context;
  boost::asio::thread_pool blocking;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{
      context.get_executor()};
  std::vector<std::thread> workers;
  std::mutex stop_mutex;
  bool stopped = false;
};

Runtime::Runtime(std::size_t worker_count, std::size_t blocking_count)
    : core_(std::make_unique<Core>(std::max<std::size_t>(1, worker_count),
                                   std::max<std::size_t>(1, blocking_count))) {
  const std::size_t count = std::max<std::size_t>(1, worker_count);
  core_->workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    core_->workers.emplace_back([this, context = &core_->context] {
      worker_runtime = this;
      // A handler that throws must not take the worker down; the context resumes with the next one.
      while (!ran_without_throwing([context] { context->run(); })) {
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
  // Destroying the context destroys the frames of tasks still waiting; their handles see Abandoned.
  core_.reset();
}

Executor Runtime::executor() { return core_->context.get_executor(); }

TaskHandle Runtime::spawn(Task<void> task) {
  auto strand = boost::asio::make_strand(core_->context);
  auto state = std::make_shared<TaskHandle::State>(strand);
  // The function object lives in the task's outermost frame, so the cancellation signal that the
  // frames point into outlives every frame of the task.
  auto body = [state, task = std::move(task)]() mutable -> Task<void> { return std::move(task); };
  boost::asio::co_spawn(strand, std::move(body),
                        boost::asio::bind_cancellation_slot(state->signal.slot(), Finisher(state)));
  return TaskHandle(std::move(state));
}

void Runtime::stop() {
  std::lock_guard lock(core_->stop_mutex);
  if (core_->stopped) return;
  core_->stopped = true;
  // Blocking work first: what has begun ends and hands its result to a context that still runs; what
  // has not begun is dropped, and the tasks waiting for it are abandoned with the others.
  core_->blocking.stop();
  core_->blocking.join();
  core_->keep_running.reset();
  core_->context.stop();
  for (auto& worker : core_->workers) worker.join();
}

bool Runtime::on_worker_thread() const { return core_->context.get_executor().running_in_this_thread(); }

Runtime* Runtime::current() { return worker_runtime; }

void Runtime::post(std::function<void()> job) { boost::asio::post(core_->context, std::move(job)); }

void Runtime::post_blocking(std::function<void()> job) {
  boost::asio::post(core_->blocking, [job = std::move(job)] { ran_without_throwing(job); });
}

Executor Runtime::blocking_executor() { return core_->blocking.get_executor(); }

Task<bool> is_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

Task<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

Task<Wake> sleep_for(std::chrono::steady_clock::duration duration) {
  // A wait started after the cancellation would throw; answer it as a value instead.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return Wake::Cancelled;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return error ? Wake::Cancelled : Wake::Elapsed;
}

namespace {

using MainWork = std::function<void()>;

gboolean run_main_work(gpointer data) {
  // Nothing may unwind into GLib; a failing piece of main-thread work is dropped like a failed window call.
  ran_without_throwing(*static_cast<MainWork*>(data));
  return G_SOURCE_REMOVE;
}

void drop_main_work(gpointer data) { std::unique_ptr<MainWork> owned(static_cast<MainWork*>(data)); }

}  // namespace

void post_to_main(std::function<void()> work) {
  // An idle source rather than g_main_context_invoke: invoke runs the work at once on the calling thread
  // whenever that thread can acquire the default context (before the loop runs, or on the main thread
  // itself), which would put GTK calls on a worker or re-enter the caller.
  auto boxed = std::make_unique<MainWork>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_main_work, boxed.release(), drop_main_work);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace vir::platform
