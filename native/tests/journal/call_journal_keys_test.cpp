// The journal's keychain key over its life: made, refused, kept apart per storage period, purged and
// quarantined at an account change.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "identity/identity_session.h"
#include "journal/call_journal.h"
#include "platform/codec.h"
#include "support/call_journal_harness.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;

class CallJournalKeys : public JournalTest {};

TEST_F(CallJournalKeys, AMissingKeyWithExistingRecordsIsRefusedAndNeverReplaced) {
  ASSERT_TRUE(program->upsert(sample_record(1)));
  ASSERT_TRUE(keychain.stored(kTestBundle, call_journal::kKeychainAccount));
  // Clearing the keychain but keeping the journal file leaves one row whose key is gone. The
  // restart then makes the next command look in the keychain, since a running program may still
  // hold the key in its cache.
  keychain.clear();
  restart();
  // The second round shows that the first refusal leaves nothing behind that would let a later
  // read or write through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto listed = program->list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kCallJournalVaultKeyMissing);
    auto written = program->upsert(sample_record(2));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kCallJournalVaultKeyMissing);
  }
  // An empty keychain shows that no new key was made for the old row, and the single raw row shows
  // that record 2 was never stored.
  EXPECT_EQ(keychain.size(), 0u);
  EXPECT_EQ(raw_rows(persistent_path(home)).size(), 1u);
}

TEST_F(CallJournalKeys, KeyDecisionTable) {
  // Stores the text's bytes as the keychain item unchecked, so a case can plant an item that the
  // program itself would not write.
  const auto put_text = [&](std::string text) {
    keychain.put(kTestBundle, call_journal::kKeychainAccount,
                 platform::SecretBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
  };
  // Both sizes used below encode to 44 characters: 32 bytes end in one "=", 31 bytes in two. The
  // length of the text alone therefore does not tell a valid item from a short one. Cutting the
  // 32-byte text to 43 characters removes just its padding.
  const auto base64_of = [](std::size_t bytes) {
    return platform::base64_encode(std::vector<std::uint8_t>(bytes, 7), platform::Base64Variant::Standard);
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<Code> expected;  // none: a key is used
  };
  const std::vector<Case> cases = {
      {"valid item", [&] { put_text(base64_of(32)); }, std::nullopt},
      {"item of 31 bytes", [&] { put_text(base64_of(31)); }, kCallJournalKeyInvalid},
      {"item without padding", [&] { put_text(base64_of(32).substr(0, 43)); }, kCallJournalKeyInvalid},
      {"item that is not text", [&] { put_text("\xff\xfe"); }, kCallJournalVaultReadFailed},
      {"locked keychain",
       [&] { keychain.fail_next(platform::KeychainOperation::Read, platform::KeychainError::Locked); },
       kCallJournalVaultReadFailed},
      {"no item, a log that may hold rows",
       [&] {
         // The journal file itself does not exist here, just a "-wal" sidecar with bytes in it.
         // That log could hold rows sealed with a lost key, so the expected answer is a read error
         // and not a fresh key.
         fs::create_directories(persistent_path(home).parent_path());
         std::ofstream(call_journal::journal_sidecar(persistent_path(home), "-wal")) << "not empty";
       },
       kCallJournalReadFailed},
      {"no item, key write fails",
       [&] { keychain.fail_next(platform::KeychainOperation::Add, platform::KeychainError::Locked); },
       kCallJournalVaultWriteFailed},
      {"no item, no journal", [] {}, std::nullopt},
      {"quarantined, the old item still undeletable",
       [&] {
         // The quarantine flag makes the next command try to delete the old item first. With that
         // removal failing, the command has to stop at the quarantine; the case after this one
         // lets the removal through and expects a usable key.
         ASSERT_TRUE(program->keys().set_system_vault_quarantined(true));
         keychain.fail_next(platform::KeychainOperation::Remove, platform::KeychainError::Locked);
       },
       kCallJournalVaultQuarantined},
      {"quarantined, the old item deletable now",
       [&] { ASSERT_TRUE(program->keys().set_system_vault_quarantined(true)); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home and one keychain, so the item, the journal files and the quarantine
    // flag left by the previous case all have to go before the next one is set up.
    keychain.clear();
    ASSERT_TRUE(call_journal::delete_journal_files(persistent_path(home)));
    (void)program->keys().set_system_vault_quarantined(false);
    // The restart comes before prepare so that the listing below is the first command of a program
    // that has no key cached from the previous case.
    restart();
    c.prepare();
    // A listing is enough to set off the whole key decision: with no item and no journal it makes
    // and stores a key although no record was ever written.
    auto listed = program->list();
    if (c.expected) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), *c.expected);
    } else {
      ASSERT_TRUE(listed) << listed.error().text;
      auto key = keychain_key(keychain);
      ASSERT_TRUE(key);
      EXPECT_EQ(key->size(), 32u);
    }
  }
  // A failed key write caches nothing: the next command makes and stores a key.
  ASSERT_TRUE(program->keys().set_system_vault_quarantined(false));
  keychain.clear();
  ASSERT_TRUE(call_journal::delete_journal_files(persistent_path(home)));
  restart();
  // The armed failure is used up by one Add, so the first upsert fails on it and the identical
  // second one goes through.
  keychain.fail_next(platform::KeychainOperation::Add, platform::KeychainError::Locked);
  ASSERT_FALSE(program->upsert(sample_record(1)));
  ASSERT_TRUE(program->upsert(sample_record(1)));
  // The item is Base64 text, not the raw key: 32 bytes are ten groups of three, giving 40
  // characters, and two bytes over, giving 4 more with padding.
  EXPECT_EQ(keychain.stored(kTestBundle, call_journal::kKeychainAccount)->size(), 44u);
}

// journal_has_records may answer false just where there can be no rows. If rows might exist but
// cannot be looked up, it has to return an error, because a caller that took false for an answer
// could make a new key over records sealed with an old one.
TEST_F(CallJournalKeys, RecordsTestNeverAnswersTrueWithoutTheDatabase) {
  const fs::path db = home.root() / "probe.sqlite3";
  const fs::path wal = call_journal::journal_sidecar(db, "-wal");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::expected<bool, Code> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"empty file and empty log",
       [&] {
         // The braces matter: std::ofstream(db); as a statement of its own would declare a new
         // variable called db and create no file. The line with << further down is an expression,
         // so parentheses work there.
         std::ofstream{db};
         std::ofstream{wal};
       },
       false},
      {"empty file and a log with bytes",
       [&] {
         // SQLite can keep committed rows in the write-ahead log before they reach the main file,
         // so an empty main file proves nothing once the log has bytes.
         std::ofstream{db};
         std::ofstream(wal) << "x";
       },
       std::unexpected(kCallJournalReadFailed)},
      {"no file and a directory as log", [&] { fs::create_directories(wal); },
       std::unexpected(kCallJournalReadFailed)},
      {"a database without the table", [&] { execute_sql(db, "CREATE TABLE other (x)"); },
       std::unexpected(kCallJournalReadFailed)},
      {"an empty journal", [&] { ASSERT_TRUE(call_journal::open_journal_path(db)); }, false},
      {"a journal with a row",
       [&] {
         // The blobs in the inserted row are one zero byte each and the function is given no key,
         // so the answer true rests on the row being there, not on its content being readable.
         ASSERT_TRUE(call_journal::open_journal_path(db));
         execute_sql(db, "INSERT INTO call_journal VALUES ('a', 'b', 1, x'00', x'00', 1)");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all copes with a file, a directory and a missing path alike; one of the cases leaves
    // a directory where the log would be.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove_all(call_journal::journal_sidecar(db, suffix));
    c.prepare();
    EXPECT_EQ(call_journal::journal_has_records(db), c.expected);
  }
}

TEST_F(CallJournalKeys, SessionModeWorksWithoutTheKeychainAndEachPeriodHasItsOwnKey) {
  ASSERT_TRUE(program->set_mode(CallJournalStorageMode::SessionOnly));
  // From here on each keychain read fails, so the count, upsert and list below can succeed only if
  // session mode gets by without the keychain.
  keychain.fail_always(platform::KeychainOperation::Read, platform::KeychainError::Unavailable);
  EXPECT_EQ(program->count().value_or(99), 0u);  // the first command creates the session journal
  ASSERT_TRUE(program->upsert(sample_record(1)));
  // The same sample record is written in both periods, so a differing call_key_hash can come only
  // from a different key.
  const auto first_hash =
      raw_rows(program->keys().lock_session_journal()->value().journal_path()).at(0).call_key_hash;
  ASSERT_TRUE(program->list());
  EXPECT_FALSE(fs::exists(persistent_path(home)));

  // A switch away and back starts a new session journal with a new key.
  keychain.clear_failures();
  // The detour through the persistent mode is what ends the first period. The keychain failures
  // had to be lifted first because that mode needs the keychain.
  ASSERT_TRUE(program->set_mode(CallJournalStorageMode::SystemVault));
  ASSERT_TRUE(program->set_mode(CallJournalStorageMode::SessionOnly));
  ASSERT_TRUE(program->upsert(sample_record(1)));
  const auto second_hash =
      raw_rows(program->keys().lock_session_journal()->value().journal_path()).at(0).call_key_hash;
  EXPECT_NE(first_hash, second_hash);
}

// ---------------------------------------------------------------------------------------------------

class CallJournalPurge : public JournalTest {};

TEST_F(CallJournalPurge, DeletesTheJournalItsKeyTheSessionJournalAndTheMarker) {
  // A persistent record first, then a session record, so that both journals exist when the purge
  // runs.
  ASSERT_TRUE(program->upsert(sample_record(1)));
  ASSERT_TRUE(program->set_mode(CallJournalStorageMode::SessionOnly));
  ASSERT_TRUE(program->upsert(sample_record(2)));
  // The path is copied out now because the journal it belongs to is gone after the purge.
  const fs::path session = program->keys().lock_session_journal()->value().journal_path();
  std::ofstream(marker_path(home)) << "left over";

  ASSERT_TRUE(call_journal::purge_account_journal(program->app(), program->keys()));
  EXPECT_FALSE(fs::exists(persistent_path(home)));
  EXPECT_FALSE(fs::exists(session));
  EXPECT_FALSE(fs::exists(marker_path(home)));
  EXPECT_FALSE(keychain.stored(kTestBundle, call_journal::kKeychainAccount));
  EXPECT_EQ(program->get_mode().value().mode,
            CallJournalStorageMode::SessionOnly);  // the device keeps its mode
  EXPECT_EQ(program->count().value_or(99), 0u);
  // A purge of nothing is done as well.
  EXPECT_TRUE(call_journal::purge_account_journal(program->app(), program->keys()));
}

TEST_F(CallJournalPurge, AnUndeletableKeyStaysQuarantinedAcrossARestart) {
  ASSERT_TRUE(program->upsert(sample_record(1)));
  auto old_key = keychain_key(keychain);
  keychain.fail_always(platform::KeychainOperation::Remove, platform::KeychainError::Locked);
  // The purge reports success although the key could not be deleted: the files are gone, and the
  // quarantine keeps the remaining key out of use.
  ASSERT_TRUE(call_journal::purge_account_journal(program->app(), program->keys()));
  EXPECT_EQ(program->list().error(), kCallJournalVaultQuarantined);
  // Counting still works in quarantine because it needs no key, while listing and writing are
  // refused.
  EXPECT_EQ(program->count().value_or(99), 0u);

  // The next process must not take the previous account's key up again.
  restart();
  // The removal failure is set on the keychain, which outlives the program, so the restarted
  // program cannot delete the key either.
  EXPECT_EQ(program->list().error(), kCallJournalVaultQuarantined);
  EXPECT_EQ(program->upsert(sample_record(2)).error(), kCallJournalVaultQuarantined);
  EXPECT_EQ(*keychain_key(keychain), *old_key);

  // A later purge that can delete the key lifts the quarantine; a new key is made.
  keychain.clear_failures();
  ASSERT_TRUE(call_journal::purge_account_journal(program->app(), program->keys()));
  restart();
  ASSERT_TRUE(program->upsert(sample_record(3)));
  EXPECT_NE(*keychain_key(keychain), *old_key);
}

TEST_F(CallJournalPurge, AFileThatCannotBeRemovedStopsThePurgeBeforeTheKey) {
  ASSERT_TRUE(program->upsert(sample_record(1)));
  fs::remove(call_journal::journal_sidecar(persistent_path(home), "-shm"));
  // The child makes the directory non-empty, which a plain file removal cannot delete.
  fs::create_directories(call_journal::journal_sidecar(persistent_path(home), "-shm") / "child");
  auto purged = call_journal::purge_account_journal(program->app(), program->keys());
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error(), kCallJournalDeleteFailed);
  EXPECT_FALSE(fs::exists(persistent_path(home)));
  // Files go before the key. In the other order, a journal file that resisted deletion would be
  // left with rows and no key.
  EXPECT_TRUE(keychain.stored(kTestBundle, call_journal::kKeychainAccount));
}

// ---------------------------------------------------------------------------------------------------

class CallJournalAccountChange : public JournalTest {
 protected:
  CallJournalAccountChange() {
    // The other modules' purge steps are not part of this test; they have nothing to delete.
    for (AccountPurgeStep step : kAccountPurgeOrder)
      program->scope().register_purge_step(
          step, [](shell::Application&) -> std::expected<void, Code> { return {}; });
    // The loop above gave a do-nothing function to each step in kAccountPurgeOrder, so the
    // journal's own registration has to follow it or it could be overridden.
    call_journal::register_account_change(program->scope());
    program->app().manage<IdentitySessionVault>(std::string(kTestBundle) + ".identity-session", keychain);
  }
  // Yields true when the tenant is new to this device or differs from the last one, and false when
  // the same tenant signs in again. The tenant must be a well-formed UUID, as the parse result is
  // dereferenced unchecked.
  std::expected<bool, Code> sign_in(std::string_view tenant) {
    return program->scope().prepare_login(program->app(), *platform::parse_uuid(tenant),
                                          program->app().state<IdentitySessionVault>(),
                                          platform::secret_string_from(std::string(64, 'r')));
  }
};

TEST_F(CallJournalAccountChange, ASignInWithoutAKnownTenantKeepsExistingJournalData) {
  // The record exists before any tenant was signed in, so nothing tells whose it is; the sign-in
  // is refused and the record stays.
  ASSERT_TRUE(program->upsert(sample_record(1)));
  EXPECT_EQ(sign_in("6f1f7a52-6a4b-4e3b-9b0e-2d7f3f0f4a11").error(), kLocalAccountScopeRecoveryRequired);
  EXPECT_EQ(program->count().value(), 1u);

  // The rows are deleted first so that the marker alone is left to stop the second sign-in.
  ASSERT_TRUE(program->delete_all());
  fs::create_directories(marker_path(home).parent_path());
  std::ofstream(marker_path(home)) << "pending";
  EXPECT_EQ(sign_in("6f1f7a52-6a4b-4e3b-9b0e-2d7f3f0f4a11").error(), kCallJournalMigrationRollbackFailed);
}

TEST_F(CallJournalAccountChange, AnotherTenantPurgesTheJournal) {
  auto first = sign_in("6f1f7a52-6a4b-4e3b-9b0e-2d7f3f0f4a11");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(*first);
  ASSERT_TRUE(program->upsert(sample_record(1)));
  const auto first_key = keychain_key(keychain);
  // Comparing the whole expected with false also fails on an error, so no separate check for
  // success is needed.
  ASSERT_EQ(sign_in("6f1f7a52-6a4b-4e3b-9b0e-2d7f3f0f4a11"), false);
  EXPECT_EQ(program->count().value(), 1u);
  ASSERT_EQ(sign_in("0c2d1e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5"), true);
  EXPECT_FALSE(fs::exists(persistent_path(home)));
  EXPECT_EQ(program->count().value(), 0u);
  ASSERT_TRUE(program->upsert(sample_record(2)));
  EXPECT_NE(*keychain_key(keychain), *first_key);
}

}  // namespace
}  // namespace vir::test
