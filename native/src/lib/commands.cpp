/*
 * Sets up the command side of the program: the thread pools, the runner that carries asynchronous
 * commands onto the blocking pool, and the table of IPC commands. The caller makes the runtime
 * first, builds the dispatcher around blocking_runner, then passes both to add_program_commands.
 * The dataset provider has two users, the connector commands here and the account purge step for
 * business credentials.
 */
#include "lib/commands.h"

#include <memory>

#include "connectors/business_oauth_commands.h"
#include "connectors/business_oauth_program_connectors.h"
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
#include "tabular/local_tabular_connector.h"

namespace vir {

namespace {

// The tasks never block, so two workers keep up with them; the blocking work (the asynchronous
// commands, which wait on their network exchanges, and the refresh's exchange) has threads of its own.
constexpr std::size_t kTaskWorkers = 2;
constexpr std::size_t kBlockingThreads = 6;

}  // namespace

std::shared_ptr<platform::Runtime> make_program_runtime() {
  return std::make_shared<platform::Runtime>(kTaskWorkers, kBlockingThreads);
}

IpcDispatcher::AsyncRunner blocking_runner(std::shared_ptr<platform::Runtime> runtime) {
  // The closure owns a share of the runtime, so the pool lives at least as long as the runner that
  // posts to it.
  return
      [runtime = std::move(runtime)](std::function<void()> job) { runtime->post_blocking(std::move(job)); };
}

business_connectors::LocalDatasetProvider program_local_datasets() {
  return local_tabular_connector::dataset_provider();
}

// `runtime` comes by reference, so the caller must keep it alive while commands can still use it;
// run() does so by holding its shared pointer until the process exits.
void add_program_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime,
                          const platform::WallClock& clock) {
  // Each component adds its commands here once it is built.
  identity_session::add_identity_session_commands(dispatcher, runtime);
  installation_identity::add_installation_identity_commands(dispatcher);
  local_account_scope::add_local_account_scope_commands(dispatcher);
  call_delivery::add_call_delivery_commands(dispatcher, runtime);
  telephony_dial::add_telephony_dial_commands(dispatcher);
  phone_link_settings::add_phone_link_settings_commands(dispatcher);
  // One clock goes to the journal, its storage switch, the contact book and the tabular commands,
  // so a caller that passes another clock shifts the time for all four together.
  call_journal::add_call_journal_commands(dispatcher, clock);
  call_journal_storage::add_call_journal_storage_commands(dispatcher, clock);
  unknown_caller_contacts::add_unknown_caller_contacts_commands(dispatcher, clock);
  contact_destination::add_contact_destination_commands(dispatcher);
  popup_layout_store::add_popup_layout_commands(dispatcher);
  popup_window_placement::add_popup_window_placement_commands(dispatcher);
  auto connectors = std::make_shared<business_connectors::ConnectorEnvironment>();
  // Set before the pointer is moved into the connector commands, because `connectors` is empty
  // after that.
  connectors->datasets = program_local_datasets();
  business_connectors::add_business_connector_commands(dispatcher, std::move(connectors));
  local_tabular_connector::add_local_tabular_commands(dispatcher, clock);
  business_oauth::add_business_oauth_commands(dispatcher, business_oauth::program_oauth_connectors());
}

}  // namespace vir
