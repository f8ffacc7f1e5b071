// Runs against a real gnome-keyring in a throw-away D-Bus session; start it through
// native/tests/run-secret-service-tests. It locks the default collection, so it refuses to run against
// anything but that scratch keyring.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "identity/credential_vault_access.h"
#include "identity/identity_session.h"
#include "platform/keychain.h"
#include "support/printers.h"
#include "support/scratch_keyring.h"

namespace vir::test {
namespace {

constexpr std::string_view kService = "de.zez-ov.cti.test.identity-session";

class IdentitySessionSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* skip = std::getenv("VIR_SKIP_SECRET_SERVICE"); skip && std::string_view(skip) == "1")
      GTEST_SKIP() << "VIR_SKIP_SECRET_SERVICE=1";
    const char* scratch = std::getenv("VIR_SECRET_SERVICE_SCRATCH");
    ASSERT_TRUE(scratch && std::string_view(scratch) == "1")
        << "This test needs a throw-away gnome-keyring: run it through native/tests/run-secret-service-tests "
           "(or set VIR_SKIP_SECRET_SERVICE=1 to skip it).";
    ASSERT_TRUE(keyring_.ready()) << "no Secret Service with a default collection on the session bus";
    keychain_ = platform::make_secret_service_keychain();
  }
  void TearDown() override {
    if (keychain_) {
      keyring_.unlock();
      keychain_->remove(kService, kRefreshTokenAccount);
      keychain_->remove(kService, kLegacyRefreshTokenAccount);
    }
  }

  // What a fresh process would see: a vault with an empty cache.
  using Read = std::expected<std::optional<std::string>, Code>;
  Read read_in_new_run() {
    IdentitySessionVault vault(kService, *keychain_);
    auto read = vault.read();
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<std::string>();
    return std::optional<std::string>((*read)->value());
  }

  ScratchKeyring keyring_;
  std::unique_ptr<platform::Keychain> keychain_;
};

TEST_F(IdentitySessionSecretServiceTest, TheTokenOutlivesTheRunUntilSignOut) {
  const std::string token = "real-keychain-token-" + std::string(40, 'k');
  IdentitySessionVault vault(kService, *keychain_);
  ASSERT_TRUE(vault.install(platform::SecretString(token)).has_value());
  EXPECT_EQ(read_in_new_run(), Read(token));

  const std::string rotated = "real-keychain-rotated-" + std::string(40, 'q');
  ASSERT_TRUE(vault.install(platform::SecretString(rotated)).has_value());  // replaces the item
  EXPECT_EQ(read_in_new_run(), Read(rotated));

  ASSERT_TRUE(vault.clear().has_value());
  EXPECT_EQ(read_in_new_run(), Read(std::nullopt));
}

TEST_F(IdentitySessionSecretServiceTest, ALockedKeychainIsTemporarilyUnavailableNotNoSession) {
  const std::string token = "real-keychain-token-" + std::string(40, 'k');
  const Read unavailable = std::unexpected(kIdentitySessionVaultReadFailed);
  for (std::string_view account : {kRefreshTokenAccount, kLegacyRefreshTokenAccount}) {
    SCOPED_TRACE(account);
    ASSERT_TRUE(keychain_->add(kService, account, platform::secret_bytes_from(platform::byte_span(token))));
    ASSERT_TRUE(keyring_.lock());
    EXPECT_FALSE(credential_vault_access::persistent_storage_is_available(*keychain_, kService));
    EXPECT_EQ(read_in_new_run(), unavailable);

    ASSERT_TRUE(keyring_.unlock());
    EXPECT_TRUE(credential_vault_access::persistent_storage_is_available(*keychain_, kService));
    EXPECT_EQ(read_in_new_run(), Read(token));
    ASSERT_TRUE(keychain_->remove(kService, account));
  }
}

}  // namespace
}  // namespace vir::test
