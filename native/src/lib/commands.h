#pragma once

#include "ipc/ipc_dispatcher.h"
#include "platform/runtime.h"

namespace vir {

// Adds every built component's commands to the table (see the list in ipc_dispatcher.cpp). Commands that
// start tasks of their own (the relay task) run them on `runtime`.
void add_program_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime);

}  // namespace vir
