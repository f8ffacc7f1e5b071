/*
 * Checks how the choice between the system vault and session-only storage is kept on disk, and how
 * an unfinished switch blocks the journal. The mode file holds the choice and a marker file
 * records a switch under way: begin_durable_transition writes the marker,
 * commit_durable_transition writes the mode file, and finish_durable_transition removes the
 * marker, in that order. Several tests plant good or damaged files, call restart and compare the
 * returned codes. The account purge is the way out when a marker is stuck.
 */
#include "journal/call_journal_storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "journal/call_journal.h"
#include "platform/codec.h"
#include "support/call_journal_harness.h"
#include "support/eventually.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using call_journal_storage::transition::read_marker;

// Creates the parent directories, so a test can plant a file before the program has made any.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string, which lets the vault manager test poll for output not
// yet written.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The operation id is new on each call, so this marker is well formed but belongs to no ticket.
std::string valid_marker() {
  return R"({"version":1,"operationId":")" + platform::format_uuid(*platform::make_uuid_v4()) +
         R"(","targetMode":"system_vault"})";
}

class CallJournalStorage : public JournalTest {};

TEST_F(CallJournalStorage, NoModeFileMeansTheSystemVaultAndCreatesNothing) {
  auto projection = program->get_mode();
  ASSERT_TRUE(projection);
  // Written as the reply is written: keys in the contract's order.
  nlohmann::ordered_json answer = *projection;
  EXPECT_EQ(answer.dump(), R"({"specVersion":"1.0","mode":"system_vault","vaultKind":"macos_keychain"})");
  EXPECT_EQ(answer["mode"], "system_vault");
  EXPECT_FALSE(fs::exists(mode_file_path(home)));
  EXPECT_FALSE(fs::exists(mode_file_path(home).parent_path()));
}

TEST_F(CallJournalStorage, TheModeFileIsWrittenCompactAndOwnerOnly) {
  auto answer = program->set_mode(CallJournalStorageMode::SessionOnly);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->mode, CallJournalStorageMode::SessionOnly);
  EXPECT_EQ(read_text(mode_file_path(home)), R"({"version":1,"mode":"session_only"})");
  EXPECT_EQ(file_mode(mode_file_path(home)), 0600u);
  for (const auto& entry : fs::directory_iterator(mode_file_path(home).parent_path()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  // Asking again after restart checks the stored choice and not just the answer set_mode gave.
  restart();
  EXPECT_EQ(program->get_mode()->mode, CallJournalStorageMode::SessionOnly);
}

TEST_F(CallJournalStorage, ModeFileContents) {
  struct Case {
    const char* text;
    std::expected<CallJournalStorageMode, Code> expected;
  };
  // White space around the object is tolerated, but both keys must be present once, with the right
  // type and a known value, and nothing may follow. An empty file is damaged, unlike an absent
  // one, which means the system vault.
  const std::vector<Case> cases = {
      {R"({"version":1,"mode":"session_only"})", CallJournalStorageMode::SessionOnly},
      {" {\"version\":1,\"mode\":\"system_vault\"}\n", CallJournalStorageMode::SystemVault},
      {R"({"version":2,"mode":"session_only"})", std::unexpected(kCallJournalPreferenceInvalid)},
      {R"({"version":1,"mode":"session_only","extra":1})", std::unexpected(kCallJournalPreferenceInvalid)},
      {R"({"version":1,"mode":"session_only","mode":"system_vault"})",
       std::unexpected(kCallJournalPreferenceInvalid)},
      {R"({"version":1})", std::unexpected(kCallJournalPreferenceInvalid)},
      {R"({"version":"1","mode":"session_only"})", std::unexpected(kCallJournalPreferenceInvalid)},
      {R"({"version":1,"mode":"cloud"})", std::unexpected(kCallJournalPreferenceInvalid)},
      {R"({"version":1,"mode":"session_only"} x)", std::unexpected(kCallJournalPreferenceInvalid)},
      {"", std::unexpected(kCallJournalPreferenceInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(mode_file_path(home), c.text);
    CallJournalStoragePreference preference(mode_file_path(home));
    EXPECT_EQ(preference.current(), c.expected);
  }
  // A damaged file fails every journal command with its code.
  write_text(mode_file_path(home), "{}");
  restart();
  EXPECT_EQ(program->count().error(), kCallJournalPreferenceInvalid);
  EXPECT_EQ(program->upsert(sample_record(1)).error(), kCallJournalPreferenceInvalid);
}

TEST_F(CallJournalStorage, ADamagedModeFileHasAWayOut) {
  // The switch writes a good file over it, in either direction.
  for (CallJournalStorageMode target :
       {CallJournalStorageMode::SessionOnly, CallJournalStorageMode::SystemVault}) {
    // Replanted on each pass, because the switch of the previous one has left a valid file.
    write_text(mode_file_path(home), "garbage");
    restart();
    auto switched = program->set_mode(target);
    ASSERT_TRUE(switched) << switched.error().text;
    EXPECT_EQ(switched->mode, target);
    EXPECT_TRUE(program->count());
  }
  // The account purge removes a damaged file but keeps a valid one.
  write_text(mode_file_path(home), "garbage");
  restart();
  ASSERT_TRUE(call_journal::purge_account_journal(program->app(), program->keys()));
  EXPECT_FALSE(fs::exists(mode_file_path(home)));
  EXPECT_TRUE(program->count());
  ASSERT_TRUE(program->set_mode(CallJournalStorageMode::SessionOnly));
  ASSERT_TRUE(call_journal::purge_account_journal(program->app(), program->keys()));
  EXPECT_EQ(read_text(mode_file_path(home)), R"({"version":1,"mode":"session_only"})");
}

TEST_F(CallJournalStorage, EveryMarkerBlocksLikeAValidOne) {
  struct Case {
    const char* name;
    std::function<void()> place;
    // What has_pending_transition answers: true for a readable marker, an error for the rest. The
    // commands return the same code in both cases.
    std::expected<bool, Code> pending;
  };
  const std::vector<Case> cases = {
      {"valid marker", [&] { write_text(marker_path(home), valid_marker()); }, true},
      {"4,097 bytes",
       [&] {
         std::string text = valid_marker();
         // Trailing spaces keep the JSON valid, so size alone makes the difference: the marker has
         // 94 bytes, and 4,003 spaces bring it to 4,097.
         text.append(4097 - text.size(), ' ');
         write_text(marker_path(home), text);
       },
       std::unexpected(kCallJournalMigrationRollbackFailed)},
      {"symbolic link",
       [&] {
         // The link leads to a valid marker, so it is refused for being a link and not for its
         // content.
         write_text(home.root() / "real-marker", valid_marker());
         fs::create_symlink(home.root() / "real-marker", marker_path(home));
       },
       std::unexpected(kCallJournalMigrationRollbackFailed)},
      {"target session_only",
       [&] {
         write_text(marker_path(home), R"({"version":1,"operationId":")" +
                                           platform::format_uuid(*platform::make_uuid_v4()) +
                                           R"(","targetMode":"session_only"})");
       },
       std::unexpected(kCallJournalMigrationRollbackFailed)},
      {"extra key",
       [&] {
         std::string text = valid_marker();
         // Inserted before the closing brace, so the text stays valid JSON with one key too many.
         text.insert(text.size() - 1, R"(,"x":1)");
         write_text(marker_path(home), text);
       },
       std::unexpected(kCallJournalMigrationRollbackFailed)},
      {"directory", [&] { fs::create_directories(marker_path(home)); },
       std::unexpected(kCallJournalMigrationRollbackFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a file, link or directory alike. A link left in place would make the next write land
    // in its target.
    fs::remove_all(marker_path(home));
    c.place();
    restart();
    EXPECT_EQ(program->preference().has_pending_transition(), c.pending);
    const Code blocked = kCallJournalMigrationRollbackFailed;
    EXPECT_EQ(program->get_mode().error(), blocked);
    EXPECT_EQ(program->set_mode(CallJournalStorageMode::SessionOnly).error(), blocked);
    EXPECT_EQ(program->set_mode(CallJournalStorageMode::SystemVault).error(), blocked);
    EXPECT_EQ(program->list().error(), blocked);
    EXPECT_EQ(program->count().error(), blocked);
    EXPECT_EQ(program->upsert(sample_record(1)).error(), blocked);
    EXPECT_EQ(program->read(*platform::make_uuid_v4()).error(), blocked);
    EXPECT_EQ(program->delete_all().error(), blocked);
    // Refused commands must leave no trace, neither a journal nor a mode file.
    EXPECT_FALSE(fs::exists(persistent_path(home)));
    EXPECT_FALSE(fs::exists(mode_file_path(home)));
  }
  EXPECT_EQ(keychain.size(), 0u);
  // Only the account purge takes it away.
  fs::remove_all(marker_path(home));
  write_text(marker_path(home), valid_marker());
  ASSERT_TRUE(call_journal::purge_account_journal(program->app(), program->keys()));
  EXPECT_FALSE(fs::exists(marker_path(home)));
  EXPECT_TRUE(program->get_mode());
}

TEST_F(CallJournalStorage, TicketsAreCheckedAgainstTheMarkerOnDisk) {
  CallJournalStoragePreference& preference = program->preference();
  auto ticket = preference.begin_durable_transition();
  ASSERT_TRUE(ticket);
  auto marker = read_marker(marker_path(home));
  ASSERT_TRUE(marker && *marker);
  // The shared operation id ties the ticket to its marker; the foreign marker planted below
  // carries another.
  EXPECT_EQ((*marker)->operation_id, ticket->operation_id);
  EXPECT_EQ(file_mode(marker_path(home)), 0600u);

  // A second begin never replaces the marker.
  const std::string before = read_text(marker_path(home));
  EXPECT_EQ(preference.begin_durable_transition().error(), kCallJournalMigrationRollbackFailed);
  EXPECT_EQ(read_text(marker_path(home)), before);

  // A marker replaced by another switch's does not belong to this ticket.
  write_text(marker_path(home), valid_marker());
  EXPECT_EQ(preference.commit_durable_transition(*ticket).error(), kCallJournalMigrationRollbackFailed);
  EXPECT_EQ(preference.finish_durable_transition(*ticket).error(), kCallJournalMigrationRollbackFailed);
  EXPECT_FALSE(fs::exists(mode_file_path(home)));
  // The copy keeps the operation id and changes the path alone, which validate_for must refuse.
  auto foreign = *ticket;
  foreign.path = home.root() / "call-journal-storage-transition-v1.json";
  EXPECT_EQ(foreign.validate_for(preference.path()).error(), kCallJournalMigrationRollbackFailed);

  ASSERT_TRUE(preference.clear_transition_after_account_purge());
  // Clearing with no marker present also succeeds, so it can be repeated.
  EXPECT_TRUE(preference.clear_transition_after_account_purge());
  auto fresh = preference.begin_durable_transition();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(preference.commit_durable_transition(*fresh));
  EXPECT_TRUE(fs::exists(marker_path(home)));  // commit keeps the marker
  EXPECT_EQ(read_text(mode_file_path(home)), R"({"version":1,"mode":"system_vault"})");
  ASSERT_TRUE(preference.finish_durable_transition(*fresh));
  EXPECT_FALSE(fs::exists(marker_path(home)));
  // The first finish removed the marker, so the spent ticket matches nothing on disk.
  EXPECT_EQ(preference.finish_durable_transition(*fresh).error(), kCallJournalMigrationRollbackFailed);
  // No temporary file is left beside them.
  for (const auto& entry : fs::directory_iterator(marker_path(home).parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(CallJournalStorage, TheModeArgumentAdmitsExactlyTheTwoNames) {
  EXPECT_EQ(read_ipc_argument(nlohmann::json("session_only"), std::type_identity<CallJournalStorageMode>{}),
            CallJournalStorageMode::SessionOnly);
  // Case, a trailing space, a number and null are each enough for refusal; names are neither
  // trimmed nor folded.
  for (const nlohmann::json& bad : {nlohmann::json("Session_only"), nlohmann::json("system_vault "),
                                    nlohmann::json(1), nlohmann::json(nullptr)})
    EXPECT_FALSE(read_ipc_argument(bad, std::type_identity<CallJournalStorageMode>{})) << bad.dump();
}

TEST_F(CallJournalStorage, VaultManagementStartsTheManagerByAbsolutePath) {
  const fs::path started = home.root() / "started";
  const fs::path script = home.root() / "fake-manager";
  // The script records its own path and its argument count, so the expected text ends in 0 when no
  // argument was passed.
  write_text(script, "#!/bin/sh\necho \"$0 $#\" > '" + started.string() + "'\n");
  // A file made by a stream is not executable, so the owner's execute bit is added here.
  fs::permissions(script, fs::perms(0700));
  call_journal_storage::set_vault_manager_program_for_testing(script);
  ASSERT_TRUE(call_journal_storage::open_system_vault_management());
  // The manager runs on its own after the call returns, so its output is polled for; a timeout
  // shows up as a mismatch in the next check.
  eventually([&] { return !read_text(started).empty(); }, std::chrono::seconds(5));
  EXPECT_EQ(read_text(started), script.string() + " 0\n");  // started without arguments

  // One path is absolute but names no file, the other is a bare name, which must be refused and
  // not looked up on the search path.
  for (const fs::path& missing : {home.root() / "absent", fs::path("seahorse")}) {
    call_journal_storage::set_vault_manager_program_for_testing(missing);
    EXPECT_EQ(call_journal_storage::open_system_vault_management().error(),
              kCallJournalVaultManagementUnavailable);
  }
  // The override is set through a free function and outlives the fixture, so it is withdrawn for
  // later tests.
  call_journal_storage::set_vault_manager_program_for_testing(std::nullopt);
}

}  // namespace
}  // namespace vir::test
