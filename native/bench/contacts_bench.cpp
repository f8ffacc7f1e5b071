// Cost of the encrypted local contact book at 1,000 and 10,000 contacts, each command as the page
// calls it (the whole book read, decrypted and checked; a write seals and replaces the whole file),
// next to a plain JSON parse of the same book text; the peak resident memory of an upsert into the
// full book; and of the pop-up layout store with 200 widgets. Each reports the median and p99 of
// single operations beside the mean.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_measures.h"
#include "contacts/popup_layout_store.h"
#include "contacts/unknown_caller_contacts.h"
#include "ipc/ipc_dispatcher.h"
#include "support/contacts_harness.h"

namespace vir::test {
namespace {

// The plaintext of a book of `count` contacts, as the book writes it.
std::string book_text(std::size_t count) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = 1;
  json["contacts"] = nlohmann::ordered_json::array();
  for (std::size_t n = 0; n < count; ++n) {
    nlohmann::ordered_json contact = nlohmann::ordered_json::object();
    contact["phoneNumber"] = numbered_phone(n);
    contact["displayName"] = "Kontakt " + std::to_string(n);
    contact["updatedAtEpochMs"] = kNow;
    json["contacts"].push_back(std::move(contact));
  }
  return json.dump();
}

// One program over a book of `total` contacts, built once per size.
struct Fixture {
  explicit Fixture(std::size_t total) : total(total) {
    program = std::make_unique<ContactsProgram>(home, keychain);
    (void)program->business_switch().set(true);
    (void)program->upsert(numbered_phone(0), "Kontakt 0");  // makes the key
    key = *stored_book_key(keychain);
    write_book(home, key, total);
    stored_journal = program->journal_record(numbered_phone(total / 2), 1);
    new_journal = program->journal_record("+4989000000", 2);
    plaintext = book_text(total);
  }

  std::size_t total;
  TempHome home;
  platform::InMemoryKeychain keychain;
  std::unique_ptr<ContactsProgram> program;
  platform::SecretBytes key;
  platform::Uuid stored_journal{};
  platform::Uuid new_journal{};
  std::string plaintext;
};

// One size at a time: a temporary home points the process's XDG variables at itself.
Fixture& fixture(std::size_t total) {
  static std::unique_ptr<Fixture> current;
  if (!current || current->total != total) {
    current.reset();
    current = std::make_unique<Fixture>(total);
  }
  return *current;
}

std::size_t size_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void BM_LookupLastContact(benchmark::State& state) {
  Fixture& f = fixture(size_of(state));
  const std::string last = numbered_phone(f.total - 1);
  Latencies lat;
  for (auto _ : state) {
    auto found = lat.measure([&] { return f.program->lookup(last); });
    if (!found || !*found) state.SkipWithError("lookup");
    benchmark::DoNotOptimize(found);
  }
  lat.report(state);
}

void BM_SearchByName(benchmark::State& state) {
  Fixture& f = fixture(size_of(state));
  Latencies lat;
  for (auto _ : state) {
    auto hits = lat.measure([&] { return f.program->search("kontakt 999"); });
    if (!hits || hits->results.empty()) state.SkipWithError("search");
    benchmark::DoNotOptimize(hits);
  }
  lat.report(state);
}

void BM_SearchByDigits(benchmark::State& state) {
  Fixture& f = fixture(size_of(state));
  Latencies lat;
  for (auto _ : state) {
    auto hits = lat.measure([&] { return f.program->search("(030) 0000-999"); });
    if (!hits || hits->results.empty()) state.SkipWithError("search");
    benchmark::DoNotOptimize(hits);
  }
  lat.report(state);
}

// A rename of a stored contact: the book keeps its size.
void BM_UpsertStoredNumber(benchmark::State& state) {
  Fixture& f = fixture(size_of(state));
  const std::string middle = numbered_phone(f.total / 2);
  int n = 0;
  Latencies lat;
  for (auto _ : state) {
    const char* name = ++n % 2 == 0 ? "Kontakt A" : "Kontakt B";
    auto saved = lat.measure([&] { return f.program->upsert(middle, name); });
    if (!saved) state.SkipWithError(std::string(saved.error().text).c_str());
  }
  lat.report(state);
}

// A number already in the book: the journal read and the book read, no write.
void BM_HistorySaveExisting(benchmark::State& state) {
  Fixture& f = fixture(size_of(state));
  Latencies lat;
  for (auto _ : state) {
    auto saved = lat.measure([&] { return f.program->save_history(f.stored_journal, "Anderer Name"); });
    if (!saved || saved->outcome != HistoryContactSaveProjection::Outcome::Existing)
      state.SkipWithError("existing");
  }
  lat.report(state);
}

// A new number appended to a book one short of the size; the book is put back untimed.
void BM_HistorySaveCreated(benchmark::State& state) {
  Fixture& f = fixture(size_of(state));
  Latencies lat;
  for (auto _ : state) {
    state.PauseTiming();
    write_book(f.home, f.key, f.total - 1);
    state.ResumeTiming();
    auto saved = lat.measure([&] { return f.program->save_history(f.new_journal, "Neu"); });
    if (!saved || saved->outcome != HistoryContactSaveProjection::Outcome::Created)
      state.SkipWithError("created");
  }
  lat.report(state);
  write_book(f.home, f.key, f.total);
}

// The same book text parsed as plain JSON, without decryption, strict reading or checks.
void BM_PlainJsonParse(benchmark::State& state) {
  Fixture& f = fixture(size_of(state));
  Latencies lat;
  for (auto _ : state) {
    auto parsed = lat.measure([&] { return nlohmann::json::parse(f.plaintext); });
    benchmark::DoNotOptimize(parsed);
  }
  lat.report(state);
}

// The memory an upsert into the full book takes: the book read, decrypted, parsed, changed, written
// and sealed again at once. The peak is reset just before the command.
void BM_UpsertPeakResident(benchmark::State& state) {
  Fixture& f = fixture(size_of(state));
  const std::string last = numbered_phone(f.total - 1);
  std::size_t peak = 0;
  std::size_t before = 0;
  int n = 0;
  for (auto _ : state) {
    // The first upsert's start: later ones begin with the heap the first one left.
    if (before == 0) before = resident_bytes();
    reset_peak_resident();
    auto saved = f.program->upsert(last, ++n % 2 == 0 ? "Kontakt A" : "Kontakt B");
    peak = std::max(peak, peak_resident_bytes());
    if (!saved) state.SkipWithError(std::string(saved.error().text).c_str());
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["peak_over_start_MiB"] = static_cast<double>(peak - std::min(peak, before)) / kMiB;
}

// ---------------------------------------------------------------------------------------------------
// The layout store.

// A layout of 200 widgets, saved once in the program of the 1,000-contact book (one temporary home
// at a time).
struct LayoutFixture {
  LayoutFixture() : program(fixture(1'000).program.get()) {
    nlohmann::json widgets = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) {
      nlohmann::json source = i % 2 == 0 ? nlohmann::json{{"kind", "general"}}
                                         : nlohmann::json{{"kind", "integration"},
                                                          {"integrationId", "hubspot"},
                                                          {"integrationName", "HubSpot"},
                                                          {"brandColor", "#ff7a59"}};
      widgets.push_back({{"id", "hubspot.field-" + std::to_string(i)},
                         {"label", "Feld " + std::to_string(i)},
                         {"description", "Ein Feld aus HubSpot"},
                         {"presentation", "text"},
                         {"source", source},
                         {"area", i < 10 ? "compact" : "normal"},
                         {"enabled", i % 3 != 0},
                         {"order", i}});
    }
    const nlohmann::json value = {
        {"templateId", "standard"},   {"widthPx", 420},    {"heightPx", 640}, {"density", "comfortable"},
        {"compactAreaEnabled", true}, {"widgets", widgets}};
    layout = *read_ipc_argument(nlohmann::json::parse(value.dump()), std::type_identity<PopupLayout>{});
    (void)popup_layout_store::save_popup_layout(program->app(), layout);
  }

  ContactsProgram* program;
  PopupLayout layout;
};

LayoutFixture& layout_fixture() {
  static LayoutFixture f;
  return f;
}

void BM_LayoutLoad200Widgets(benchmark::State& state) {
  LayoutFixture& f = layout_fixture();
  Latencies lat;
  for (auto _ : state) {
    auto answer = lat.measure([&] {
      auto loaded = popup_layout_store::load_popup_layout(f.program->app());
      if (!loaded || !*loaded || (*loaded)->widgets.size() != 200) state.SkipWithError("load");
      return loaded ? write_ipc_answer(*loaded).dump() : std::string();  // as the page receives it
    });
    benchmark::DoNotOptimize(answer);
  }
  lat.report(state);
}

void BM_LayoutSave200Widgets(benchmark::State& state) {
  LayoutFixture& f = layout_fixture();
  Latencies lat;
  for (auto _ : state) {
    auto saved =
        lat.measure([&] { return popup_layout_store::save_popup_layout(f.program->app(), f.layout); });
    if (!saved) state.SkipWithError("save");
  }
  lat.report(state);
}

const bool registered = [] {
  using Fn = void (*)(benchmark::State&);
  const std::vector<std::pair<const char*, Fn>> by_size = {
      {"BM_LookupLastContact", BM_LookupLastContact},     {"BM_SearchByName", BM_SearchByName},
      {"BM_SearchByDigits", BM_SearchByDigits},           {"BM_UpsertStoredNumber", BM_UpsertStoredNumber},
      {"BM_HistorySaveExisting", BM_HistorySaveExisting}, {"BM_HistorySaveCreated", BM_HistorySaveCreated},
      {"BM_PlainJsonParse", BM_PlainJsonParse},
  };
  // The layout first: it shares the program of the smaller book, which is built once for both.
  benchmark::RegisterBenchmark("BM_LayoutLoad200Widgets", BM_LayoutLoad200Widgets)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_LayoutSave200Widgets", BM_LayoutSave200Widgets)
      ->Unit(benchmark::kMicrosecond);
  // Enough single operations for a p99 that is not just the slowest one.
  for (int size : {1'000, 10'000})
    for (const auto& [name, fn] : by_size)
      benchmark::RegisterBenchmark(name, fn)
          ->Arg(size)
          ->Iterations(size == 1'000 ? 400 : 200)
          ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_UpsertPeakResident", BM_UpsertPeakResident)
      ->Arg(10'000)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace vir::test
