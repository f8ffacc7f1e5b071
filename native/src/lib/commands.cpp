#include "lib/commands.h"

#include "call_journal.h"
#include "call_journal_storage.h"

namespace vir {

void add_program_commands(IpcDispatcher& dispatcher) {
  // Each component adds its commands here once it is built, e.g. add_call_delivery_commands(dispatcher).
  add_call_journal_commands(dispatcher);
  add_call_journal_storage_commands(dispatcher);
}

}  // namespace vir
