#pragma once

#include "connectors/business_connectors.h"
#include "ipc/ipc_dispatcher.h"
#include "platform/runtime.h"

namespace vir {

// Adds every built component's commands to the table (see the list in ipc_dispatcher.cpp). Commands that
// start tasks of their own (the relay task) run them on `runtime`.
void add_program_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime);

// The local tabular connector's dataset as the connector commands and the account purge reach it.
business_connectors::LocalDatasetProvider program_local_datasets();

}  // namespace vir
