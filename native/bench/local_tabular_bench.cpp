// The local tabular connector at the csv entry's caps (50,000 rows, a text just under 5 MiB):
// - inspect and import as the page calls them, each in a fresh process (time and peak RSS; the import
//   holds the main thread, so together they should stay under 250 ms);
// - the floor of every load, sampled between the calls below under the same load: reading the file
//   into a kept buffer, decoding its Base64 (the faster of ours and OpenSSL's) and opening the AES-GCM
//   record in place, each stage's median beside it;
// - lookup (hit, miss, ambiguous) and search (digits, names), median and p99 and each as a ratio to
//   the floor's (goals: p99 <= 60 ms and <= 2.5 x floor), and the load without the lookup: the floor
//   plus reading the plaintext's JSON, the split of where a call's time goes;
// - the dataset file's size.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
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

#include "platform/codec.h"
#include "platform/crypto.h"
#include "platform/files.h"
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
constexpr int kSamples = 200;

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

double median_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}
double p99_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// The floor's stages, in milliseconds.
struct FloorSample {
  double read = 0;
  double decode = 0;
  double openssl_decode = 0;
  double open = 0;
  double total() const { return read + std::min(decode, openssl_decode) + open; }
};

// The least any load must do: the file read into a buffer kept from sample to sample, its ciphertext
// decoded (by ours and, for comparison, OpenSSL's decoder) and opened in place.
class Floor {
 public:
  explicit Floor(Fixture& f) : f_(f) {
    auto text = f.harness.vault().read("csv");
    if (!text || !*text) throw std::runtime_error("no key");
    auto key = decode_dataset_key((*text)->value());
    if (!key) throw std::runtime_error("bad key");
    key_ = std::move(*key);
  }

  FloorSample sample() {
    FloorSample out;
    auto start = Clock::now();
    auto size = platform::read_file_into(f_.harness.dataset_file(), std::size_t{1} << 30, file_, 64);
    if (!size) throw std::runtime_error("read failed");
    out.read = ms(Clock::now() - start);
    const std::string_view text(file_.data(), *size);
    const std::string_view nonce = between(text, R"("nonce":")");
    const std::string_view ciphertext = between(text, R"("ciphertext":")");
    auto nonce_bytes = platform::base64_decode(nonce, platform::Base64Variant::StandardUnpadded);

    // OpenSSL's decoder wants whole groups of four; the last two or three characters are left out.
    openssl_out_.resize(ciphertext.size() / 4 * 3);
    start = Clock::now();
    EVP_DecodeBlock(openssl_out_.data(), reinterpret_cast<const unsigned char*>(ciphertext.data()),
                    static_cast<int>(ciphertext.size() / 4 * 4));
    out.openssl_decode = ms(Clock::now() - start);

    auto* bytes = reinterpret_cast<std::uint8_t*>(file_.data());
    start = Clock::now();
    auto sealed = platform::base64_decode_into(ciphertext, platform::Base64Variant::StandardUnpadded, bytes);
    out.decode = ms(Clock::now() - start);
    if (!sealed || !nonce_bytes) throw std::runtime_error("decode failed");

    start = Clock::now();
    auto opening = platform::AesGcmKey::create(key_);
    const std::string aad = std::string(kDatasetLabel) + "csv";
    auto opened = opening->open_in_place(*nonce_bytes, std::span(bytes, *sealed), platform::byte_span(aad));
    out.open = ms(Clock::now() - start);
    if (!opened) throw std::runtime_error("open failed");
    file_.wipe(*opened);
    return out;
  }

 private:
  static std::string_view between(std::string_view text, std::string_view opening) {
    const std::size_t start = text.find(opening) + opening.size();
    return text.substr(start, text.find('"', start) - start);
  }

  Fixture& f_;
  platform::SecretBytes key_;
  platform::ReadBuffer file_;
  std::vector<unsigned char> openssl_out_;
};

Floor& floor_of(Fixture& f) {
  static Floor floor(f);
  return floor;
}

// Each sample of the call beside one of the floor, so both see the same load.
template <typename Run>
void sampled(benchmark::State& state, Run&& run) {
  Fixture& f = fixture();
  Floor& floor = floor_of(f);
  for (auto _ : state) {
    // The first call of a process faults in the buffers that later calls reuse.
    (void)floor.sample();
    const auto first = Clock::now();
    if (!run()) {
      state.SkipWithError("the call failed");
      return;
    }
    state.counters["first_ms"] = ms(Clock::now() - first);
    std::vector<double> samples;
    std::vector<FloorSample> floors;
    for (int i = 0; i < kSamples; ++i) {
      floors.push_back(floor.sample());
      const auto start = Clock::now();
      if (!run()) {
        state.SkipWithError("the call failed");
        return;
      }
      samples.push_back(ms(Clock::now() - start));
    }
    auto stage = [&](double FloorSample::* field) {
      std::vector<double> values;
      for (const FloorSample& sample : floors) values.push_back(sample.*field);
      return median_of(values);
    };
    std::vector<double> totals;
    for (const FloorSample& sample : floors) totals.push_back(sample.total());
    state.counters["median_ms"] = median_of(samples);
    state.counters["p99_ms"] = p99_of(samples);
    state.counters["floor_median_ms"] = median_of(totals);
    state.counters["floor_p99_ms"] = p99_of(totals);
    state.counters["x_floor_median"] = median_of(samples) / median_of(totals);
    state.counters["x_floor_p99"] = p99_of(samples) / p99_of(totals);
    state.counters["read_ms"] = stage(&FloorSample::read);
    state.counters["decode_ms"] = stage(&FloorSample::decode);
    state.counters["openssl_decode_ms"] = stage(&FloorSample::openssl_decode);
    state.counters["open_ms"] = stage(&FloorSample::open);
  }
}

// Rows handed over and dropped: what every lookup and search pays before it looks at a row.
class RowsDropped final : public RowVisitor {
 public:
  void head(const StoredDataset&) override {}
  void row(const RowView&) override {}
};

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

void BM_Load_WithoutRows(benchmark::State& state) {
  Fixture& f = fixture();
  RowsDropped rows;
  sampled(state, [&] {
    auto head = scan_dataset(f.harness.app(), f.harness.vault(), "csv", rows);
    if (head) wipe(*head);
    return head.has_value();
  });
  state.counters["file_MiB"] =
      static_cast<double>(fs::file_size(f.harness.dataset_file())) / (1024.0 * 1024.0);
}

void BM_Load_WholeDataset(benchmark::State& state) {
  Fixture& f = fixture();
  sampled(state, [&] {
    auto dataset = load_dataset(f.harness.app(), f.harness.vault(), "csv");
    if (dataset) wipe(*dataset);
    return dataset.has_value();
  });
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
BENCHMARK(BM_Load_WithoutRows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_WholeDataset)->Iterations(1)->Unit(benchmark::kMillisecond);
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
