#pragma once

// The failure of a command: one upper-case code with its component's prefix, for example
// "RELAY_CALLER_FORBIDDEN". Each component declares its codes as constants in its own header.

#include <expected>
#include <string>
#include <string_view>

namespace vir {

struct Code {
  std::string_view text;

  friend constexpr bool operator==(Code, Code) = default;
};

// What a command answers: its value, or one of its codes.
template <typename T>
using CommandResult = std::expected<T, Code>;

// A command's value that is JSON text already (a provider's answer, written once): answered as it is.
struct JsonText {
  std::string text;
};

}  // namespace vir
