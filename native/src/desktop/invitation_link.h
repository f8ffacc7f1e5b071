#pragma once

// The invitation link of the build's own scheme and a second start of the program: both only bring
// the running program's main window forward. Neither carries data that the program reads.

#include <string>
#include <string_view>
#include <vector>

#include "shell/application.h"

namespace vir::invitation_link {

// Whether `url`, in its WHATWG URL serialisation, is exactly `link` or `link` followed by one "/".
bool matches(std::string_view url, std::string_view link);

// Registers the listener for opened URLs and checks the URLs the program was started with; the
// first match brings the main window forward once. Main thread; cannot fail.
void setup(shell::Application& app);

// The single-instance callback: a second start hands over and the main window comes forward; its
// arguments and working directory are ignored. Runs on the single-instance listener's thread.
void handle_second_instance(shell::Application& app, std::vector<std::string> argv, std::string cwd);

}  // namespace vir::invitation_link
