// Cost of the encrypted call journal at 1,000, 20,000 and 100,000 records, next to a plain SQLite
// table holding the same rows unencrypted. The *Command benchmarks run the IPC command as the page
// calls it (fresh connection, schema batch, retention pass, key from the cache); the others run on
// an open connection and isolate the store itself. One unit, because every case must run in the
// same rounds on the same core as the plain select it is set against.
//
// The cases of one size run in kRounds rounds, every case once a round, so a list and the plain
// select it is set against are measured in the same minutes; a round's figure of a case is the
// median of its kRepetitions runs. Each figure printed is the median of its round figures, with
// their spread ((largest − smallest) / median), which says how far one run of the bench can be
// trusted. The figures are the process's CPU time per operation: every case runs on one thread,
// and on a shared machine the wall clock also counts the time other processes held the core.
//
// Each round runs pinned to one core, the quickest of those the process may use at the round's
// start. On a virtual machine a core runs cache-bound code up to 1.6 × slower for seconds to
// minutes at a time (something else on the same physical core: an L2-sized pointer chase takes
// twice as long, a loop in registers does not), and a process the scheduler moves between cores
// took both speeds into one run.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <regex>
#include <string>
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
// Many short rounds rather than a few long ones: each round picks its core again, so a core that
// turns slow during a round costs that round, not the figure.
constexpr int kRounds = 11;
constexpr int kRepetitions = 3;
constexpr double kRunSeconds = 0.03;
// A figure is called stable when its round figures lie within this share of it.
constexpr double kStableSpread = 0.05;

// The time of one step of a pointer chase through a ring the size of half a core's L2 cache, one
// node per cache line in shuffled order: what a busy neighbour on the same physical core slows.
class CoreProbe {
 public:
  CoreProbe() : nodes_(kNodes) {
    std::vector<std::uint32_t> order(kNodes);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin() + 1, order.end(), std::mt19937(42));
    for (std::size_t n = 0; n < kNodes; ++n) nodes_[order[n]].next = order[(n + 1) % kNodes];
  }

  // The quickest of a few passes, the first one filling the core's caches.
  double nanoseconds_per_step() {
    double best = 1e9;
    for (int pass = 0; pass < 4; ++pass) {
      const auto start = std::chrono::steady_clock::now();
      std::uint32_t at = 0;
      for (std::size_t step = 0; step < kSteps; ++step) at = nodes_[at].next;
      benchmark::DoNotOptimize(at);
      const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
      if (pass > 0) best = std::min(best, took.count() / kSteps);
    }
    return best;
  }

 private:
  static constexpr std::size_t kNodes = 512 * 1024 / 64;
  static constexpr std::size_t kSteps = kNodes * 32;
  struct alignas(64) Node {
    std::uint32_t next = 0;
  };
  std::vector<Node> nodes_;
};

// Every thread of the process onto `cpus`: the program's own threads count in its CPU time.
void pin_process(const cpu_set_t& cpus) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    (void)sched_setaffinity(std::stoi(task.path().filename()), sizeof cpus, &cpus);
}

struct CoreChoice {
  int cpu = -1;
  std::vector<std::pair<int, double>> probes;  // each core with its step time, in ns
};

// Probes every core in `allowed` and leaves the process pinned to the quickest.
CoreChoice pin_to_quickest_core(const cpu_set_t& allowed, CoreProbe& probe) {
  CoreChoice choice;
  double best = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
    const double step = probe.nanoseconds_per_step();
    choice.probes.emplace_back(cpu, step);
    if (choice.cpu < 0 || step < best) {
      choice.cpu = cpu;
      best = step;
    }
  }
  if (choice.cpu < 0) {
    pin_process(allowed);
    return choice;
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  CPU_SET(choice.cpu, &chosen);
  pin_process(chosen);
  return choice;
}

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
      (void)call_journal::upsert_record(*db, key, record, kNow);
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
    if (!call_journal::upsert_record(*db, f.key, sample_record(n, ended_at(n, f.total)), kNow))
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

// The rows of the 90-day list as SQLite hands them over, not opened: the floor under the list.
void BM_JournalSelect90Days(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto db = call_journal::open_journal_path(persistent_path(f.home));
  const CallJournalFilter filter = last_ninety_days();
  for (auto _ : state) {
    auto statement = db->prepare(
        "SELECT call_key_hash, nonce, ciphertext FROM call_journal WHERE (?1 IS NULL OR ended_at >= ?1) AND "
        "(?2 IS NULL OR ended_at <= ?2) ORDER BY ended_at DESC LIMIT 1000");
    (void)statement->bind_optional_int64(1, filter.from_epoch_ms);
    (void)statement->bind_optional_int64(2, filter.to_epoch_ms);
    std::size_t bytes = 0;
    while (*statement->step() == platform::SqliteStep::Row) bytes += statement->column_blob_view(2)->size();
    benchmark::DoNotOptimize(bytes);
  }
}

EncryptedCallJournalPayload sample_payload() {
  const CallJournalWrite record = sample_record(1);
  return {
      record.call_id,
      {*platform::make_uuid_v4(), record.provider_key, record.direction, record.status, record.remote_number,
       record.local_number, record.started_at_epoch_ms, record.ended_at_epoch_ms, record.duration_seconds}};
}

// One record sealed as a write does it: the record key, the compact JSON and AES-256-GCM, under a
// key set up once per journal operation (BM_Seal_KeySetUp); and the way back.
void BM_SealOneRecord(benchmark::State& state) {
  Fixture& f = fixture(1000);
  const EncryptedCallJournalPayload payload = sample_payload();
  auto cipher = call_journal::RecordCipher::create(f.key);
  for (auto _ : state) {
    auto hash = cipher->call_key_hash(payload.entry.provider_key, payload.call_id);
    auto sealed = cipher->seal(payload, *hash);
    benchmark::DoNotOptimize(sealed);
  }
}

void BM_OpenOneRecord(benchmark::State& state) {
  Fixture& f = fixture(1000);
  const RawRow row = raw_rows(persistent_path(f.home)).at(0);
  auto cipher = call_journal::RecordCipher::create(f.key);
  for (auto _ : state) {
    auto payload = cipher->open(row.call_key_hash, row.nonce, row.ciphertext);
    if (!payload) state.SkipWithError("open");
    benchmark::DoNotOptimize(payload);
  }
}

// The parts, each alone.
void BM_Seal_KeySetUp(benchmark::State& state) {
  Fixture& f = fixture(1000);
  for (auto _ : state) benchmark::DoNotOptimize(call_journal::RecordCipher::create(f.key));
}

void BM_Seal_RecordKey(benchmark::State& state) {
  Fixture& f = fixture(1000);
  const EncryptedCallJournalPayload payload = sample_payload();
  auto cipher = call_journal::RecordCipher::create(f.key);
  for (auto _ : state)
    benchmark::DoNotOptimize(cipher->call_key_hash(payload.entry.provider_key, payload.call_id));
}

void BM_Seal_Json(benchmark::State& state) {
  const EncryptedCallJournalPayload payload = sample_payload();
  for (auto _ : state) benchmark::DoNotOptimize(call_journal::payload_plaintext(payload));
}

void BM_Seal_AesGcm(benchmark::State& state) {
  Fixture& f = fixture(1000);
  const auto text = call_journal::payload_plaintext(sample_payload());
  auto aes = platform::AesGcmKey::create(f.key);
  const std::string aad(64, 'a');
  for (auto _ : state)
    benchmark::DoNotOptimize(aes->seal(platform::byte_span(text->value()), platform::byte_span(aad)));
}

void BM_Open_AesGcm(benchmark::State& state) {
  Fixture& f = fixture(1000);
  const auto text = call_journal::payload_plaintext(sample_payload());
  auto aes = platform::AesGcmKey::create(f.key);
  const std::string aad(64, 'a');
  const auto sealed = aes->seal(platform::byte_span(text->value()), platform::byte_span(aad));
  platform::SecretBytes plaintext;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        aes->open(sealed->nonce, sealed->ciphertext_and_tag, platform::byte_span(aad), plaintext));
}

void BM_Open_Json(benchmark::State& state) {
  const auto text = call_journal::payload_plaintext(sample_payload());
  for (auto _ : state) benchmark::DoNotOptimize(call_journal::parse_payload_plaintext(text->value()));
}

// The same parts done the general way (a key set up per call, a JSON tree each way): how a record
// was sealed and opened before the journal had its own path.
void BM_General_HmacOneShot(benchmark::State& state) {
  Fixture& f = fixture(1000);
  const std::string input = std::string("vir-journal-key") + '\0' + "webex-calling" + '\0' + "call-1";
  for (auto _ : state) benchmark::DoNotOptimize(platform::hmac_sha256(f.key, platform::byte_span(input)));
}

void BM_General_AesGcmSealOneShot(benchmark::State& state) {
  Fixture& f = fixture(1000);
  const auto text = call_journal::payload_plaintext(sample_payload());
  const std::string aad(64, 'a');
  for (auto _ : state)
    benchmark::DoNotOptimize(
        platform::aes_gcm_seal(f.key, platform::byte_span(text->value()), platform::byte_span(aad)));
}

void BM_General_JsonTreeWrite(benchmark::State& state) {
  const EncryptedCallJournalPayload payload = sample_payload();
  for (auto _ : state) {
    nlohmann::ordered_json json;
    json["callId"] = payload.call_id;
    json["entry"] = entry_json(payload.entry);
    benchmark::DoNotOptimize(platform::write_json_wiping(json));
  }
}

void BM_General_JsonTreeRead(benchmark::State& state) {
  const auto text = call_journal::payload_plaintext(sample_payload());
  for (auto _ : state) {
    auto json = platform::parse_json(text->value(), 16 * 1024);
    platform::JsonRecordReader reader(*json);
    std::string call_id = reader.required_string("callId", 1024);
    CallJournalEntry entry;
    reader.required_record("entry", [&](platform::JsonRecordReader& inner) {
      auto id = inner.required_string("journalId", 64);
      entry.provider_key = inner.required_string("providerKey", 1024);
      entry.direction = inner.required_string("direction", 1024);
      entry.status = inner.required_string("status", 1024);
      entry.remote_number = inner.required_string("remoteNumber", 1024);
      entry.local_number = inner.optional_string("localNumber", 1024);
      entry.started_at_epoch_ms = inner.required_int("startedAtEpochMs");
      entry.ended_at_epoch_ms = inner.required_int("endedAtEpochMs");
      entry.duration_seconds = static_cast<std::uint32_t>(inner.required_uint("durationSeconds"));
      entry.journal_id = *platform::parse_uuid(id);
    });
    benchmark::DoNotOptimize(reader.finish());
    benchmark::DoNotOptimize(entry);
  }
}

// The rounds' figures of each case, then the figures against their goals. Only the summary is
// printed: the library's line per run would be several hundred lines.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // The library reports the machine and finishes once per round; the summary comes at the end.
  bool ReportContext(const Context& context) override {
    if (context_reported_) return true;
    context_reported_ = true;
    return ConsoleReporter::ReportContext(context);
  }
  void Finalize() override {}

  void round_core(const std::string& group, CoreChoice choice) { cores_[group].push_back(std::move(choice)); }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        std::printf("%s failed: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
        continue;
      }
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      // The case's name without the repetition settings.
      const std::string name =
          run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      rounds_[name].push_back(run.GetAdjustedCPUTime());
    }
  }

  void print_summary() const {
    std::printf(
        "each round pinned to the quickest core at its start (ns per step of a pointer chase through"
        " 512 KiB; the slowest core's beside it):\n");
    for (const auto& [group, choices] : cores_) {
      std::printf("  %-14s", group.c_str());
      for (const CoreChoice& choice : choices) {
        double quickest = 0;
        double slowest = 0;
        for (const auto& [cpu, step] : choice.probes) {
          if (cpu == choice.cpu) quickest = step;
          slowest = std::max(slowest, step);
        }
        std::printf("  cpu %d %.1f (%.1f)", choice.cpu, quickest, slowest);
      }
      std::printf("\n");
    }
    std::printf("\n%-32s %12s %8s %-16s %s\n", "case (µs of CPU)", "median", "spread", "goal",
                "round medians");
    for (const auto& [name, rounds] : rounds_) {
      const Figure figure = summarise(rounds);
      std::printf("%-32s %12.2f %7.1f %% %-16s", name.c_str(), figure.median, figure.spread * 100,
                  goal_of(name));
      for (double round : rounds) std::printf(" %.2f", round);
      std::printf("\n");
    }
    std::printf(
        "\njournal against its goals (list ≤ 2 × the plain select; seal, open ≤ 2 µs): medians of %d rounds"
        " of %d runs, spread between the rounds (stable: within %.0f %%)\n",
        kRounds, kRepetitions, kStableSpread * 100);
    for (int size : {1'000, 20'000, 100'000}) {
      const std::string arg = "/" + std::to_string(size);
      const auto list = rounds_of("BM_ListRecords90Days" + arg);
      const auto plain = rounds_of("BM_PlainSelect90Days" + arg);
      if (list.empty() || list.size() != plain.size()) continue;
      // Each round's list against that round's select.
      std::vector<double> ratios;
      for (std::size_t n = 0; n < list.size(); ++n) ratios.push_back(list[n] / plain[n]);
      const Figure ratio = summarise(ratios);
      std::printf(
          "  %7d records: list %.0f µs = %.2f × plain select %.0f µs (%s; rows alone %.0f µs, command "
          "%.0f µs)\n",
          size, summarise(list).median, ratio.median, summarise(plain).median,
          verdict(ratio, 2.0, "×").c_str(), median_of("BM_JournalSelect90Days" + arg),
          median_of("BM_ListCommand90Days" + arg));
    }
    const Figure seal = summarise(rounds_of("BM_SealOneRecord"));
    const Figure open = summarise(rounds_of("BM_OpenOneRecord"));
    std::printf(
        "  seal %.2f µs (%s) = record key %.2f + JSON %.2f + AES-GCM %.2f (key set-up %.2f, once per"
        " operation)\n",
        seal.median, verdict(seal, 2.0, "µs").c_str(), median_of("BM_Seal_RecordKey"),
        median_of("BM_Seal_Json"), median_of("BM_Seal_AesGcm"), median_of("BM_Seal_KeySetUp"));
    std::printf("  open %.2f µs (%s) = AES-GCM %.2f + JSON %.2f\n", open.median,
                verdict(open, 2.0, "µs").c_str(), median_of("BM_Open_AesGcm"), median_of("BM_Open_Json"));
    std::printf("  the general way: HMAC %.2f, AES-GCM seal %.2f, JSON tree write %.2f, read %.2f µs\n",
                median_of("BM_General_HmacOneShot"), median_of("BM_General_AesGcmSealOneShot"),
                median_of("BM_General_JsonTreeWrite"), median_of("BM_General_JsonTreeRead"));
    std::string unstable;
    for (const auto& [name, rounds] : rounds_)
      if (summarise(rounds).spread > kStableSpread) unstable += " " + name;
    std::printf("  cases whose round medians spread more than %.0f %%:%s\n", kStableSpread * 100,
                unstable.empty() ? " none" : unstable.c_str());
  }

 private:
  struct Figure {
    double median = -1;
    double spread = 0;
  };
  static Figure summarise(std::vector<double> values) {
    if (values.empty()) return {};
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    const double median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {median, median > 0 ? (values.back() - values.front()) / median : 0};
  }
  // The figure against its goal: the share of the goal it leaves free, and whether it held still.
  static std::string verdict(const Figure& figure, double goal, const char* unit) {
    char text[128];
    const double margin = (1 - figure.median / goal) * 100;
    std::snprintf(text, sizeof text, "goal ≤ %.0f %s: %s by %.0f %%; rounds within %.1f %%%s", goal, unit,
                  margin >= 0 ? "met" : "MISSED", margin >= 0 ? margin : -margin, figure.spread * 100,
                  figure.spread <= kStableSpread ? "" : ", NOT STABLE");
    return text;
  }
  std::vector<double> rounds_of(const std::string& name) const {
    auto found = rounds_.find(name);
    return found == rounds_.end() ? std::vector<double>{} : found->second;
  }
  double median_of(const std::string& name) const { return summarise(rounds_of(name)).median; }

  static const char* goal_of(const std::string& name) {
    if (name.starts_with("BM_ListRecords90Days/")) return "≤ 2 × plain";
    if (name == "BM_SealOneRecord" || name == "BM_OpenOneRecord") return "≤ 2 µs";
    return "";
  }

  bool context_reported_ = false;
  std::map<std::string, std::vector<double>> rounds_;
  std::map<std::string, std::vector<CoreChoice>> cores_;
};

benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* bench) {
  return bench->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->MinTime(kRunSeconds)
      ->Unit(benchmark::kMicrosecond);
}

using Case = std::pair<const char*, void (*)(benchmark::State&)>;

const std::vector<Case> kReads = {
    {"BM_ListCommand90Days", BM_ListCommand90Days}, {"BM_ListRecords90Days", BM_ListRecords90Days},
    {"BM_PlainSelect90Days", BM_PlainSelect90Days}, {"BM_JournalSelect90Days", BM_JournalSelect90Days},
    {"BM_CountCommand", BM_CountCommand},
};
const std::vector<Case> kWrites = {
    {"BM_UpsertCommand", BM_UpsertCommand},
    {"BM_StoreRecord", BM_StoreRecord},
    {"BM_PlainUpsert", BM_PlainUpsert},
};
const std::vector<Case> kSingle = {
    {"BM_SealOneRecord", BM_SealOneRecord},
    {"BM_OpenOneRecord", BM_OpenOneRecord},
    {"BM_Seal_KeySetUp", BM_Seal_KeySetUp},
    {"BM_Seal_RecordKey", BM_Seal_RecordKey},
    {"BM_Seal_Json", BM_Seal_Json},
    {"BM_Seal_AesGcm", BM_Seal_AesGcm},
    {"BM_Open_AesGcm", BM_Open_AesGcm},
    {"BM_Open_Json", BM_Open_Json},
    {"BM_General_HmacOneShot", BM_General_HmacOneShot},
    {"BM_General_AesGcmSealOneShot", BM_General_AesGcmSealOneShot},
    {"BM_General_JsonTreeWrite", BM_General_JsonTreeWrite},
    {"BM_General_JsonTreeRead", BM_General_JsonTreeRead},
};
constexpr int kSizes[] = {1'000, 20'000, 100'000};

// A filter for the library that runs `cases` (of `size`, if given) and nothing else; the cases the
// command line's filter leaves out are left out here too.
std::string filter_of(const std::vector<Case>& cases, const std::string& size, const std::regex& wanted) {
  std::string names;
  for (const auto& [name, fn] : cases) {
    const std::string full = std::string(name) + (size.empty() ? "" : "/" + size);
    if (std::regex_search(full, wanted)) names += (names.empty() ? "" : "|") + std::string(name);
  }
  return names.empty() ? "" : "^(" + names + ")/" + (size.empty() ? "" : size + "/");
}

// Size by size, so each journal is built once; the rounds of a size one after the other. The
// reads and the seal come before the writes: a read case that follows a burst of synced writes
// ran up to three times slower on the shared machine for a while, whatever file they went to.
void run_rounds(SummaryReporter& reporter) {
  for (const auto& [name, fn] : kSingle) repeated(benchmark::RegisterBenchmark(name, fn));
  for (int size : kSizes)
    for (const auto* cases : {&kReads, &kWrites})
      for (const auto& [name, fn] : *cases) repeated(benchmark::RegisterBenchmark(name, fn))->Arg(size);

  const std::string asked = benchmark::GetBenchmarkFilter();
  const std::regex wanted(asked.empty() || asked == "all" ? "." : asked);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  (void)sched_getaffinity(0, sizeof allowed, &allowed);
  CoreProbe probe;
  const auto run = [&](const std::string& group, const std::string& filter) {
    if (filter.empty()) return;
    reporter.round_core(group, pin_to_quickest_core(allowed, probe));
    benchmark::RunSpecifiedBenchmarks(&reporter, filter);
  };
  for (int size : kSizes) {
    const std::string arg = std::to_string(size);
    for (int round = 0; round < kRounds; ++round) {
      if (size == kSizes[0]) run("single records", filter_of(kSingle, "", wanted));
      run(arg + " reads", filter_of(kReads, arg, wanted));
    }
    for (int round = 0; round < kRounds; ++round) run(arg + " writes", filter_of(kWrites, arg, wanted));
  }
  pin_process(allowed);
}

}  // namespace
}  // namespace vir::test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vir::test::SummaryReporter reporter;
  vir::test::run_rounds(reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
