#pragma once

namespace vir {

// Starts the program: the early states, the hooks, the application context on its own thread, the
// shell, and the event loop for the rest of the process's life. Returns the exit code the shell ends
// with (a failure before the loop runs is written to standard error first).
int run(int argc, char** argv);

}  // namespace vir
