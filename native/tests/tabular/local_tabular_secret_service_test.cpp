// The first import of a list under a real gnome-keyring, killed at random moments: what is left is
// nothing, the key alone, or the key with its dataset, never a dataset without its key. Start it
// through native/tests/run-secret-service-tests; it refuses any keyring but that throw-away one.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "connectors/business_credential_vault.h"
#include "platform/keychain.h"
#include "support/scratch_keyring.h"
#include "support/tabular_harness.h"
#include "tabular/dataset_store.h"

namespace vir::test {
namespace {

using namespace local_tabular_connector;
namespace fs = std::filesystem;

constexpr const char* kChildConfig = "VIR_TABULAR_IMPORT_CHILD_CONFIG";
constexpr const char* kChildReady = "VIR_TABULAR_IMPORT_CHILD_READY_FD";

std::string list(int rows) {
  std::string text = "Name;Telefon\n";
  for (int i = 0; i < rows; ++i)
    text += "Kontakt " + std::to_string(i) + ";030 " + std::to_string(1000000 + i) + "\n";
  return text;
}

// The child's side: one first import into the parent's configuration directory, with a keychain
// connection of its own. Runs only when the parent starts this binary for it.
TEST(TabularImportChild, ImportsOnce) {
  const char* config = std::getenv(kChildConfig);
  if (!config) GTEST_SKIP() << "runs only as the child of the kill test";
  auto keychain = platform::make_secret_service_keychain();
  TabularHarness harness(keychain.get());
  ::setenv("XDG_CONFIG_HOME", config, 1);
  // The parent's clock starts when the import does, not while this process comes up.
  if (const char* ready = std::getenv(kChildReady)) {
    if (::write(std::atoi(ready), "x", 1) != 1) std::_Exit(5);
  }
  auto imported = harness.import(import_input(list(20000), {1}));
  std::_Exit(imported ? 0 : 2);
}

class TabularSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kChildConfig)) GTEST_SKIP();
    if (const char* skip = std::getenv("VIR_SKIP_SECRET_SERVICE"); skip && std::string_view(skip) == "1")
      GTEST_SKIP() << "VIR_SKIP_SECRET_SERVICE=1";
    const char* scratch = std::getenv("VIR_SECRET_SERVICE_SCRATCH");
    ASSERT_TRUE(scratch && std::string_view(scratch) == "1")
        << "This test needs a throw-away gnome-keyring: run it through native/tests/run-secret-service-tests "
           "(or set VIR_SKIP_SECRET_SERVICE=1 to skip it).";
    ASSERT_TRUE(keyring_.ready()) << "no Secret Service with a default collection on the session bus";
    keychain_ = platform::make_secret_service_keychain();
    keychain_->remove(kTabularVaultService, "csv");
  }
  void TearDown() override {
    if (keychain_) keychain_->remove(kTabularVaultService, "csv");
  }

  ScratchKeyring keyring_;
  std::unique_ptr<platform::Keychain> keychain_;
};

TEST_F(TabularSecretService, AKilledFirstImportNeverLeavesADatasetWithoutItsKey) {
  TabularHarness harness(keychain_.get());
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 700000);
  int empty = 0, key_only = 0, stored = 0;
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::setenv(kChildConfig, harness.home.config_home().c_str(), 1);
      ::setenv(kChildReady, std::to_string(ready[1]).c_str(), 1);
      ::execl("/proc/self/exe", "local_tabular_secret_service_test",
              "--gtest_filter=TabularImportChild.ImportsOnce", static_cast<char*>(nullptr));
      std::_Exit(4);
    }
    ::close(ready[1]);
    char byte = 0;
    pollfd wait{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 60000), 1) << "the importer does not start";
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

    const bool file = fs::exists(harness.dataset_file());
    auto item = keychain_->read(kTabularVaultService, "csv");
    const bool key = item.has_value();
    ASSERT_TRUE(key || file == false) << "round " << round << ": a dataset without its key";
    if (file) {
      // A fresh vault, so the key comes from the keyring and not from a cache.
      BusinessCredentialVault vault(kTabularVaultService, *keychain_);
      auto loaded = load_dataset(harness.app(), vault, "csv");
      ASSERT_TRUE(loaded) << loaded.error().text;
      EXPECT_EQ(loaded->rows.size(), 20000u);
      ++stored;
    } else if (key) {
      ++key_only;
    } else {
      ++empty;
    }
    fs::remove(harness.dataset_file());
    fs::remove(harness.sibling_file());
    keychain_->remove(kTabularVaultService, "csv");
  }
  std::cout << "empty " << empty << ", key only " << key_only << ", stored " << stored << "\n";
}

}  // namespace
}  // namespace vir::test
