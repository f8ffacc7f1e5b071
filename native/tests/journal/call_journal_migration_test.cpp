/*
 * Exercises the switch from session-only to persistent storage, in which session records join the
 * persistent journal. A switch may complete, fail and be undone, or end undecided; in the last
 * case a marker file stays on disk and blocks later programs from reading the mode. Several tests
 * build the same mixed state, two persistent and three session records with one call in both, and
 * then check the raw database rows as well as the program's answers. Failures are injected through
 * a hook called at named switch points: returning true makes that step fail, returning false lets
 * it proceed. The hook is not tied to one program, so the looping tests clear it before the next
 * case.
 */
#include "journal/call_journal_migration.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "platform/codec.h"
#include "support/call_journal_harness.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using call_journal::testing::SwitchPoint;
using Mode = CallJournalStorageMode;

// Two persistent calls (1 and 2), then three session calls (2 again, 3 and 4).
struct MixedJournals {
  std::map<std::string, platform::Uuid> persistent_ids;  // by remote number
  std::map<std::string, platform::Uuid> session_ids;
  std::vector<RawRow> persistent_before;
  // Kept here because the program can no longer be asked for it once a switch has dropped the
  // session journal.
  fs::path session_journal;
};

// The same call as record 2, but with another end time and status, so a merged row shows which
// journal its content came from.
CallJournalWrite changed_record_2() {
  CallJournalWrite record = sample_record(2, kNow - 500);
  record.status = "failed";
  return record;
}

// Uses EXPECT throughout because ASSERT needs a function that returns void.
MixedJournals prepare_mixed(JournalProgram& program, const TempHome& home) {
  MixedJournals mixed;
  EXPECT_TRUE(program.upsert(sample_record(1)));
  EXPECT_TRUE(program.upsert(sample_record(2)));
  // The ids must be read before the mode changes, since list answers from the journal of the mode
  // in force. Both sides give the shared call an id of their own, which later shows whose id
  // survived.
  const auto persistent = program.list().value();
  for (const auto& entry : persistent) mixed.persistent_ids[entry.remote_number] = entry.journal_id;
  EXPECT_TRUE(program.set_mode(Mode::SessionOnly));
  EXPECT_TRUE(program.upsert(changed_record_2()));
  EXPECT_TRUE(program.upsert(sample_record(3)));
  EXPECT_TRUE(program.upsert(sample_record(4)));
  const auto session = program.list().value();
  for (const auto& entry : session) mixed.session_ids[entry.remote_number] = entry.journal_id;
  // Taken after the session writes and just before the switch under test, so a later comparison
  // covers the switch alone.
  mixed.persistent_before = raw_rows(persistent_path(home));
  mixed.session_journal = program.keys().lock_session_journal()->value().journal_path();
  return mixed;
}

// The persistent journal's records, opened with the keychain key, by remote number.
std::map<std::string, CallJournalEntry> persistent_entries(const TempHome& home,
                                                           platform::InMemoryKeychain& keychain) {
  std::map<std::string, CallJournalEntry> entries;
  // Goes around the program and opens the rows with the key stored in the keychain. This catches
  // rows copied over while still sealed with the session key. The keychain must hold a key at this
  // point.
  auto key = keychain_key(keychain);
  for (const RawRow& row : raw_rows(persistent_path(home))) {
    auto payload = call_journal::open_payload(*key, row.call_key_hash, row.nonce, row.ciphertext);
    EXPECT_TRUE(payload) << row.journal_id;
    // A row that does not open is left out, so the callers' size check fails too.
    if (payload) entries[payload->entry.remote_number] = payload->entry;
  }
  return entries;
}

// After a complete switch: the union, the shared call once with the session's content.
void expect_migrated(const MixedJournals& mixed, const TempHome& home, platform::InMemoryKeychain& keychain) {
  auto entries = persistent_entries(home, keychain);
  // Two persistent and three session records share one call: 2 + 3 - 1 = 4. A failed ASSERT leaves
  // this helper but not the test that called it.
  ASSERT_EQ(entries.size(), 4u);
  const std::string n1 = sample_record(1).remote_number, n2 = sample_record(2).remote_number,
                    n3 = sample_record(3).remote_number, n4 = sample_record(4).remote_number;
  EXPECT_EQ(entries[n1].journal_id, mixed.persistent_ids.at(n1));
  // The shared call keeps its persistent id and takes over the session's status and end time;
  // calls known only to the session keep their session ids.
  EXPECT_EQ(entries[n2].journal_id, mixed.persistent_ids.at(n2));
  EXPECT_EQ(entries[n2].status, "failed");
  EXPECT_EQ(entries[n2].ended_at_epoch_ms, kNow - 500);
  EXPECT_EQ(entries[n3].journal_id, mixed.session_ids.at(n3));
  EXPECT_EQ(entries[n4].journal_id, mixed.session_ids.at(n4));
}

// After a failed switch that was undone: the persistent journal as it was, the session journal kept.
void expect_untouched(const MixedJournals& mixed, const TempHome& home) {
  EXPECT_EQ(raw_rows(persistent_path(home)), mixed.persistent_before);
  EXPECT_EQ(raw_rows(mixed.session_journal).size(), 3u);
}

class CallJournalMigration : public JournalTest {};

TEST_F(CallJournalMigration, SessionRecordsJoinThePersistentJournal) {
  const MixedJournals mixed = prepare_mixed(*program, home);
  std::vector<SwitchPoint> seen;
  // This hook just records the points and lets each step proceed.
  call_journal::testing::set_switch_hook([&](SwitchPoint point) {
    seen.push_back(point);
    return false;
  });
  auto switched = program->set_mode(Mode::SystemVault);
  ASSERT_TRUE(switched) << switched.error().text;
  EXPECT_EQ(switched->mode, Mode::SystemVault);
  expect_migrated(mixed, home, keychain);
  // The point is reached three times although the journal grows by two rows, because the shared
  // call is stored over its existing row.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), SwitchPoint::SessionRowStored), 3);
  EXPECT_FALSE(fs::exists(marker_path(home)));
  EXPECT_FALSE(fs::exists(mixed.session_journal));
  EXPECT_EQ(program->list().value().size(), 4u);
  // The outer dereference reaches the optional behind the lock; it must be empty, so the program
  // has let go of the session journal as well as deleting its file.
  EXPECT_FALSE(*program->keys().lock_session_journal());
  // The session journal's directory keeps nothing of it.
  for (const auto& entry : fs::directory_iterator(mixed.session_journal.parent_path()))
    EXPECT_TRUE(entry.path().filename().string().starts_with("maintenance.sqlite3")) << entry.path();
}

TEST_F(CallJournalMigration, SwitchingToTheModeInForceTouchesNothing) {
  ASSERT_TRUE(program->set_mode(Mode::SystemVault));
  // A fresh program is already in SystemVault mode, so the switch returns without writing a mode
  // file or making a key.
  EXPECT_FALSE(fs::exists(mode_file_path(home)));
  EXPECT_EQ(keychain.size(), 0u);
  // Away and straight back with no call in between: an empty migration.
  ASSERT_TRUE(program->set_mode(Mode::SessionOnly));
  ASSERT_TRUE(program->set_mode(Mode::SystemVault));
  EXPECT_FALSE(fs::exists(marker_path(home)));
  EXPECT_EQ(program->count().value(), 0u);
}

TEST_F(CallJournalMigration, ExpiredSessionRecordsAreNotCopied) {
  ASSERT_TRUE(program->set_mode(Mode::SessionOnly));
  // At 91 days the record is past the retention period. The check below reads the raw rows, so a
  // copy that was merely hidden from listings would still be noticed.
  ASSERT_TRUE(program->upsert(sample_record(1, kNow - 91 * kDay)));
  ASSERT_TRUE(program->set_mode(Mode::SystemVault));
  EXPECT_TRUE(raw_rows(persistent_path(home)).empty());
}

TEST_F(CallJournalMigration, FailuresThatAreUndoneKeepTheOldMode) {
  struct Case {
    const char* name;
    std::function<void(JournalProgram&, const TempHome&)> sabotage;
    Code expected;
  };
  const std::vector<Case> cases = {
      {"a persistent row that does not open with the keychain key",
       [](JournalProgram&, const TempHome& home) {
         // With its nonce zeroed the first row no longer authenticates under the right key, so the
         // switch has to stop on damaged data instead of merging into it.
         execute_sql(persistent_path(home),
                     "UPDATE call_journal SET nonce = zeroblob(12) WHERE rowid = (SELECT min(rowid) FROM "
                     "call_journal)");
       },
       kCallJournalIntegrityFailed},
      {"session rows without their key",
       [](JournalProgram& program, const TempHome&) { program.keys().lock_cached_key()->reset(); },
       kCallJournalVaultKeyMissing},
      {"the mode file cannot be written",
       [](JournalProgram&, const TempHome&) {
         // The migration is already committed when the mode file is written. Undoing this failure
         // therefore means taking out the copied rows and putting back the shared call's old row,
         // not just rolling back a transaction.
         call_journal::testing::set_switch_hook(
             [](SwitchPoint point) { return point == SwitchPoint::ModeFileWrite; });
       },
       kCallJournalPreferenceWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome case_home;
    platform::InMemoryKeychain case_keychain;
    JournalProgram case_program(case_home, case_keychain);
    const MixedJournals mixed = prepare_mixed(case_program, case_home);
    std::vector<RawRow> before = raw_rows(persistent_path(case_home));
    c.sabotage(case_program, case_home);
    // The snapshot has to follow the sabotage, because the first case changes a persistent row
    // itself.
    before = raw_rows(persistent_path(case_home));
    auto switched = case_program.set_mode(Mode::SystemVault);
    // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
    // hook set for later tests.
    call_journal::testing::set_switch_hook({});
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), c.expected);
    EXPECT_FALSE(fs::exists(marker_path(case_home)));
    EXPECT_EQ(case_program.get_mode().value().mode, Mode::SessionOnly);
    EXPECT_EQ(raw_rows(persistent_path(case_home)), before);
    EXPECT_EQ(raw_rows(mixed.session_journal).size(), 3u);
  }
}

TEST_F(CallJournalMigration, AMissingKeychainKeyOverPersistentRowsStopsBeforeTheMarker) {
  const MixedJournals mixed = prepare_mixed(*program, home);
  keychain.clear();
  bool marker_written = false;
  call_journal::testing::set_switch_hook([&](SwitchPoint point) {
    // The flag stays true once the point has been seen, whatever points follow.
    marker_written = marker_written || point == SwitchPoint::MarkerWritten;
    return false;
  });
  EXPECT_EQ(program->set_mode(Mode::SystemVault).error(), kCallJournalVaultKeyMissing);
  EXPECT_FALSE(marker_written);
  // The switch must not make a new key either, as the persistent rows could not be opened with it.
  EXPECT_EQ(keychain.size(), 0u);
  expect_untouched(mixed, home);
}

TEST_F(CallJournalMigration, UndecidedFailuresLeaveTheMarkerAcrossRestarts) {
  struct Case {
    const char* name;
    std::function<bool(SwitchPoint)> hook;
  };
  const std::vector<Case> cases = {
      {"the directory sync after the marker's link",
       [](SwitchPoint p) { return p == SwitchPoint::MarkerDirectorySync; }},
      {"COMMIT of the migration", [](SwitchPoint p) { return p == SwitchPoint::MigrationCommit; }},
      {"a migrated row written by someone else before the restore", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome case_home;
    platform::InMemoryKeychain case_keychain;
    auto case_program = std::make_unique<JournalProgram>(case_home, case_keychain);
    const MixedJournals mixed = prepare_mixed(*case_program, case_home);
    if (c.hook) {
      call_journal::testing::set_switch_hook(c.hook);
    } else {
      // The migrated record 3 is altered right after the commit, then the mode file write fails.
      // That failure alone is undone cleanly in the test above; here the restore meets a row that
      // is not as the switch left it and must give up instead of deleting someone else's change.
      call_journal::testing::set_switch_hook([&](SwitchPoint point) {
        if (point == SwitchPoint::MigrationCommitted)
          execute_sql(persistent_path(case_home),
                      "UPDATE call_journal SET updated_at = 1 WHERE journal_id = '" +
                          platform::format_uuid(mixed.session_ids.at(sample_record(3).remote_number)) + "'");
        return point == SwitchPoint::ModeFileWrite;
      });
    }
    EXPECT_EQ(case_program->set_mode(Mode::SystemVault).error(), kCallJournalMigrationRollbackFailed);
    call_journal::testing::set_switch_hook({});
    EXPECT_TRUE(fs::exists(marker_path(case_home)));
    // Checked before the program is destroyed, because its destructor deletes the session journal.
    EXPECT_TRUE(fs::exists(mixed.session_journal));
    // Destroyed first on purpose: assigning the new program directly would construct it while the
    // old one was still open on the same home.
    case_program.reset();
    case_program = std::make_unique<JournalProgram>(case_home, case_keychain);
    EXPECT_EQ(case_program->get_mode().error(), kCallJournalMigrationRollbackFailed);
    EXPECT_EQ(case_program->preference().has_pending_transition(), true);
  }
}

TEST_F(CallJournalMigration, InQuarantineTheSwitchDeletesTheOldKeyAndMakesANewOne) {
  ASSERT_TRUE(program->upsert(sample_record(1)));
  const auto old_key = keychain_key(keychain);
  keychain.fail_always(platform::KeychainOperation::Remove, platform::KeychainError::Locked);
  ASSERT_TRUE(call_journal::purge_account_journal(program->app(), program->keys()));
  ASSERT_EQ(program->list().error(), kCallJournalVaultQuarantined);
  // With removal working again, the switch back to the persistent mode can delete the quarantined
  // key.
  keychain.clear_failures();
  ASSERT_TRUE(program->set_mode(Mode::SessionOnly));
  ASSERT_TRUE(program->upsert(sample_record(2)));
  ASSERT_TRUE(program->set_mode(Mode::SystemVault));
  EXPECT_EQ(program->keys().system_vault_quarantined(), false);
  EXPECT_NE(*keychain_key(keychain), *old_key);
  // Just record 2 is left: the purge deleted record 1 together with the old journal.
  EXPECT_EQ(program->list().value().size(), 1u);
}

// A switch killed at any of its steps leaves every record in the old mode or every one in the new,
// and a marker wherever the outcome is in doubt.
TEST(CallJournalMigrationCrash, AKilledSwitchNeverLosesARecord) {
  std::set<std::string> outcomes;
  // Each round starts from fresh journals and kills the switch one point later: with stop_at 3,
  // points 1 and 2 pass and the third kills. The loop ends when a child finishes because the
  // switch has fewer points than stop_at.
  for (int stop_at = 1;; ++stop_at) {
    SCOPED_TRACE("killed at switch point " + std::to_string(stop_at));
    TempHome home;
    platform::InMemoryKeychain keychain;
    auto program = std::make_unique<JournalProgram>(home, keychain);
    const MixedJournals mixed = prepare_mixed(*program, home);

    // The child shares the files but works on its own copy of the in-memory keychain, so a key
    // made there would be invisible here. The checks below rely on prepare_mixed having stored the
    // key before the fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int reached = 0;
      call_journal::testing::set_switch_hook([&](SwitchPoint) {
        // SIGKILL cannot be caught, so no destructor or error path gets to tidy up after the
        // switch.
        if (++reached == stop_at) ::raise(SIGKILL);
        return false;
      });
      // Never unwind in the child: its destructors would delete the parent's session journal.
      std::_Exit(program->set_mode(Mode::SystemVault) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool finished = WIFEXITED(status);
    if (finished) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    // What the next process finds.
    CallJournalStoragePreference next(mode_file_path(home));
    const bool marker = fs::exists(marker_path(home));
    const auto rows = raw_rows(persistent_path(home));
    if (marker) {
      EXPECT_EQ(next.current().error(), kCallJournalMigrationRollbackFailed);
      // The marker alone does not tell whether the migration was committed. The rows must match
      // one side completely; a partial copy matches neither and fails in expect_migrated.
      if (rows == mixed.persistent_before) {
        outcomes.insert("blocked, old");
      } else {
        expect_migrated(mixed, home, keychain);
        outcomes.insert("blocked, new");
      }
    } else if (next.current().value() == Mode::SessionOnly) {
      expect_untouched(mixed, home);
      outcomes.insert("old");
    } else {
      expect_migrated(mixed, home, keychain);
      outcomes.insert("new");
    }
    // Only now may the program go, since destroying it deletes the session journal that
    // expect_untouched reads.
    program.reset();
    if (finished) break;
    // Stops the test from looping forever if the child is killed in each round.
    ASSERT_LT(stop_at, 40) << "the switch never finished";
  }
  // All four outcomes must turn up, which shows that the kills really fell before the marker, on
  // both sides of the commit, and after the marker was removed or not at all.
  EXPECT_EQ(outcomes, (std::set<std::string>{"old", "blocked, old", "blocked, new", "new"}));
}

}  // namespace
}  // namespace vir::test
