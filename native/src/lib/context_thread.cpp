/*
 * Runs a build function on a separate pthread with a chosen stack size and turns its outcome into
 * a shared context or a typed failure. The input and the result both travel through one Job on the
 * waiting caller's stack, which the join keeps valid.
 */
#include "lib/context_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

namespace vir {
namespace {

struct Job {
  ContextBuild build;
  std::optional<std::expected<ApplicationContext, std::string>> result;
};

// An exception that left a thread's start function would terminate the process, so both handlers
// turn it into an error result.
void* run_job(void* argument) {
  auto* job = static_cast<Job*>(argument);
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& error) {
    job->result.emplace(std::unexpected(std::string(error.what())));
  } catch (...) {
    job->result.emplace(std::unexpected(std::string("unknown exception")));
  }
  return nullptr;
}

}  // namespace

std::expected<std::shared_ptr<const ApplicationContext>, ContextThreadFailure> build_context_on_thread(
    ContextBuild build, std::size_t stack_bytes) {
  Job job{std::move(build), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  // The pthread calls return their error number instead of setting errno, so `status` goes
  // straight to strerror.
  if (status == 0) status = pthread_create(&thread, &attributes, &run_job, &job);
  pthread_attr_destroy(&attributes);
  if (status != 0) {
    return std::unexpected(ContextThreadFailure{
        ContextThreadFailure::Kind::ThreadUnavailable,
        std::string("unable to create thread with 8MiB stack: ") + std::strerror(status)});
  }
  pthread_join(thread, nullptr);
  // Two layers are checked: whether a result was stored, then whether it holds a context.
  if (!job.result || !*job.result) {
    std::string reason = job.result ? job.result->error() : std::string("no result");
    return std::unexpected(
        ContextThreadFailure{ContextThreadFailure::Kind::BuildFailed,
                             "the generated application context failed during creation: " + reason});
  }
  return std::make_shared<const ApplicationContext>(std::move(**job.result));
}

}  // namespace vir
