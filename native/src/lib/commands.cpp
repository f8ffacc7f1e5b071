#include "lib/commands.h"

#include "delivery/call_delivery.h"
#include "delivery/phone_link_settings.h"
#include "delivery/telephony_dial.h"
#include "identity/identity_session.h"
#include "identity/installation_identity.h"
#include "identity/local_account_scope.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"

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
  return
      [runtime = std::move(runtime)](std::function<void()> job) { runtime->post_blocking(std::move(job)); };
}

void add_program_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime) {
  // Each component adds its commands here once it is built.
  identity_session::add_identity_session_commands(dispatcher, runtime);
  installation_identity::add_installation_identity_commands(dispatcher);
  local_account_scope::add_local_account_scope_commands(dispatcher);
  call_delivery::add_call_delivery_commands(dispatcher, runtime);
  telephony_dial::add_telephony_dial_commands(dispatcher);
  phone_link_settings::add_phone_link_settings_commands(dispatcher);
  call_journal::add_call_journal_commands(dispatcher);
  call_journal_storage::add_call_journal_storage_commands(dispatcher);
}

}  // namespace vir
