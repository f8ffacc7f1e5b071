#pragma once

#include <memory>

#include "connectors/business_connectors.h"
#include "ipc/ipc_dispatcher.h"
#include "platform/runtime.h"
#include "platform/wall_clock.h"

namespace vir {

// The run time of the program: the workers that run its tasks (the relay connection, the session
// refresh) and the bounded pool of threads for blocking work.
std::shared_ptr<platform::Runtime> make_program_runtime();

// The dispatcher's runner for asynchronous commands: each runs on the run time's blocking threads, never
// on a worker that a task needs.
IpcDispatcher::AsyncRunner blocking_runner(std::shared_ptr<platform::Runtime> runtime);

// Adds every built component's commands to the table (see the list in ipc_dispatcher.cpp). Commands that
// start tasks of their own (the relay task) run them on `runtime`; the journal, the contact book and the
// dataset import read the time from `clock`.
void add_program_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime,
                          const platform::WallClock& clock = platform::system_wall_clock());

// The local tabular connector's dataset as the connector commands and the account purge reach it.
business_connectors::LocalDatasetProvider program_local_datasets();

}  // namespace vir
