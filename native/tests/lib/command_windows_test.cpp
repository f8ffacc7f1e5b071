// Which window may call which of the program's commands, over the table as the program assembles it. The
// dispatcher applies each rule before the command runs (ipc_dispatcher_test.cpp); this is every rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipc_dispatcher.h"
#include "lib/commands.h"

namespace vir::test {
namespace {

// A command's rule: the windows it answers, and the code every other window gets.
struct Rule {
  // Exact window labels; a window not listed here must be refused.
  std::vector<std::string> windows;
  // Compared with the text of the returned code, so a refusal with another command's code fails
  // the test as well.
  std::string refusal;
};

// Covers the common case, in which the main window alone may call the command. Two rows spell out
// their windows instead: upsert_local_contact, which answers the call popup and refuses the main
// window, and open_business_record, which answers both.
Rule main_only(std::string refusal) { return {{"main"}, std::move(refusal)}; }

const std::map<std::string, Rule>& program_rules() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid for the loops below. The map sorts its rows by name, so they can be grouped by topic
  // here. A repeated name would be dropped silently, keeping only the first row.
  static const std::map<std::string, Rule> rules = {
      {"start_call_delivery", main_only("RELAY_CALLER_FORBIDDEN")},
      {"stop_call_delivery", main_only("RELAY_CALLER_FORBIDDEN")},
      {"ack_call_delivery", main_only("RELAY_CALLER_FORBIDDEN")},
      {"get_call_delivery_availability", main_only("RELAY_CALLER_FORBIDDEN")},
      {"dial_telephony_number", main_only("TELEPHONY_FORBIDDEN")},
      {"refresh_identity_session", main_only("IDENTITY_SESSION_CALLER_FORBIDDEN")},
      {"install_identity_refresh_token", main_only("IDENTITY_SESSION_CALLER_FORBIDDEN")},
      {"clear_identity_refresh_token", main_only("IDENTITY_SESSION_CALLER_FORBIDDEN")},
      {"get_or_create_installation_id", main_only("INSTALLATION_IDENTITY_CALLER_FORBIDDEN")},
      {"get_business_operation_scope", main_only("BUSINESS_CONNECTOR_FORBIDDEN")},
      {"open_phone_default_settings", main_only("PHONE_SETTINGS_FORBIDDEN")},
      {"list_call_journal", main_only("CALL_JOURNAL_CALLER_FORBIDDEN")},
      {"count_call_journal", main_only("CALL_JOURNAL_CALLER_FORBIDDEN")},
      {"read_call_journal_entry", main_only("CALL_JOURNAL_CALLER_FORBIDDEN")},
      {"upsert_call_journal", main_only("CALL_JOURNAL_CALLER_FORBIDDEN")},
      {"delete_call_journal", main_only("CALL_JOURNAL_CALLER_FORBIDDEN")},
      {"get_call_journal_storage_preference", main_only("CALL_JOURNAL_PREFERENCE_CALLER_FORBIDDEN")},
      {"set_call_journal_storage_preference", main_only("CALL_JOURNAL_PREFERENCE_CALLER_FORBIDDEN")},
      {"open_system_vault_management", main_only("CALL_JOURNAL_PREFERENCE_CALLER_FORBIDDEN")},
      {"lookup_local_contact", main_only("UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN")},
      {"search_local_contacts", main_only("UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN")},
      {"save_history_local_contact", main_only("UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN")},
      {"upsert_local_contact", {{"call-popup"}, "LOCAL_CONTACT_CALLER_FORBIDDEN"}},
      {"get_unknown_caller_capture_preference", main_only("UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN")},
      {"set_unknown_caller_capture_preference", main_only("UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN")},
      {"get_unknown_caller_business_capture_preference",
       main_only("UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN")},
      {"set_unknown_caller_business_capture_preference",
       main_only("UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN")},
      {"get_contact_destination_preference", main_only("CONTACT_DESTINATION_FORBIDDEN")},
      {"set_contact_destination_preference", main_only("CONTACT_DESTINATION_FORBIDDEN")},
      {"load_popup_layout", main_only("POPUP_LAYOUT_CALLER_FORBIDDEN")},
      {"save_popup_layout", main_only("POPUP_LAYOUT_CALLER_FORBIDDEN")},
      {"save_popup_window_placement", main_only("POPUP_PLACEMENT_CALLER_FORBIDDEN")},
      {"restore_popup_window_placement", main_only("POPUP_PLACEMENT_CALLER_FORBIDDEN")},
      {"business_connector_status", main_only("BUSINESS_CONNECTOR_CALLER_FORBIDDEN")},
      {"connect_business_connector", main_only("BUSINESS_CONNECTOR_CALLER_FORBIDDEN")},
      {"disconnect_business_connector", main_only("BUSINESS_CONNECTOR_CALLER_FORBIDDEN")},
      {"persist_business_connector_credential", main_only("BUSINESS_CONNECTOR_CALLER_FORBIDDEN")},
      {"hydrate_business_connector", main_only("BUSINESS_CONNECTOR_CALLER_FORBIDDEN")},
      {"execute_business_connector_operation", main_only("BUSINESS_CONNECTOR_CALLER_FORBIDDEN")},
      {"inspect_business_connector_file", main_only("BUSINESS_CONNECTOR_CALLER_FORBIDDEN")},
      {"import_business_connector_file", main_only("BUSINESS_CONNECTOR_CALLER_FORBIDDEN")},
      {"open_business_record", {{"main", "call-popup"}, "BUSINESS_CONNECTOR_CALLER_FORBIDDEN"}},
      {"prepare_business_oauth", main_only("BUSINESS_OAUTH_CALLER_FORBIDDEN")},
      {"complete_business_oauth", main_only("BUSINESS_OAUTH_CALLER_FORBIDDEN")},
      {"prepare_business_oauth_refresh", main_only("BUSINESS_OAUTH_CALLER_FORBIDDEN")},
  };
  return rules;
}

TEST(CommandWindows, EveryCommandAnswersItsWindowsAndRefusesEveryOtherWithItsCode) {
  // The commands are registered as in the program, but none of them is run: the test only asks the
  // dispatcher for their names and window rules.
  auto runtime = make_program_runtime();
  IpcDispatcher dispatcher(blocking_runner(runtime));
  add_program_commands(dispatcher, *runtime);

  // The table above is the whole command table: a command added without a row here fails.
  std::vector<std::string> listed;
  // Walking the map yields the names in alphabetical order, starting with ack_call_delivery,
  // whatever order the rows are written in.
  for (const auto& [name, rule] : program_rules()) listed.push_back(name);
  // Vectors are equal only element by element, so names() has to return the same sorted order. A
  // command missing on either side, or a name spelled differently, fails here.
  EXPECT_EQ(dispatcher.names(), listed);
  // A fixed count also notices a command that vanished from the program and from the table
  // together, which the comparison above would accept. Adding or removing a command means changing
  // this number along with its row.
  EXPECT_EQ(listed.size(), 45u);

  // The program's three windows, and a label that is none of them.
  const std::vector<std::string> labels = {"main", "call-popup", "popup-preview", "settings"};
  for (const auto& [name, rule] : program_rules()) {
    const WindowRule* declared = dispatcher.window_rule(name);
    // An assertion that stops the test, because the pointer is dereferenced for each label below.
    ASSERT_NE(declared, nullptr) << name;
    for (const std::string& label : labels) {
      // The expectation comes from the table alone and is worked out before the dispatcher's rule
      // is asked, so the two are independent of each other.
      const bool admitted = std::ranges::find(rule.windows, label) != rule.windows.end();
      const std::optional<Code> refusal = declared->refusal_for(label);
      if (admitted) {
        // An empty optional means the window is admitted. For open_business_record this holds for
        // main and call-popup, while the other two labels take the branch below.
        EXPECT_EQ(refusal, std::nullopt) << name << " from " << label;
      } else {
        // Stops here if the window was admitted by mistake, since the next line reads the code
        // inside the optional.
        ASSERT_TRUE(refusal.has_value()) << name << " from " << label;
        // The code depends on the command and not on the window: upsert_local_contact, for
        // example, must give main, popup-preview and settings the same
        // LOCAL_CONTACT_CALLER_FORBIDDEN.
        EXPECT_EQ(refusal->text, rule.refusal) << name << " from " << label;
      }
    }
  }
  runtime->stop();
}

}  // namespace
}  // namespace vir::test
