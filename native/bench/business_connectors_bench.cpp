// Cost of the business connectors' operation execution against a local HTTPS server on loopback that
// keeps its connections open, as the providers' servers do: one execute, a paged read of 10,000
// contacts with the catalog's page spacing, and the memory a 20 MiB merged answer takes on its way to
// the page.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_measures.h"
#include "connectors/operation_execution.h"
#include "support/connector_harness.h"

namespace vir::test {
namespace {

using business_connectors::ConnectorClock;
using business_connectors::execute_operation;
using business_connectors::find_operation;
using business_connectors::find_provider;
using nlohmann::json;

// Three benchmarks drive catalog operations through `run`, which blocks until one execution has
// ended, so a loop pass covers a whole operation with its paging. Each answer page is built and
// serialised before the loop, and the server handler only picks one by the number `pair_value`
// reads from the request target. The handlers hold `pages` by reference, so the vector is declared
// before the server and outlives it. A failed execution marks the run as skipped and returns
// before counters are set.
const std::string kToken = "bench-token-0123456789abcdef";

// Reads the digits after the first `name=` in the target and stops at the first non-digit:
// "?page=3&size=250" gives 3 for "page". A missing name or value gives 0, which the handlers use
// as the first page, since a first request may carry no `$skip`.
std::uint64_t pair_value(std::string_view target, std::string_view name) {
  const std::string key = std::string(name) + "=";
  const auto at = target.find(key);
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  auto rest = target.substr(at + key.size());
  std::from_chars(rest.data(), rest.data() + rest.size(), value);
  return value;
}

json contact(std::uint64_t n, std::size_t note_bytes = 0) {
  // In these initializer lists a brace of key/value pairs becomes a JSON object, while the single
  // string inside `business` becomes an array of one number.
  json item = {{"id", "c" + std::to_string(n)},
               {"roles", {{"customer", {{"number", 10000 + n}}}}},
               {"person", {{"firstName", "Kontakt"}, {"lastName", std::to_string(n)}}},
               {"phoneNumbers", {{"business", {"+49 30 " + std::to_string(1000000 + n)}}}}};
  if (note_bytes > 0) item["note"] = std::string(note_bytes, 'n');
  return item;
}

// Covers `first` up to but not including `first + count`, so neighbouring pages share no contact:
// 2500 and 2500 give c2500 to c4999.
json contacts(std::uint64_t first, std::uint64_t count, std::size_t note_bytes = 0) {
  json items = json::array();
  for (std::uint64_t i = first; i < first + count; ++i) items.push_back(contact(i, note_bytes));
  return items;
}

std::expected<JsonText, Code> run(platform::Runtime& runtime, std::string_view provider_key,
                                  std::string_view id, const ConnectorClock& clock) {
  // Both lookups are dereferenced unchecked, so the provider key and the operation id must exist
  // in the catalog.
  auto provider = *find_provider(provider_key);
  const auto* operation = *find_operation(provider, id);
  return run_to_end(runtime,
                    execute_operation(provider, *operation, kToken, std::nullopt, std::nullopt, clock));
}

// Four Lexware pages of exactly the per-page limit: 20,971,520 bytes and 10,000 contacts in all.
void BM_MergedAnswerOfTwentyMebibytes(benchmark::State& state) {
  platform::Runtime runtime(2);
  const ConnectorClock clock = ConnectorClock::system();
  const std::size_t page_limit =
      (*find_operation(*find_provider("lexware"), "lookup-contacts"))->maximum_response_bytes;
  std::vector<std::string> pages;
  for (std::uint64_t page = 0; page < 4; ++page) {
    json body = {{"content", contacts(page * 2500, 2500, 1900)}, {"last", page == 3}, {"pad", ""}};
    // The empty `pad` is already in the dump, so its key and quotes are counted, and each added
    // 'p' is one byte: the page comes out at exactly `page_limit`. The contacts must stay below
    // the limit, because the subtraction is unsigned. Here the notes take 2500 × 1900 = 4,750,000
    // of 5,242,880 bytes.
    body["pad"] = std::string(page_limit - body.dump().size(), 'p');
    pages.push_back(body.dump());
  }
  BusinessApiServer server([&](const HttpTestRequest& request) {
    HttpTestResponse response;
    response.body = pages[pair_value(request.target, "page")];
    return response;
  });
  server.keep_connections();
  std::size_t peak = 0;
  std::size_t before = 0;
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    // The level is read before the high-water mark is reset, so the peak taken after the execution
    // belongs to this pass and not to building the pages.
    before = resident_bytes();
    reset_peak_resident();
    auto merged = run(runtime, "lexware", "lookup-contacts", clock);
    if (!merged) {
      state.SkipWithError(std::string(merged.error().text).c_str());
      return;
    }
    // What the command hands the page.
    const std::string& text = merged->text;
    answer_bytes = text.size();
    peak = std::max(peak, peak_resident_bytes());
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_MiB"] = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  // The process also holds the served pages, about 20 MiB, so this counter leaves out what was
  // resident at the start. Taking the minimum keeps the unsigned difference at 0 if the peak lies
  // below `before`.
  state.counters["peak_over_start_MiB"] =
      static_cast<double>(peak - std::min(peak, before)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MergedAnswerOfTwentyMebibytes)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ExecuteOneOperation(benchmark::State& state) {
  platform::Runtime runtime(2);
  const ConnectorClock clock = ConnectorClock::system();
  BusinessApiServer server([](const HttpTestRequest&) {
    return json_answer(200,
                       {{"organizationId", "org-1"}, {"companyName", "Muster GmbH"}, {"taxType", "net"}});
  });
  server.keep_connections();
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = run(runtime, "lexware", "validate-profile", clock);
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!answer) {
      state.SkipWithError(std::string(answer.error().text).c_str());
      return;
    }
  }
  std::ranges::sort(latencies);
  // With 400 sorted samples this is index 200, the upper of the two middle values; the p99 is
  // index 396.
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}
BENCHMARK(BM_ExecuteOneOperation)->Iterations(400)->Unit(benchmark::kMillisecond);

// 40 pages of 250 contacts, the Microsoft way (next links, no spacing) and the Lexware way (page
// numbers, 500 ms between pages as the catalog says).
void BM_PagedReadOfTenThousandContacts(benchmark::State& state) {
  const bool lexware = state.range(0) == 1;
  platform::Runtime runtime(2);
  const ConnectorClock clock = ConnectorClock::system();
  // The next links append `&$skip=`, so the catalog path must already contain a query.
  const std::string graph_url = "https://graph.microsoft.com" +
                                (*find_operation(*find_provider("microsoft-365"), "lookup-contacts"))->path;
  std::vector<std::string> pages;
  for (std::uint64_t page = 0; page < 40; ++page) {
    json body;
    if (lexware) {
      body = {{"content", contacts(page * 250, 250)}, {"last", page == 39}, {"totalPages", 40}};
    } else {
      body = {{"value", contacts(page * 250, 250)}};
      // Page 0 links to `$skip=250`, which the handler divides by 250 to get page 1. Page 39 has
      // no link, and that ends the read.
      if (page < 39) body["@odata.nextLink"] = graph_url + "&$skip=" + std::to_string((page + 1) * 250);
    }
    pages.push_back(body.dump());
  }
  BusinessApiServer server([&](const HttpTestRequest& request) {
    const auto page =
        lexware ? pair_value(request.target, "page") : pair_value(request.target, "$skip") / 250;
    HttpTestResponse response;
    response.body = pages[page];
    return response;
  });
  server.keep_connections();
  std::string answer;
  for (auto _ : state) {
    auto merged = lexware ? run(runtime, "lexware", "lookup-contacts", clock)
                          : run(runtime, "microsoft-365", "lookup-contacts", clock);
    if (!merged) {
      state.SkipWithError(std::string(merged.error().text).c_str());
      return;
    }
    answer = std::move(merged->text);
  }
  // Parsing happens after the loop and stays out of the timing. A complete merge counts 40 × 250 =
  // 10,000 items.
  state.counters["items"] = static_cast<double>(json::parse(answer)[lexware ? "content" : "value"].size());
  state.SetLabel(lexware ? "lexware, 500 ms between pages" : "microsoft-365, no spacing");
}
BENCHMARK(BM_PagedReadOfTenThousandContacts)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);
// One pass has 39 gaps of 500 ms, about 19.5 s of waiting, so a single iteration is enough.
BENCHMARK(BM_PagedReadOfTenThousandContacts)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vir::test
