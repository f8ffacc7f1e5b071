#include "lib/commands.h"

#include "call_delivery.h"
#include "phone_link_settings.h"
#include "telephony_dial.h"

namespace vir {

void add_program_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime) {
  // Each component adds its commands here once it is built.
  call_delivery::add_call_delivery_commands(dispatcher, runtime);
  telephony_dial::add_telephony_dial_commands(dispatcher);
  phone_link_settings::add_phone_link_settings_commands(dispatcher);
}

}  // namespace vir
