#pragma once

// A command's critical section, for the stores whose commands run behind a lock of their own.

#include <expected>

#include "ipc/code.h"

namespace vir {

// Runs a critical section; an exception inside it is reported with the code of its lock, as a
// poisoned lock would be, and never crosses the command boundary.
template <typename Fn>
auto exceptions_as_code(Code code, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return std::unexpected(code);
  }
}

}  // namespace vir
