// Cost of the encrypted call journal at 1,000, 20,000 and 100,000 records, next to a plain SQLite
// table holding the same rows unencrypted. The *Command benchmarks run the IPC command as the page
// calls it (fresh connection, schema batch, retention pass, key from the cache); the others run on
// an open connection and isolate the store itself.

#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>

#include "journal/call_journal.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "support/call_journal_harness.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSpan = 89 * kDay;  // every record stays inside the retention window

std::int64_t ended_at(int n, int total) { return kNow - (kSpan / total) * n; }

constexpr const char* kPlainSchema =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE IF NOT EXISTS plain_journal (journal_id TEXT PRIMARY KEY NOT NULL, call_key TEXT UNIQUE "
    "NOT NULL,"
    " ended_at INTEGER NOT NULL, provider_key TEXT NOT NULL, direction TEXT NOT NULL, status TEXT NOT NULL,"
    " remote_number TEXT NOT NULL, local_number TEXT, started_at INTEGER NOT NULL, duration INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS plain_journal_ended_at_idx ON plain_journal(ended_at DESC);";
constexpr std::string_view kPlainUpsert =
    "INSERT INTO plain_journal VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(call_key) "
    "DO UPDATE "
    "SET ended_at = excluded.ended_at, status = excluded.status, updated_at = excluded.updated_at";
constexpr std::string_view kPlainSelect =
    "SELECT journal_id, provider_key, direction, status, remote_number, local_number, started_at, ended_at, "
    "duration "
    "FROM plain_journal WHERE (?1 IS NULL OR ended_at >= ?1) AND (?2 IS NULL OR ended_at <= ?2) ORDER BY "
    "ended_at "
    "DESC LIMIT 1000";

std::expected<void, platform::SqliteError> plain_upsert(platform::SqliteDatabase& db,
                                                        const CallJournalWrite& r, const std::string& id) {
  auto statement = db.prepare(kPlainUpsert);
  if (!statement) return std::unexpected(statement.error());
  (void)statement->bind_text(1, id);
  (void)statement->bind_text(2, r.provider_key + '\0' + r.call_id);
  (void)statement->bind_int64(3, r.ended_at_epoch_ms);
  (void)statement->bind_text(4, r.provider_key);
  (void)statement->bind_text(5, r.direction);
  (void)statement->bind_text(6, r.status);
  (void)statement->bind_text(7, r.remote_number);
  (void)statement->bind_text(8, *r.local_number);
  (void)statement->bind_int64(9, r.started_at_epoch_ms);
  (void)statement->bind_int64(10, r.duration_seconds);
  (void)statement->bind_int64(11, kNow);
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  return {};
}

// One program over a journal of `total` records, plus the plain table with the same rows. Built
// once per size and kept for the whole run.
struct Fixture {
  explicit Fixture(int total) : total(total) {
    call_journal::testing::set_epoch_milliseconds(kNow);
    program = std::make_unique<JournalProgram>(home, keychain);
    auto loaded =
        call_journal::load_or_create_key(program->keys(), program->preference(), persistent_path(home));
    key = std::move(loaded->key);
    auto db = call_journal::open_journal_path(persistent_path(home));
    auto plain_db = platform::SqliteDatabase::open(plain_path(), platform::SqliteDatabase::Create::Yes);
    (void)plain_db->execute(kPlainSchema);
    (void)db->execute("BEGIN");
    (void)plain_db->execute("BEGIN");
    for (int n = 0; n < total; ++n) {
      const CallJournalWrite record = sample_record(n, ended_at(n, total));
      (void)call_journal::upsert_record(*db, key, record);
      (void)plain_upsert(*plain_db, record, platform::format_uuid(*platform::make_uuid_v4()));
    }
    (void)db->execute("COMMIT");
    (void)plain_db->execute("COMMIT");
  }
  fs::path plain_path() const { return home.root() / "plain.sqlite3"; }

  int total;
  TempHome home;
  platform::InMemoryKeychain keychain;
  std::unique_ptr<JournalProgram> program;
  platform::SecretBytes key;
};

// One size at a time: a temporary home points the process's XDG variables at itself, so only one may
// live. The benchmarks are registered size by size, so each journal is built once.
Fixture& fixture(int total) {
  static std::unique_ptr<Fixture> current;
  if (!current || current->total != total) {
    current.reset();
    current = std::make_unique<Fixture>(total);
  }
  return *current;
}

CallJournalFilter last_ninety_days() { return {kNow - call_journal::kRetentionMilliseconds, std::nullopt}; }

// An upsert of an existing call (a redelivered end signal), so the journal keeps its size.
void BM_UpsertCommand(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    auto done = f.program->upsert(sample_record(n, ended_at(n, f.total)));
    if (!done) state.SkipWithError(std::string(done.error().text).c_str());
    n = (n + 7) % f.total;
  }
}

void BM_ListCommand90Days(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto listed = f.program->list(last_ninety_days());
    if (!listed) state.SkipWithError(std::string(listed.error().text).c_str());
    benchmark::DoNotOptimize(listed);
  }
}

void BM_CountCommand(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto counted = f.program->count(last_ninety_days());
    if (!counted || *counted != static_cast<std::uint64_t>(f.total)) state.SkipWithError("wrong count");
  }
}

void BM_StoreRecord(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto db = call_journal::open_journal_path(persistent_path(f.home));
  int n = 0;
  for (auto _ : state) {
    if (!call_journal::upsert_record(*db, f.key, sample_record(n, ended_at(n, f.total))))
      state.SkipWithError("store");
    n = (n + 7) % f.total;
  }
}

void BM_PlainUpsert(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto db = platform::SqliteDatabase::open(f.plain_path(), platform::SqliteDatabase::Create::No);
  int n = 0;
  for (auto _ : state) {
    if (!plain_upsert(*db, sample_record(n, ended_at(n, f.total)), "unused")) state.SkipWithError("plain");
    n = (n + 7) % f.total;
  }
}

void BM_ListRecords90Days(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto db = call_journal::open_journal_path(persistent_path(f.home));
  for (auto _ : state) {
    auto listed = call_journal::list_records(*db, f.key, last_ninety_days());
    if (!listed || listed->size() != std::min<std::size_t>(1000, f.total)) state.SkipWithError("list");
    benchmark::DoNotOptimize(listed);
  }
}

void BM_PlainSelect90Days(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto db = platform::SqliteDatabase::open(f.plain_path(), platform::SqliteDatabase::Create::No);
  const CallJournalFilter filter = last_ninety_days();
  for (auto _ : state) {
    auto statement = db->prepare(kPlainSelect);
    (void)statement->bind_optional_int64(1, filter.from_epoch_ms);
    (void)statement->bind_optional_int64(2, filter.to_epoch_ms);
    std::vector<CallJournalEntry> entries;
    while (*statement->step() == platform::SqliteStep::Row) {
      CallJournalEntry entry;
      entry.journal_id = *platform::parse_uuid(*statement->column_text(0));
      entry.provider_key = *statement->column_text(1);
      entry.direction = *statement->column_text(2);
      entry.status = *statement->column_text(3);
      entry.remote_number = *statement->column_text(4);
      entry.local_number = *statement->column_text(5);
      entry.started_at_epoch_ms = *statement->column_int64(6);
      entry.ended_at_epoch_ms = *statement->column_int64(7);
      entry.duration_seconds = static_cast<std::uint32_t>(*statement->column_int64(8));
      entries.push_back(std::move(entry));
    }
    if (entries.size() != std::min<std::size_t>(1000, f.total)) state.SkipWithError("plain select");
    benchmark::DoNotOptimize(entries);
  }
}

// One record: the record key, the compact JSON and AES-256-GCM; and the way back.
void BM_SealOneRecord(benchmark::State& state) {
  Fixture& f = fixture(1000);
  EncryptedCallJournalPayload payload{"call-1", {}};
  const CallJournalWrite record = sample_record(1);
  payload.entry = {
      *platform::make_uuid_v4(), record.provider_key, record.direction,           record.status,
      record.remote_number,      record.local_number, record.started_at_epoch_ms, record.ended_at_epoch_ms,
      record.duration_seconds};
  for (auto _ : state) {
    auto hash = call_journal::call_key_hash(f.key, payload.entry.provider_key, payload.call_id);
    nlohmann::ordered_json json;
    json["callId"] = payload.call_id;
    json["entry"] = entry_json(payload.entry);
    auto text = platform::write_json_wiping(json);
    auto sealed =
        platform::aes_gcm_seal(f.key, platform::byte_span(text->value()), platform::byte_span(*hash));
    benchmark::DoNotOptimize(sealed);
  }
}

void BM_OpenOneRecord(benchmark::State& state) {
  Fixture& f = fixture(1000);
  const RawRow row = raw_rows(persistent_path(f.home)).at(0);
  for (auto _ : state) {
    auto payload = call_journal::open_payload(f.key, row.call_key_hash, row.nonce, row.ciphertext);
    if (!payload) state.SkipWithError("open");
    benchmark::DoNotOptimize(payload);
  }
}

const bool registered = [] {
  using Fn = void (*)(benchmark::State&);
  const std::vector<std::pair<const char*, Fn>> by_size = {
      {"BM_UpsertCommand", BM_UpsertCommand},
      {"BM_StoreRecord", BM_StoreRecord},
      {"BM_PlainUpsert", BM_PlainUpsert},
      {"BM_ListCommand90Days", BM_ListCommand90Days},
      {"BM_ListRecords90Days", BM_ListRecords90Days},
      {"BM_PlainSelect90Days", BM_PlainSelect90Days},
      {"BM_CountCommand", BM_CountCommand},
  };
  for (int size : {1'000, 20'000, 100'000}) {
    if (size == 1'000) {
      benchmark::RegisterBenchmark("BM_SealOneRecord", BM_SealOneRecord)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_OpenOneRecord", BM_OpenOneRecord)->Unit(benchmark::kMicrosecond);
    }
    for (const auto& [name, fn] : by_size)
      benchmark::RegisterBenchmark(name, fn)->Arg(size)->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
}  // namespace vir::test
