#pragma once

#include "lib/ipc_dispatcher.h"

namespace vir {

// Adds every built component's commands to the table (see the list in ipc_dispatcher.cpp).
void add_program_commands(IpcDispatcher& dispatcher);

}  // namespace vir
