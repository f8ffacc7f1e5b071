#pragma once

// How test failures print the program's error values; GoogleTest finds these by argument lookup.

#include <ostream>

#include "ipc/code.h"
#include "platform/keychain.h"

namespace vir {
inline void PrintTo(const Code& code, std::ostream* out) { *out << code.text; }
}  // namespace vir

namespace vir::platform {
inline void PrintTo(KeychainError error, std::ostream* out) { *out << to_string(error); }
}  // namespace vir::platform
