#pragma once

// Builds the application context on a thread of its own with an 8 MiB stack while the main thread
// waits for it.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "context/application_context.h"

namespace vir {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

struct ContextThreadFailure {
  enum class Kind {
    ThreadUnavailable,  // the thread could not be created
    BuildFailed,        // building the context failed on its thread
  };
  Kind kind;
  std::string message;  // one line for standard error
};

using ContextBuild = std::function<std::expected<ApplicationContext, std::string>()>;

// Runs `build` on the context thread and joins it.
std::expected<std::shared_ptr<const ApplicationContext>, ContextThreadFailure> build_context_on_thread(
    ContextBuild build, std::size_t stack_bytes = kContextThreadStackBytes);

}  // namespace vir
