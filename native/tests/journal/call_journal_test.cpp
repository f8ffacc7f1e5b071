/*
 * Checks the encrypted call journal at three levels: the program's commands, the functions that
 * work on an open database with a given key, and the command table with JSON in and out. A row is
 * found by a keyed hash of provider and call id, and that hash is also the associated data of the
 * AES-GCM seal, so a ciphertext opens only under its own hash. The readable columns identify and
 * date a row, while the entry itself comes from the sealed payload. Many times are counted from
 * kNow, so bounds can be checked to the millisecond.
 */
#include "journal/call_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "platform/codec.h"
#include "platform/crypto.h"
#include "support/call_journal_harness.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using call_journal::kRetentionMilliseconds;

class CallJournalStore : public JournalTest {};

TEST_F(CallJournalStore, RepeatedUpsertForTheSameCallKeepsItsJournalId) {
  ASSERT_TRUE(program->upsert(sample_record(1)));
  auto first = program->list();
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(first->size(), 1u);
  const RawRow before = raw_rows(persistent_path(home)).at(0);

  // Same call id and provider, but another end and status, so the update can be told from the
  // first write.
  CallJournalWrite again = sample_record(1, kNow - 1000);
  again.status = "failed";
  ASSERT_TRUE(program->upsert(again));
  auto second = program->list();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->at(0).journal_id, first->at(0).journal_id);
  EXPECT_EQ(second->at(0).status, "failed");
  EXPECT_EQ(second->at(0).ended_at_epoch_ms, kNow - 1000);
  const RawRow after = raw_rows(persistent_path(home)).at(0);
  EXPECT_EQ(after.journal_id, before.journal_id);
  EXPECT_EQ(after.call_key_hash, before.call_key_hash);
  // A rewrite must draw a new nonce, because reusing one with the same AES-GCM key would break the
  // seal's secrecy and integrity.
  EXPECT_NE(after.nonce, before.nonce);
  EXPECT_NE(after.ciphertext, before.ciphertext);

  // The same call id under another provider is another call.
  CallJournalWrite other_provider = sample_record(1);
  other_provider.provider_key = "hubspot";
  ASSERT_TRUE(program->upsert(other_provider));
  EXPECT_EQ(program->count().value_or(0), 2u);
}

TEST_F(CallJournalStore, RecordsOlderThanNinetyDaysAreGoneAfterTheNextWrite) {
  // The retention pass runs before the write, so an already expired record is stored first.
  ASSERT_TRUE(program->upsert(sample_record(1, kNow - kRetentionMilliseconds - 1)));
  // Read straight from the table, since a count would run the retention pass and remove the row it
  // is meant to see.
  EXPECT_EQ(raw_rows(persistent_path(home)).size(), 1u);
  ASSERT_TRUE(program->upsert(sample_record(2, kNow - kRetentionMilliseconds)));
  auto rows = raw_rows(persistent_path(home));
  ASSERT_EQ(rows.size(), 1u);  // the expired one is gone, the one exactly at the cut-off stays
  EXPECT_EQ(rows[0].ended_at, kNow - kRetentionMilliseconds);
  // Ninety days on, the next command removes it as well.
  program->set_now(kNow + 1);
  // The fallback 99 differs from the expected 0, so a failed call cannot pass for an empty
  // journal.
  EXPECT_EQ(program->count().value_or(99), 0u);
  EXPECT_TRUE(raw_rows(persistent_path(home)).empty());
}

TEST_F(CallJournalStore, FilterBoundsAreInclusiveAndTheListIsCappedAtOneThousand) {
  {
    // The block closes the database and drops the key before the program opens the same file.
    auto key =
        call_journal::load_or_create_key(program->keys(), program->preference(), persistent_path(home));
    ASSERT_TRUE(key);
    auto db = call_journal::open_journal_path(persistent_path(home));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("BEGIN"));
    // Record n ends n milliseconds before kNow, so a record's age is also its place in the
    // newest-first list.
    for (int n = 0; n < 1005; ++n)
      ASSERT_TRUE(call_journal::upsert_record(*db, key->key, sample_record(n, kNow - n), kNow));
    ASSERT_TRUE(db->execute("COMMIT"));
  }
  auto all = program->list();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front().ended_at_epoch_ms, kNow);
  // Records 0 to 999 are returned and the five oldest are cut off; the count below is not capped.
  EXPECT_EQ(all->back().ended_at_epoch_ms, kNow - 999);
  EXPECT_EQ(program->count().value_or(0), 1005u);

  struct Case {
    CallJournalFilter filter;
    std::uint64_t expected;
  };
  // Both bounds are included: kNow - 10 to kNow - 5 covers records 5 to 10, which is 6, and with
  // an open start up to kNow - 1003 the records 1003 and 1004 remain.
  for (const Case& c :
       {Case{{kNow - 10, kNow - 5}, 6}, Case{{kNow - 3, kNow - 3}, 1}, Case{{kNow - 2, std::nullopt}, 3},
        Case{{std::nullopt, kNow - 1003}, 2}, Case{{std::nullopt, 0}, 0}}) {
    EXPECT_EQ(program->count(c.filter).value_or(99), c.expected);
    auto listed = program->list(c.filter);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), c.expected);
  }
}

TEST_F(CallJournalStore, EntryComesBackAsWrittenWithKeysInOrder) {
  CallJournalWrite record = sample_record(7);
  // Without a local number the key must be missing from the JSON below, not written as null.
  record.local_number.reset();
  ASSERT_TRUE(program->upsert(record));
  auto listed = program->list();
  ASSERT_TRUE(listed);
  const CallJournalEntry& entry = listed->at(0);
  EXPECT_TRUE(platform::is_version4(entry.journal_id));
  // Compared as text, so the order of the keys counts. The end is 60,000 ms after the start,
  // matching the 60 seconds.
  EXPECT_EQ(
      entry_json(entry).dump(),
      R"({"journalId":")" + platform::format_uuid(entry.journal_id) +
          R"(","providerKey":"webex-calling","direction":"outbound","status":"ended","remoteNumber":"+49301000007",)"
          R"("startedAtEpochMs":1799996340000,"endedAtEpochMs":1799996400000,"durationSeconds":60})");
  auto read = program->read(entry.journal_id);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, entry);
}

// Each case damages one row of two, expects both ways of reading to fail, and then restores the
// saved row, so the cases stay independent.
TEST_F(CallJournalStore, AlteredRowsFailWithTheIntegrityCode) {
  ASSERT_TRUE(program->upsert(sample_record(1)));
  ASSERT_TRUE(program->upsert(sample_record(2)));
  auto listed = program->list();
  ASSERT_TRUE(listed);
  const auto id = listed->at(0).journal_id;
  const std::string id_text = platform::format_uuid(id);
  // The saved copy holds the sealed bytes as stored, so it can be put back without the key.
  RawRow original;
  for (const RawRow& row : raw_rows(persistent_path(home)))
    if (row.journal_id == id_text) original = row;

  struct Case {
    const char* name;
    std::string sql;
  };
  // SQL substr counts from 1, so the first case keeps bytes 1 to 3, puts 00 in place of the fourth
  // and continues with the fifth. The last case copies an intact nonce and ciphertext from the
  // other row: they fail here because they were sealed with that row's hash.
  const std::vector<Case> cases = {
      {"flipped ciphertext byte",
       "UPDATE call_journal SET ciphertext = CAST(substr(ciphertext,1,3) || "
       "x'00' || substr(ciphertext,5) AS BLOB) WHERE journal_id = '" +
           id_text + "'"},
      {"short nonce", "UPDATE call_journal SET nonce = x'0102' WHERE journal_id = '" + id_text + "'"},
      {"ciphertext moved to another record key",
       "UPDATE call_journal SET ciphertext = (SELECT ciphertext FROM call_journal WHERE journal_id <> '" +
           id_text + "'), nonce = (SELECT nonce FROM call_journal WHERE journal_id <> '" + id_text +
           "') WHERE journal_id = '" + id_text + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute_sql(persistent_path(home), c.sql);
    auto failed = program->list();
    // One bad row fails the whole list; it is not silently left out.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kCallJournalIntegrityFailed);
    auto read = program->read(id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kCallJournalIntegrityFailed);
    // Put the row back for the next case.
    execute_sql(persistent_path(home), "DELETE FROM call_journal WHERE journal_id = '" + id_text + "'");
    auto db = platform::SqliteDatabase::open(persistent_path(home), platform::SqliteDatabase::Create::No);
    auto insert = db->prepare("INSERT INTO call_journal VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(insert->bind_text(1, original.journal_id) && insert->bind_text(2, original.call_key_hash) &&
                insert->bind_int64(3, original.ended_at) && insert->bind_blob(4, original.nonce) &&
                insert->bind_blob(5, original.ciphertext) && insert->bind_int64(6, original.updated_at));
    ASSERT_TRUE(insert->step());
  }
  ASSERT_TRUE(program->list());

  // A row found by another id whose sealed content names a different journal id.
  const platform::Uuid other = *platform::make_uuid_v4();
  // The hash is untouched, so the payload still opens; the failure must come from comparing the id
  // inside it with the id asked for.
  execute_sql(persistent_path(home), "UPDATE call_journal SET journal_id = '" + platform::format_uuid(other) +
                                         "' WHERE journal_id = '" + id_text + "'");
  auto moved = program->read(other);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), kCallJournalIntegrityFailed);
  // An id with no row has its own code, distinct from damage.
  auto unknown = program->read(*platform::make_uuid_v4());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kCallJournalRecordUnavailable);
}

// Rows as the journal has always stored them, sealed outside this code (key 00 01 … 1f): they keep
// their record keys and open to the same entries, one of them a call id that needs escaping.
struct StoredRow {
  const char* name;
  EncryptedCallJournalPayload payload;
  // Stays hex text: it is compared with the computed hash, stored in the column and passed as
  // associated data in this form.
  const char* call_key_hash;
  const char* nonce;
  const char* ciphertext;
};

// The bytes must stay 0 to 31 in order: the stored hashes and ciphertexts were made with this key
// and open with no other.
platform::SecretBytes counting_key() {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return platform::SecretBytes(std::move(bytes));
}

// Reads two digits at a time, so 9cb7 becomes the bytes 9c and b7. Comparing i + 1 with the size
// keeps an empty string from underflowing and leaves out an odd last digit.
std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Built once and returned by reference, so a caller may keep a reference to a row for the length
// of its test.
const std::vector<StoredRow>& stored_rows() {
  static const std::vector<StoredRow> rows = {
      {"plain",
       {"call-legacy-1",
        {*platform::parse_uuid("3f2a6c1e-8b4d-4e7a-9c3b-1d2e3f4a5b6c"), "webex-calling", "inbound", "ended",
         "+4930123456", "+4940987654", 1799996340000, 1799996400000, 60}},
       "9cb774ee3fdaeb4206ab3f34d391f76cd76758e884d0bd21714b15db2cc8f868",
       "000102030405060708090a0b",
       "3c20b57aa9898b7faf7bb5e8d0851440efb3e0559302724d1a4bc7e0731d72cb232ad5dec5ae67ea1ac513a4eca5121add3f5"
       "2"
       "ec6cb592bf12af482d7ccec18bc75deb43b0e2444c2d30980bdce93a890de8ff01544f71188f92e8a51c95cbc6ae817bdc863"
       "6"
       "ad78fb6413d129194d16d4004087c1a14ce8289c23a4ed884c34993b6ea4dba2a5372acd6ad249bb38b745d6d917507ff72fe"
       "8"
       "7dc45588b78481e7f2d060849da90c8559ffd1ebb9b58bacfcf916be9d519047b3afa410a9f9867e2eef882fe7f4e2036fe7d"
       "6"
       "8379eeb2d44ada5a1f73ce9003e5ffa3003cca8a2c40bce295023914657e81318c274f6598a38945b112eccb730e0332ffd93"
       "2"
       "ee77b9bfe3bfe079094ee64b3e81190a3aea84fae1a2eff4dd105b043e64a7df286e6dba3b98fff827ef4179bebad86ee165a"
       "1"
       "bc7961a9165ff992"},
      {"escaped call id, no local number",
       {"call \"two\"\n\xc3\xa9",
        {*platform::parse_uuid("0b7c9d8e-1f2a-4b3c-8d4e-5f6a7b8c9d0e"), "hubspot", "outbound", "failed",
         "+12125550100", std::nullopt, 0, 0, 0}},
       "08690990250de33a8a13e909845ecb9cbe1862f58160a251bb19bbbfd264f509",
       "6465666768696a6b6c6d6e6f",
       "3339bd0715851ffa1c587d8bbb0906dd1ee0727de430d12ec912056ad781c026e09b39e27669b96e92860a519c2e83ab3961b"
       "a"
       "d7427d22119ec9c9fbdee797eb25b8b93db5660361bf0ac07677bc50d106407c0dc3f5e8e4f3d346b614652735eb03d91b126"
       "f"
       "825cdb8fbcb6d262ccca0e09e476b31cda40db16fd93e09667b246fdf7dd07566007eb3a2264fdf52fa0ace59b273927e3f61"
       "3"
       "bd5c3f857cca8ef57f5231f2b993c2517a8ac6de4591fba3c4fd98078370e35a726529b0f47aaa8b5b439ac7761c4c315d515"
       "3"
       "69189766242df243f31d7cd291704fa7cedf21c76c43d789c3f1425174ff39b2c73be4a272ec37d68e3b7899e6bd0040cf0ff"
       "3"
       "1cdfecd6c386"},
  };
  return rows;
}

TEST_F(CallJournalStore, RowsSealedBeforeStillOpenAndKeepTheirRecordKeys) {
  const platform::SecretBytes key = counting_key();
  const fs::path path = home.root() / "stored.sqlite3";
  auto db = call_journal::open_journal_path(path);
  ASSERT_TRUE(db);
  for (const StoredRow& row : stored_rows()) {
    SCOPED_TRACE(row.name);
    // If the hash came out differently, a later write for the same call would add a second row and
    // not find this one.
    EXPECT_EQ(
        call_journal::call_key_hash(key, row.payload.entry.provider_key, row.payload.call_id).value_or(""),
        row.call_key_hash);
    auto opened =
        call_journal::open_payload(key, row.call_key_hash, hex_bytes(row.nonce), hex_bytes(row.ciphertext));
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->call_id, row.payload.call_id);
    EXPECT_EQ(opened->entry, row.payload.entry);
    // The end column is set to one day before kNow, while the sealed times stay as they were, 0 in
    // the second row.
    auto insert = db->prepare("INSERT INTO call_journal VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(insert->bind_text(1, platform::format_uuid(row.payload.entry.journal_id)) &&
                insert->bind_text(2, row.call_key_hash) && insert->bind_int64(3, kNow - kDay) &&
                insert->bind_blob(4, hex_bytes(row.nonce)) &&
                insert->bind_blob(5, hex_bytes(row.ciphertext)) && insert->bind_int64(6, kNow - kDay));
    ASSERT_TRUE(insert->step());
  }
  auto listed = call_journal::list_records(*db, key, {});
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  // A redelivered end of a stored call lands on its row and keeps its journal id.
  const StoredRow& stored = stored_rows()[1];
  // Call id and provider match the stored row, while status and times change, so the write must
  // update and not insert.
  CallJournalWrite again{stored.payload.call_id, "hubspot", "outbound", "ended", "+12125550100",
                         std::nullopt,           10,        20,         0};
  ASSERT_TRUE(call_journal::upsert_record(*db, key, again, kNow));
  const auto rows = raw_rows(path);
  ASSERT_EQ(rows.size(), 2u);
  listed = call_journal::list_records(*db, key, {});
  ASSERT_TRUE(listed);
  // The entry must carry both the old journal id and the new status and end time; matching one
  // alone would not prove an update.
  EXPECT_EQ(std::ranges::count_if(*listed,
                                  [&](const CallJournalEntry& entry) {
                                    return entry.journal_id == stored.payload.entry.journal_id &&
                                           entry.status == "ended" && entry.ended_at_epoch_ms == 20;
                                  }),
            1);
}

// What a seal writes is byte for byte the library's compact JSON of the payload, the form of every
// stored row, whatever the call id holds.
TEST_F(CallJournalStore, SealedPlaintextIsTheCompactJsonOfThePayload) {
  const platform::SecretBytes key = counting_key();
  auto db = call_journal::open_journal_path(home.root() / "written.sqlite3");
  ASSERT_TRUE(db);
  // Covers what JSON has to escape (quote, backslash, newline, control bytes) next to what passes
  // unescaped, such as DEL and UTF-8, an id of 128 bytes and one that looks like JSON itself.
  const std::vector<std::string> call_ids = {
      "call-1",  "a\"quote",          "back\\slash",         "new\nline",     "ctl\x01\x1f",
      "del\x7f", "\xc3\xa9t\xc3\xa9", std::string(128, 'x'), "{\"callId\":1}"};
  int n = 0;
  for (const std::string& call_id : call_ids) {
    SCOPED_TRACE(call_id);
    // The counter varies the optional parts: n = 0 has no local number and a zero duration, 1 has
    // both a number and the largest duration, 2 the duration alone, 3 the number alone. The end
    // time is the largest signed 64-bit value.
    EncryptedCallJournalPayload payload{
        call_id,
        {*platform::make_uuid_v4(), "webex-calling", "inbound", "ended", "+4930123456",
         n % 2 ? std::optional<std::string>("+4940987654") : std::nullopt, 0, 9'223'372'036'854'775'807,
         n % 3 ? 4'294'967'295u : 0u}};
    ++n;
    ASSERT_TRUE(call_journal::store_payload(*db, key, payload, kNow));
    // The same hash finds the row and then serves as associated data for opening it.
    const std::string hash = *call_journal::call_key_hash(key, payload.entry.provider_key, call_id);
    auto statement = db->prepare("SELECT nonce, ciphertext FROM call_journal WHERE call_key_hash = ?1");
    ASSERT_TRUE(statement->bind_text(1, hash));
    ASSERT_EQ(*statement->step(), platform::SqliteStep::Row);
    const auto nonce = *statement->column_blob(0);
    const auto ciphertext = *statement->column_blob(1);
    // Decrypted directly and not through open_payload, so the exact bytes are seen before any
    // parsing.
    auto plaintext = platform::aes_gcm_open(key, nonce, ciphertext, platform::byte_span(hash));
    ASSERT_TRUE(plaintext);
    nlohmann::ordered_json expected;
    expected["callId"] = call_id;
    expected["entry"] = entry_json(payload.entry);
    EXPECT_EQ(std::string(plaintext->value().begin(), plaintext->value().end()), expected.dump());
    auto opened = call_journal::open_payload(key, hash, nonce, ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->call_id, call_id);
    EXPECT_EQ(opened->entry, payload.entry);
  }
}

// Plaintexts the writer never makes are read exactly as strictly as JSON records are everywhere:
// what the strict reader accepts comes back the same, what it refuses is an integrity failure.
TEST_F(CallJournalStore, PlaintextsOutsideTheWrittenFormAreReadStrictly) {
  const platform::SecretBytes key = counting_key();
  // Not derived from the call: opening needs just the same text that was used for sealing.
  const std::string hash = "00";
  const std::string id = "3f2a6c1e-8b4d-4e7a-9c3b-1d2e3f4a5b6c";
  const std::string entry_tail =
      R"("providerKey":"hubspot","direction":"inbound","status":"ended","remoteNumber":"+4930123456",)"
      R"("startedAtEpochMs":5,"endedAtEpochMs":7,"durationSeconds":2)";
  const std::string canonical = R"({"callId":"c","entry":{"journalId":")" + id + R"(",)" + entry_tail + "}}";
  struct Case {
    const char* name;
    std::string plaintext;
    bool accepted;
  };
  // Changes the first match alone. The searched text must occur, because replace throws when find
  // returns npos.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = canonical;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Order, white space, escapes, a null local number and braces round the id are accepted. Numbers
  // must be plain integers in range: 4294967296 is 2^32, one past a 32-bit duration, and
  // 9223372036854775808 is 2^63, one past a signed 64-bit time. Repeated, unknown and missing keys
  // are refused.
  const std::vector<Case> cases = {
      {"as written", canonical, true},
      {"white space", replaced(R"("entry":{)", "\"entry\" : {\n "), true},
      {"keys in another order",
       R"({"entry":{)" + entry_tail + R"(,"journalId":")" + id + R"("},"callId":"c"})", true},
      {"escaped text", replaced(R"("hubspot")", R"("\u0068ubspot")"), true},
      {"null local number", replaced(R"("startedAtEpochMs")", R"("localNumber":null,"startedAtEpochMs")"),
       true},
      {"id in braces", replaced(id, "{" + id + "}"), true},
      {"leading zero", replaced(R"("startedAtEpochMs":5)", R"("startedAtEpochMs":05)"), false},
      {"fraction", replaced(R"("durationSeconds":2)", R"("durationSeconds":2.0)"), false},
      {"negative duration", replaced(R"("durationSeconds":2)", R"("durationSeconds":-2)"), false},
      {"duration beyond 32 bits", replaced(R"("durationSeconds":2)", R"("durationSeconds":4294967296)"),
       false},
      {"time beyond 64 bits",
       replaced(R"("startedAtEpochMs":5)", R"("startedAtEpochMs":9223372036854775808)"), false},
      {"repeated key", replaced(R"("status":"ended")", R"("status":"ended","status":"failed")"), false},
      {"unknown key", replaced(R"("status":"ended")", R"("status":"ended","extra":1)"), false},
      {"missing key", replaced(R"("status":"ended",)", ""), false},
      {"text after the record", canonical + "x", false},
      {"id not a UUID", replaced(id, "not-an-id"), false},
      {"unterminated", canonical.substr(0, canonical.size() - 1), false},
  };
  // The list reads each row into its entry by a path of its own; it must decide alike.
  auto db = call_journal::open_journal_path(home.root() / "read.sqlite3");
  ASSERT_TRUE(db);
  const CallJournalEntry expected{
      *platform::parse_uuid(id), "hubspot", "inbound", "ended", "+4930123456", std::nullopt, 5, 7, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is sealed properly, so a refusal comes from reading the JSON and not from
    // decryption.
    auto sealed = platform::aes_gcm_seal(key, platform::byte_span(c.plaintext), platform::byte_span(hash));
    ASSERT_TRUE(sealed);
    auto opened = call_journal::open_payload(key, hash, sealed->nonce, sealed->ciphertext_and_tag);
    ASSERT_EQ(opened.has_value(), c.accepted);
    // Emptied first, so the list below sees this case's row alone.
    ASSERT_TRUE(db->execute("DELETE FROM call_journal"));
    auto insert = db->prepare("INSERT INTO call_journal VALUES (?1, ?2, 7, ?3, ?4, 7)");
    ASSERT_TRUE(insert->bind_text(1, id) && insert->bind_text(2, hash) &&
                insert->bind_blob(3, sealed->nonce) && insert->bind_blob(4, sealed->ciphertext_and_tag));
    ASSERT_TRUE(insert->step());
    auto listed = call_journal::list_records(*db, key, {});
    ASSERT_EQ(listed.has_value(), c.accepted);
    if (!opened) {
      EXPECT_EQ(opened.error(), kCallJournalIntegrityFailed);
      EXPECT_EQ(listed.error(), kCallJournalIntegrityFailed);
      continue;
    }
    EXPECT_EQ(opened->call_id, "c");
    // The accepted spellings all mean the same entry, so one expected value serves them.
    EXPECT_EQ(opened->entry, expected);
    EXPECT_EQ(*listed, std::vector<CallJournalEntry>{expected});
  }
}

TEST_F(CallJournalStore, JournalFilesAreOwnerOnlyFromTheFirstByte) {
  // Even with a umask that takes nothing away, no journal file is ever readable by others.
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(program->upsert(sample_record(1)));
  auto db = call_journal::open_journal_path(persistent_path(home));
  ASSERT_TRUE(db);
  // A write through this open connection makes sure the -wal and -shm files exist when their modes
  // are read; SQLite removes them when the last connection closes.
  ASSERT_TRUE(db->execute("UPDATE call_journal SET updated_at = updated_at + 1"));
  ::umask(old_umask);
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(file_mode(call_journal::journal_sidecar(persistent_path(home), suffix)), 0600u) << suffix;
}

// Every command refuses bad input with its code before it touches a file or the keychain.
TEST_F(CallJournalStore, BadInputIsRefusedAndWritesNothing) {
  using Mutation = std::function<void(CallJournalWrite&)>;
  // The limit on the call id counts bytes: 127 letters and a two-byte character give 129. Seven
  // days are 604,800 seconds, so 604,801 is the first value refused.
  const std::vector<std::pair<const char*, Mutation>> invalid = {
      {"empty call id", [](auto& r) { r.call_id.clear(); }},
      {"call id of 129 bytes", [](auto& r) { r.call_id = std::string(127, 'a') + "\xc3\xa4"; }},
      {"upper-case provider", [](auto& r) { r.provider_key = "Webex"; }},
      {"provider with a dot", [](auto& r) { r.provider_key = "web.ex"; }},
      {"provider with an underscore", [](auto& r) { r.provider_key = "web_ex"; }},
      {"provider of 81 bytes", [](auto& r) { r.provider_key = std::string(81, 'a'); }},
      {"direction", [](auto& r) { r.direction = "incoming"; }},
      {"status", [](auto& r) { r.status = "missed"; }},
      {"remote number starting with 0", [](auto& r) { r.remote_number = "+0301234567"; }},
      {"remote number of 17 characters", [](auto& r) { r.remote_number = "+1234567890123456"; }},
      {"remote number of six digits", [](auto& r) { r.remote_number = "+123456"; }},
      {"remote number without plus", [](auto& r) { r.remote_number = "4930123456"; }},
      {"local number with a letter", [](auto& r) { r.local_number = "+4930123a56"; }},
      {"negative start", [](auto& r) { r.started_at_epoch_ms = -1; }},
      {"end before start", [](auto& r) { r.ended_at_epoch_ms = r.started_at_epoch_ms - 1; }},
      {"duration over seven days", [](auto& r) { r.duration_seconds = 604'801; }},
  };
  for (const auto& [name, mutate] : invalid) {
    SCOPED_TRACE(name);
    // A fresh valid record each time, so the refusal is due to the one changed field.
    CallJournalWrite record = sample_record(1);
    mutate(record);
    auto answer = program->upsert(record);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kCallJournalRecordInvalid);
  }
  // A negative bound on either side and a start after the end are refused, by list and count
  // alike.
  for (const CallJournalFilter& filter :
       {CallJournalFilter{-1, std::nullopt}, CallJournalFilter{std::nullopt, -1}, CallJournalFilter{10, 9}}) {
    auto listed = program->list(filter);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kCallJournalFilterInvalid);
    auto counted = program->count(filter);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error(), kCallJournalFilterInvalid);
  }
  // A stale account scope is refused before any journal file is touched.
  JournalProgram& p = *program;
  const platform::Uuid some_id = *platform::make_uuid_v4();
  // The expected scope passed here is a random id, so it will not match the current account, and
  // that is reported before the unknown entry is.
  EXPECT_EQ(call_journal::read_call_journal_entry(p.app(), p.keys(), p.preference(), p.scope(), some_id,
                                                  *platform::make_uuid_v4(), p.clock())
                .error(),
            kBusinessConnectorAccountChanged);

  // Neither storage mode may leave anything behind, and no key may have been made.
  EXPECT_FALSE(fs::exists(persistent_path(home)));
  EXPECT_FALSE(fs::exists(session_directory(home)));
  EXPECT_EQ(keychain.size(), 0u);
}

TEST_F(CallJournalStore, RecordsAtTheEdgesOfTheRulesAreAccepted) {
  // These are the last accepted values next to the refused ones above: 604,800 seconds, 7 and 15
  // digits, and 126 letters with a two-byte character for 128 bytes.
  const std::vector<std::pair<const char*, std::function<void(CallJournalWrite&)>>> valid = {
      {"duration of seven days", [](auto& r) { r.duration_seconds = 604'800; }},
      {"start equal to end", [](auto& r) { r.started_at_epoch_ms = r.ended_at_epoch_ms; }},
      {"plus and seven digits", [](auto& r) { r.remote_number = "+1234567"; }},
      {"plus and fifteen digits", [](auto& r) { r.remote_number = "+123456789012345"; }},
      {"call id of 128 bytes", [](auto& r) { r.call_id = std::string(126, 'a') + "\xc3\xa4"; }},
      {"no local number", [](auto& r) { r.local_number.reset(); }},
  };
  int n = 0;
  for (const auto& [name, mutate] : valid) {
    SCOPED_TRACE(name);
    // Each case gets its own call, so none overwrites another and the final count equals the
    // number of cases.
    CallJournalWrite record = sample_record(++n);
    mutate(record);
    EXPECT_TRUE(program->upsert(record));
  }
  EXPECT_EQ(program->count().value_or(0), valid.size());
}

TEST_F(CallJournalStore, DeleteAllEmptiesTheJournalWithoutAKey) {
  ASSERT_TRUE(program->upsert(sample_record(1)));
  restart();
  // With the keychain locked no key can be read after restart, so deleting and counting must work
  // without decrypting.
  keychain.fail_always(platform::KeychainOperation::Read, platform::KeychainError::Locked);
  ASSERT_TRUE(program->delete_all());
  EXPECT_EQ(program->count().value_or(99), 0u);
  EXPECT_TRUE(program->delete_all());
}

}  // namespace
}  // namespace vir::test

namespace vir::test {
namespace {

class CallJournalIpc : public JournalTest {};

// The commands as the page reaches them: argument reading, answers as JSON, codes as JSON strings.
TEST_F(CallJournalIpc, CommandsAnswerThroughTheCommandTable) {
  // The explicit null for localNumber must be taken as absent, which the check on the listed entry
  // confirms.
  const std::string record =
      R"({"record":{"callId":"c-1","providerKey":"webex-calling","direction":"inbound",)"
      R"("status":"ended","remoteNumber":"+4930123456","localNumber":null,)"
      R"("startedAtEpochMs":1799990000000,"endedAtEpochMs":1799990060000,"durationSeconds":60}})";
  auto upserted = program->ipc("main", "upsert_call_journal", record);
  ASSERT_EQ(upserted->status, 200) << upserted->body_json;
  EXPECT_EQ(upserted->body_json, "null");
  EXPECT_EQ(program->ipc("main", "count_call_journal", R"({"filter":{}})")->body_json, "1");
  // A null bound is open, and the upper bound equals the record's end, so it has to be inclusive.
  auto listed = program->ipc("main", "list_call_journal",
                             R"({"filter":{"fromEpochMs":null,"toEpochMs":1799990060000}})");
  ASSERT_EQ(listed->status, 200);
  auto entries = nlohmann::json::parse(listed->body_json);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].contains("localNumber"));
  std::string id = entries[0]["journalId"];
  // The id is sent back in upper case to show that the command reads it without regard to case.
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string scope = platform::format_uuid(program->current_scope());
  auto read = program->ipc("main", "read_call_journal_entry",
                           R"({"journalId":")" + id + R"(","expectedAccountScope":")" + scope + R"("})");
  ASSERT_EQ(read->status, 200) << read->body_json;
  EXPECT_EQ(nlohmann::json::parse(read->body_json), entries[0]);

  // Codes come back as JSON strings; unreadable arguments are the bridge's own refusal.
  EXPECT_EQ(program->ipc("call-popup", "count_call_journal", R"({"filter":{}})")->body_json,
            R"("CALL_JOURNAL_CALLER_FORBIDDEN")");
  // A negative bound can be read as a number, so it gets past argument reading and is refused by
  // the journal with its own code.
  EXPECT_EQ(program->ipc("main", "count_call_journal", R"({"filter":{"fromEpochMs":-1}})")->body_json,
            R"("CALL_JOURNAL_FILTER_INVALID")");
  // These bodies cannot be read into arguments at all: an unknown or missing key, an incomplete
  // record, an unknown mode. They end in status 400 without a journal code.
  for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
           {"count_call_journal", R"({"filter":{"fromEpochMs":1,"extra":2}})"},
           {"count_call_journal", R"({})"},
           {"upsert_call_journal", R"({"record":{"callId":"c"}})"},
           {"read_call_journal_entry", R"({"journalId":")" + id + R"("})"},
           {"set_call_journal_storage_preference", R"({"mode":"cloud"})"}}) {
    auto refused = program->ipc("main", command, body);
    EXPECT_EQ(refused->status, 400);
    EXPECT_FALSE(refused->body_json.starts_with(R"("CALL_JOURNAL)")) << command << " " << refused->body_json;
  }
  auto mode = program->ipc("main", "set_call_journal_storage_preference", R"({"mode":"session_only"})");
  ASSERT_EQ(mode->status, 200);
  EXPECT_EQ(
      nlohmann::json::parse(mode->body_json),
      nlohmann::json::parse(R"({"specVersion":"1.0","mode":"session_only","vaultKind":"macos_keychain"})"));
  EXPECT_EQ(program->ipc("main", "delete_call_journal", "{}")->body_json, "null");
}

}  // namespace
}  // namespace vir::test
