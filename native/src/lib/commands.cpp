#include "lib/commands.h"

namespace vir {

void add_program_commands(IpcDispatcher&) {
  // Each component adds its commands here once it is built, e.g. add_call_delivery_commands(dispatcher).
}

}  // namespace vir
