#include "lib/commands.h"

#include "contacts/contact_destination.h"
#include "contacts/popup_layout_store.h"
#include "contacts/popup_window_placement.h"
#include "contacts/unknown_caller_contacts.h"
#include "delivery/call_delivery.h"
#include "delivery/phone_link_settings.h"
#include "delivery/telephony_dial.h"
#include "identity/identity_session.h"
#include "identity/installation_identity.h"
#include "identity/local_account_scope.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"

namespace vir {

void add_program_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime) {
  // Each component adds its commands here once it is built.
  identity_session::add_identity_session_commands(dispatcher);
  installation_identity::add_installation_identity_commands(dispatcher);
  local_account_scope::add_local_account_scope_commands(dispatcher);
  call_delivery::add_call_delivery_commands(dispatcher, runtime);
  telephony_dial::add_telephony_dial_commands(dispatcher);
  phone_link_settings::add_phone_link_settings_commands(dispatcher);
  call_journal::add_call_journal_commands(dispatcher);
  call_journal_storage::add_call_journal_storage_commands(dispatcher);
  unknown_caller_contacts::add_unknown_caller_contacts_commands(dispatcher);
  contact_destination::add_contact_destination_commands(dispatcher);
  popup_layout_store::add_popup_layout_commands(dispatcher);
  popup_window_placement::add_popup_window_placement_commands(dispatcher);
}

}  // namespace vir
