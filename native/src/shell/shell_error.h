#pragma once

#include <string>

namespace vir::shell {

// Free text of the shell's own failures; never one of the components' codes.
struct ShellError {
  std::string message{};
};

}  // namespace vir::shell
