// The local tabular connector at the csv entry's caps (50,000 rows, a text just under 5 MiB):
// - inspect and import as the page calls them, each in a fresh process (time and peak RSS; the import
//   holds the main thread, so together they should stay under 250 ms);
// - lookup (hit, miss, ambiguous) and search (digits, names), median and p99, beside the floor of the
//   same run: reading, opening and parsing the dataset without the lookup (goal: p99 <= 1.3 x floor);
// - the dataset file's size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/json.h"
#include "support/tabular_harness.h"
#include "tabular/dataset_lookup.h"
#include "tabular/dataset_store.h"

namespace vir::test {
namespace {

using namespace local_tabular_connector;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRows = 50'000;
constexpr int kSamples = 60;

// Six columns, about 99 bytes a row (4.95 MB in all); row 777's number appears twice, for the ambiguous
// lookup.
std::string caps_list() {
  std::string text = "Firma;Name;Telefon;Mobil;E-Mail;Notiz\r\n";
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(100000 + i);
    const std::string phone = i == 778 ? "030 5100777" : "030 51" + n.substr(1);
    text += "Firma " + n + " GmbH;Name " + n + ";" + phone + ";0171 90" + n + ";kontakt" + n +
            "@example.org;Notiz zu " + n + "\r\n";
  }
  return text;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Not wall time: on a busy machine the command's own cost still shows.
double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

rusage usage_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

double ms_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// The child's side of the fresh-process figures: reads the list, runs one command (or none), and
// writes "<ms> <peak RSS KiB> <CPU ms> <of it in the kernel> <pages first touched>" to the file the
// parent named. On this machine most kernel time is first touches of fresh memory.
[[noreturn]] void run_child(const char* mode, const char* list_path, const char* out_path) {
  std::ifstream in(list_path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string list = buffer.str();
  double elapsed = 0;
  double cpu = 0;
  double kernel = 0;
  long faults = 0;
  {
    TabularHarness harness;
    const nlohmann::json inspect_args = {
        {"providerKey", "csv"}, {"fileName", "liste.csv"}, {"contents", list}};
    const nlohmann::json import_args = {{"input",
                                         {{"providerKey", "csv"},
                                          {"fileName", "liste.csv"},
                                          {"contents", list},
                                          {"phoneColumnIndexes", {2, 3}},
                                          {"defaultCountryCode", "+49"}}}};
    // The bodies as the page sends them, made before the clock starts.
    std::string inspect_body = inspect_args.dump();
    std::string import_body = import_args.dump();
    // With the spare capacity the web view's request body is read with.
    inspect_body.reserve(inspect_body.size() + platform::kJsonReadPadding);
    import_body.reserve(import_body.size() + platform::kJsonReadPadding);
    const std::string which(mode);
    const double cpu_start = process_cpu_ms();
    const rusage before = usage_now();
    const auto start = Clock::now();
    if (which == "inspect" || which == "both") {
      if (harness.call_text("main", "inspect_business_connector_file", std::move(inspect_body)).status != 200)
        std::_Exit(2);
    }
    if (which == "import" || which == "both") {
      if (harness.call_text("main", "import_business_connector_file", std::move(import_body)).status != 200)
        std::_Exit(3);
    }
    elapsed = ms(Clock::now() - start);
    cpu = process_cpu_ms() - cpu_start;
    const rusage after = usage_now();
    kernel = ms_of(after.ru_stime) - ms_of(before.ru_stime);
    faults = after.ru_minflt - before.ru_minflt;
  }
  std::ofstream(out_path) << elapsed << " " << usage_now().ru_maxrss << " " << cpu << " " << kernel << " "
                          << faults << "\n";
  std::_Exit(0);
}

[[maybe_unused]] const bool child_started = [] {
  if (const char* mode = std::getenv("VIR_TABULAR_BENCH_CHILD"))
    run_child(mode, std::getenv("VIR_TABULAR_BENCH_LIST"), std::getenv("VIR_TABULAR_BENCH_OUT"));
  return false;
}();

struct Fixture {
  Fixture() {
    list = caps_list();
    list_path = harness.home.root() / "liste.csv";
    std::ofstream(list_path, std::ios::binary) << list;
    auto imported = harness.import(import_input(list, {2, 3}));
    if (!imported) throw std::runtime_error(std::string(imported.error().text));
  }
  TabularHarness harness;
  std::string list;
  fs::path list_path;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

template <typename Run>
void sampled(benchmark::State& state, Run&& run) {
  Fixture& f = fixture();
  (void)f;
  for (auto _ : state) {
    std::vector<double> samples;
    for (int i = 0; i < kSamples; ++i) {
      const auto start = Clock::now();
      if (!run()) {
        state.SkipWithError("the call failed");
        return;
      }
      samples.push_back(ms(Clock::now() - start));
    }
    report(state, std::move(samples));
  }
}

void BM_FreshProcess(benchmark::State& state, const char* mode) {
  Fixture& f = fixture();
  const fs::path out = f.harness.home.root() / "child.txt";
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("VIR_TABULAR_BENCH_CHILD", mode, 1);
      ::setenv("VIR_TABULAR_BENCH_LIST", f.list_path.c_str(), 1);
      ::setenv("VIR_TABULAR_BENCH_OUT", out.c_str(), 1);
      ::execl("/proc/self/exe", "local_tabular_bench", static_cast<char*>(nullptr));
      std::_Exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    double elapsed = 0;
    long rss = 0;
    double cpu = 0;
    double kernel = 0;
    double faults = 0;
    std::ifstream(out) >> elapsed >> rss >> cpu >> kernel >> faults;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the child failed");
    state.counters["command_ms"] = elapsed;
    state.counters["command_cpu_ms"] = cpu;
    state.counters["kernel_ms"] = kernel;
    state.counters["pages_touched"] = faults;
    state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  }
  state.counters["list_bytes"] = static_cast<double>(f.list.size());
}

void BM_Floor_ReadOpenParse(benchmark::State& state) {
  Fixture& f = fixture();
  sampled(state, [&] { return load_dataset(f.harness.app(), f.harness.vault(), "csv").has_value(); });
  state.counters["file_MiB"] =
      static_cast<double>(fs::file_size(f.harness.dataset_file())) / (1024.0 * 1024.0);
}

void lookup_case(benchmark::State& state, const char* number, const char* status) {
  Fixture& f = fixture();
  const std::optional<nlohmann::json> body = nlohmann::json{{"phoneNumber", number}};
  sampled(state, [&] {
    auto answer = lookup(f.harness.app(), f.harness.vault(), "csv", body);
    return answer && (*answer)["status"] == status;
  });
}

void search_case(benchmark::State& state, const char* query, bool truncated) {
  Fixture& f = fixture();
  const std::optional<nlohmann::json> body = nlohmann::json{{"query", query}};
  sampled(state, [&] {
    auto answer = search(f.harness.app(), f.harness.vault(), "csv", body);
    return answer && (*answer)["truncated"] == truncated;
  });
}

BENCHMARK_CAPTURE(BM_FreshProcess, baseline, "none")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FreshProcess, inspect, "inspect")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FreshProcess, import, "import")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FreshProcess, inspect_and_import, "both")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_ReadOpenParse)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lookup_case, hit, "030 5149999", "resolved")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lookup_case, miss, "030 9999999", "not-found")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lookup_case, ambiguous, "030 5100777", "ambiguous")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_case, digits_few, "5149999", false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_case, digits_many, "0171 90", true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_case, name_none, "Niemand", false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_case, name_many, "name 1", true)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vir::test
