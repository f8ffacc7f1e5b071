// The contact commands as the web UI calls them through the program's IPC table: the exact reply
// texts the web UI reads, the caller checks, and the arguments the bridge refuses.

#include <gtest/gtest.h>

#include "contacts/popup_window_placement.h"
#include "support/contacts_harness.h"
#include "support/headless_shell.h"

namespace vir::test {
namespace {

using nlohmann::json;

// Sends the contact, preference, layout and placement commands through the program's IPC table and
// compares whole reply texts, so key order and spacing count. The first test walks through
// successful calls, where later replies build on what earlier calls stored. The second sends
// readable arguments from windows that may not call, and the third sends unreadable arguments from
// the main window. ok() reports a status other than 200 and still returns the body, while scope()
// supplies the account id that some arguments must match.
class ContactsIpc : public ContactsTest {
 protected:
  // The reply text of a successful call; the failure's text otherwise, so that a mismatch shows it.
  std::string ok(std::string label, std::string command, const json& arguments = json::object()) {
    // The arguments stay a reference because one JSON value may serve several calls. The status
    // check does not stop the test, so the caller's comparison of the body runs too.
    auto answer = program->ipc(std::move(label), std::move(command), arguments);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
  // Asked from the journal at each use, so no test depends on a fixed account id.
  std::string scope() { return platform::format_uuid(program->journal().current_scope()); }
};

TEST_F(ContactsIpc, RepliesCarryTheirKeysInTheContractsOrder) {
  // This lookup has to come before the upsert below, since the same number finds Anna from then
  // on.
  EXPECT_EQ(ok("main", "lookup_local_contact", {{"phoneNumber", "+4930123456"}}), "null");
  // The name goes in with a space on both sides and is stored without them. The call comes from
  // the pop-up because this command refuses the main window.
  EXPECT_EQ(
      ok("call-popup", "upsert_local_contact", {{"phoneNumber", "+4930123456"}, {"displayName", " Anna "}}),
      R"({"phoneNumber":"+4930123456","displayName":"Anna"})");
  // The expected scope is optional for a lookup: left out, given as the current scope, or given as
  // null, it is accepted in all three forms.
  EXPECT_EQ(
      ok("main", "lookup_local_contact", {{"phoneNumber", "+4930123456"}, {"expectedAccountScope", scope()}}),
      R"({"phoneNumber":"+4930123456","displayName":"Anna"})");
  EXPECT_EQ(
      ok("main", "lookup_local_contact", {{"phoneNumber", "+4930123456"}, {"expectedAccountScope", nullptr}}),
      R"({"phoneNumber":"+4930123456","displayName":"Anna"})");
  // The lower-case "ann" finds "Anna", so the search matches a part of the name and ignores case.
  EXPECT_EQ(
      ok("main", "search_local_contacts", {{"query", "ann"}, {"expectedAccountScope", scope()}}),
      R"({"results":[{"recordReference":"local-0","displayName":"Anna","phoneNumbers":["+4930123456"]}],)"
      R"("truncated":false})");

  // A history save names a journal record instead of a phone number, so the record must exist
  // before the call.
  const auto journal_id = platform::format_uuid(program->journal_record("+4930654321"));
  EXPECT_EQ(ok("main", "save_history_local_contact",
               {{"input",
                 {{"journalId", journal_id}, {"displayName", "Bernd"}, {"expectedAccountScope", scope()}}}}),
            R"({"outcome":"created"})");
  // The same input as an array, in the order journal id, name, scope. The contact is there from
  // the call above, so the outcome changes from "created" to "existing".
  EXPECT_EQ(
      ok("main", "save_history_local_contact", {{"input", json::array({journal_id, "Bernd", scope()})}}),
      R"({"outcome":"existing"})");

  // The two switches start with opposite values, and each is then set to the other one, so a reply
  // that merely repeated the start value would be noticed.
  EXPECT_EQ(ok("main", "get_unknown_caller_capture_preference"), R"({"specVersion":"1.0","enabled":false})");
  EXPECT_EQ(ok("main", "get_unknown_caller_business_capture_preference"),
            R"({"specVersion":"1.0","enabled":true})");
  EXPECT_EQ(ok("main", "set_unknown_caller_capture_preference", {{"enabled", true}}),
            R"({"specVersion":"1.0","enabled":true})");
  EXPECT_EQ(ok("main", "set_unknown_caller_business_capture_preference", {{"enabled", false}}),
            R"({"specVersion":"1.0","enabled":false})");

  // The provider key appears in a reply only when there is one: automatic has none, business
  // returns the one it was given.
  EXPECT_EQ(ok("main", "get_contact_destination_preference"), R"({"specVersion":"1.0","mode":"automatic"})");
  EXPECT_EQ(ok("main", "set_contact_destination_preference",
               {{"preference", {{"specVersion", "1.0"}, {"mode", "business"}, {"providerKey", "hubspot"}}}}),
            R"({"specVersion":"1.0","mode":"business","providerKey":"hubspot"})");
  // In the array form the third place is the provider key. Its null also replaces the key stored
  // by the call above, so the reply leaves it out.
  EXPECT_EQ(ok("main", "set_contact_destination_preference",
               {{"preference", json::array({"1.0", "local", nullptr})}}),
            R"({"specVersion":"1.0","mode":"local"})");

  EXPECT_EQ(ok("main", "load_popup_layout"), "null");
  // The compact area is left out here, and the loaded layout below shows it as false.
  const json layout = {{"templateId", "compact"},
                       {"widthPx", 300},
                       {"heightPx", 240},
                       {"density", "compact"},
                       {"widgets", json::array()}};
  // A save answers null just as a load without a layout does, so only the next load proves that
  // something was stored.
  EXPECT_EQ(ok("main", "save_popup_layout", {{"layout", layout}}), "null");
  EXPECT_EQ(
      ok("main", "load_popup_layout"),
      R"({"templateId":"compact","widthPx":300,"heightPx":240,"density":"compact","compactAreaEnabled":false,)"
      R"("widgets":[]})");

  // The save gives the restore a record to use. With neither a record nor a default placement, the
  // restore would answer false.
  EXPECT_EQ(ok("main", "save_popup_window_placement", {{"windowLabel", "call-popup"}}), "null");
  EXPECT_EQ(ok("main", "restore_popup_window_placement", {{"windowLabel", "call-popup"}}), "true");
}

TEST_F(ContactsIpc, EveryCommandChecksItsCallerFirst) {
  const json layout = {{"templateId", "compact"},
                       {"widthPx", 300},
                       {"heightPx", 240},
                       {"density", "compact"},
                       {"widgets", json::array()}};
  const json preference = {{"specVersion", "1.0"}, {"mode", "automatic"}};
  // The scope doubles as the journal id because any readable UUID will do: the call is refused for
  // its caller.
  const json input = {{"journalId", scope()}, {"displayName", "Anna"}, {"expectedAccountScope", scope()}};
  // The refused caller is whichever of the main window and the call pop-up this command turns
  // away. The code stands without the quotes of the JSON reply.
  struct Case {
    const char* command;
    json arguments;
    const char* refused_caller;
    const char* code;
  };
  // The upsert is the one row that refuses the main window; the others refuse the call pop-up.
  const Case cases[] = {
      {"lookup_local_contact",
       {{"phoneNumber", "+4930123456"}},
       "call-popup",
       "UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN"},
      {"search_local_contacts",
       {{"query", "anna"}, {"expectedAccountScope", scope()}},
       "call-popup",
       "UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN"},
      {"save_history_local_contact",
       {{"input", input}},
       "call-popup",
       "UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN"},
      {"upsert_local_contact",
       {{"phoneNumber", "+4930123456"}, {"displayName", "Anna"}},
       "main",
       "LOCAL_CONTACT_CALLER_FORBIDDEN"},
      {"get_unknown_caller_capture_preference", json::object(), "call-popup",
       "UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN"},
      {"set_unknown_caller_capture_preference",
       {{"enabled", true}},
       "call-popup",
       "UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN"},
      {"get_unknown_caller_business_capture_preference", json::object(), "call-popup",
       "UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN"},
      {"set_unknown_caller_business_capture_preference",
       {{"enabled", true}},
       "call-popup",
       "UNKNOWN_CALLER_PREFERENCE_CALLER_FORBIDDEN"},
      {"get_contact_destination_preference", json::object(), "call-popup", "CONTACT_DESTINATION_FORBIDDEN"},
      {"set_contact_destination_preference",
       {{"preference", preference}},
       "call-popup",
       "CONTACT_DESTINATION_FORBIDDEN"},
      {"load_popup_layout", json::object(), "call-popup", "POPUP_LAYOUT_CALLER_FORBIDDEN"},
      {"save_popup_layout", {{"layout", layout}}, "call-popup", "POPUP_LAYOUT_CALLER_FORBIDDEN"},
      {"save_popup_window_placement",
       {{"windowLabel", "call-popup"}},
       "call-popup",
       "POPUP_PLACEMENT_CALLER_FORBIDDEN"},
      {"restore_popup_window_placement",
       {{"windowLabel", "call-popup"}},
       "call-popup",
       "POPUP_PLACEMENT_CALLER_FORBIDDEN"},
  };
  // The preview window must exist before the loop, which uses it as a second caller for each row.
  ASSERT_TRUE(program->app().create_window(window_named("popup-preview", "/popup-preview")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    for (const char* caller : {c.refused_caller, "popup-preview"}) {
      auto answer = program->ipc(caller, c.command, c.arguments);
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, "\"" + std::string(c.code) + "\"") << caller;
    }
  }
  // The refused calls include an upsert and a history save, so a contact book on disk would mean
  // that one of them ran.
  EXPECT_FALSE(std::filesystem::exists(book_path(home)));
}

TEST_F(ContactsIpc, UnreadableArgumentsAreRefusedByTheBridgeBeforeAnyCommandRuns) {
  // Each copy below breaks this readable input in a single place, so the refusal can be traced to
  // that place.
  const json input = {{"journalId", scope()}, {"displayName", "Anna"}, {"expectedAccountScope", scope()}};
  json extra_input = input;
  extra_input["note"] = "x";
  json bad_uuid = input;
  bad_uuid["journalId"] = "journal-1";
  struct Case {
    const char* command;
    json arguments;
  };
  // A search needs its scope, unlike a lookup. The other rows hold a wrong type, an unknown key,
  // an unknown mode or missing members.
  const Case cases[] = {
      {"search_local_contacts", {{"query", "anna"}}},
      {"search_local_contacts", {{"query", "anna"}, {"expectedAccountScope", "not-a-uuid"}}},
      {"lookup_local_contact", {{"phoneNumber", 4930123456}}},
      {"save_history_local_contact", {{"input", extra_input}}},
      {"save_history_local_contact", {{"input", bad_uuid}}},
      {"set_unknown_caller_capture_preference", {{"enabled", "true"}}},
      {"set_contact_destination_preference", {{"preference", {{"specVersion", "1.0"}, {"mode", "cloud"}}}}},
      {"set_contact_destination_preference",
       {{"preference", {{"specVersion", "1.0"}, {"mode", "local"}, {"priority", 1}}}}},
      {"save_popup_layout", {{"layout", {{"templateId", "compact"}}}}},
  };
  for (const Case& c : cases) {
    // Some commands appear in several rows, so the trace also needs the arguments to tell them
    // apart.
    SCOPED_TRACE(c.command + (" " + c.arguments.dump()));
    auto answer = program->ipc("main", c.command, c.arguments);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.body.starts_with("\"invalid args")) << answer.body;
  }
  // The display name is missing, and the main window may not call this command anyway. The reply
  // speaks of the arguments, so these are read before the caller is checked.
  auto upsert = program->ipc("main", "upsert_local_contact", {{"phoneNumber", "+4930123456"}});
  EXPECT_TRUE(upsert.body.starts_with("\"invalid args")) << upsert.body;
}

}  // namespace
}  // namespace vir::test
