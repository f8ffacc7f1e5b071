// An import killed with SIGKILL at any moment leaves the old dataset or the new one, never a mix.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "support/kill_loop.h"
#include "support/tabular_harness.h"
#include "tabular/dataset_store.h"

namespace vir::test {
namespace {

using namespace local_tabular_connector;
namespace fs = std::filesystem;

// A list of `rows` rows, every name carrying `name`, so a load tells which import it came from.
std::string list_named(const std::string& name, int rows) {
  std::string text = "Name;Telefon;Notiz\n";
  for (int i = 0; i < rows; ++i)
    text += name + ";030 " + std::to_string(1000000 + i) + ";" + std::string(40, 'n') + "\n";
  return text;
}

TEST(LocalTabularKill, AnImportKilledAtAnyMomentLeavesTheOldOrTheNewDataset) {
  TabularHarness harness;
  // The key is made before the first fork, so every child seals under the key the parent holds.
  ASSERT_TRUE(harness.import(import_input(list_named("Alt", 3000), {1})));
  const std::vector<std::string> lists = {list_named("Neu", 3000), list_named("Alt", 3000)};
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(kill_during(
        [&](unsigned long n) { return harness.import(import_input(lists[n % 2], {1})).has_value(); }, 2,
        std::chrono::microseconds(delay_us(random))));

    auto loaded = load_dataset(harness.app(), harness.vault(), "csv");
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().text;
    ASSERT_EQ(loaded->rows.size(), 3000u);
    const std::string& name = loaded->rows.front().values.front().second;
    EXPECT_TRUE(name == "Alt" || name == "Neu") << name;
    EXPECT_EQ(loaded->rows.back().values.front().second, name);
    struct stat file{};
    ASSERT_EQ(::stat(harness.dataset_file().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
  }
  for (const auto& entry : fs::directory_iterator(harness.dataset_file().parent_path())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "business-local-dataset-csv-v1.enc" ||
                name == "business-local-dataset-csv-v1.enc.next")
        << name;
  }
}

}  // namespace
}  // namespace vir::test
