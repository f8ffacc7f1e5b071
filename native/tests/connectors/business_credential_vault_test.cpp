/*
 * Exercises the credential vault against an in-memory keychain whose calls are counted and can be
 * made to fail. Tests put items straight into the inner keychain, act through the vault, then
 * compare returned codes, the stored item and the number of reads, which tells a cache hit from a
 * keychain access. The last tests cover account changes, where an item that cannot be deleted is
 * marked as hidden on disk. Marks and items outlive a vault object, so a second vault on the same
 * service and keychain stands for a restarted program.
 */
#include "connectors/business_credential_vault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/keychain.h"
#include "support/identity_harness.h"
#include "support/printers.h"
#include "support/temp_home.h"

namespace vir::test {
namespace {

using platform::KeychainError;
using platform::KeychainOperation;
using platform::SecretString;

// Shared by the vault under test and by the direct access in `item` and `put`, so both address the
// same items. It also names the entry under the data home where the vault keeps its marks.
constexpr std::string_view kService = "de.zez-ov.cti.test.business-connectors";

// The in-memory keychain, counting what reaches it.
class CountingKeychain : public platform::Keychain {
 public:
  // Counted before forwarding, so a read that the inner keychain refuses still counts.
  std::expected<platform::SecretBytes, KeychainError> read(std::string_view service,
                                                           std::string_view account) override {
    ++reads;
    return inner.read(service, account);
  }
  std::expected<void, KeychainError> add(std::string_view service, std::string_view account,
                                         const platform::SecretBytes& secret) override {
    ++writes;
    return inner.add(service, account, secret);
  }
  std::expected<void, KeychainError> replace(std::string_view service, std::string_view account,
                                             const platform::SecretBytes& secret) override {
    ++writes;
    return inner.replace(service, account, secret);
  }
  std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override {
    ++removes;
    return inner.remove(service, account);
  }

  // Goes to `inner` directly, so a look at the stored item leaves the read count alone.
  std::optional<std::string> item(std::string_view account) const {
    auto stored = inner.stored(kService, account);
    if (!stored) return std::nullopt;
    return text_of(*stored);
  }
  void put(std::string_view account, std::string_view value) {
    inner.put(kService, account, bytes_of(value));
  }

  platform::InMemoryKeychain inner;
  std::atomic<int> reads{0}, writes{0}, removes{0};
};

SecretString secret(std::string_view text) { return SecretString(std::string(text)); }

// Flattens the two layers of a vault read. A failed read is reported as a test failure here, so a
// nullopt that passes quietly means that the vault answered without a secret.
std::optional<std::string> read_text(BusinessCredentialVault& vault, std::string_view provider) {
  auto read = vault.read(provider);
  EXPECT_TRUE(read.has_value());
  if (!read || !*read) return std::nullopt;
  return (*read)->value();
}

class BusinessCredentialVaultTest : public ::testing::Test {
 protected:
  // Members are built in this order: the temporary home exists before the vault does and is
  // destroyed after it.
  TempHome home;
  CountingKeychain keychain;
  BusinessCredentialVault vault{kService, keychain};
};

TEST_F(BusinessCredentialVaultTest, ASecretReadOnceIsServedFromTheCache) {
  keychain.put("lexware", "token-from-keychain");
  EXPECT_EQ(read_text(vault, "lexware"), "token-from-keychain");
  EXPECT_EQ(read_text(vault, "lexware"), "token-from-keychain");
  EXPECT_EQ(keychain.reads, 1);

  // A change made outside the program is not seen; the keychain is not asked again.
  keychain.put("lexware", "changed-outside");
  // From here a read that reaches the keychain would fail, so a correct answer can only come from
  // the cache.
  keychain.inner.fail_always(KeychainOperation::Read, KeychainError::Locked);
  EXPECT_EQ(read_text(vault, "lexware"), "token-from-keychain");
  EXPECT_EQ(keychain.reads, 1);
}

TEST_F(BusinessCredentialVaultTest, AnEmptyOrMissingItemIsNoSecretAndNotCached) {
  keychain.put("lexware", "");
  EXPECT_EQ(read_text(vault, "lexware"), std::nullopt);
  EXPECT_EQ(read_text(vault, "lexware"), std::nullopt);
  EXPECT_EQ(read_text(vault, "superchat"), std::nullopt);
  // Two reads for the empty item and one for the missing one: none was answered from the cache.
  EXPECT_EQ(keychain.reads, 3);
}

TEST_F(BusinessCredentialVaultTest, KeychainFailuresAreTheVaultsCodes) {
  keychain.put("lexware", "token");
  keychain.inner.fail_next(KeychainOperation::Read, KeychainError::Locked);
  EXPECT_EQ(vault.read("lexware").error(), kBusinessConnectorVaultReadFailed);
  // The item is found, but the bytes 0xFF and 0xFE cannot occur in UTF-8, so the read fails with
  // the same code as a locked keychain.
  keychain.put("hubspot", "\xff\xfe not text");
  EXPECT_EQ(vault.read("hubspot").error(), kBusinessConnectorVaultReadFailed);

  // A refused store leaves the cache as it was.
  ASSERT_TRUE(vault.write("lexware", secret("first")).has_value());
  // An item already exists, so refusing only Replace is enough to make the next write fail.
  keychain.inner.fail_always(KeychainOperation::Replace, KeychainError::Denied);
  EXPECT_EQ(vault.write("lexware", secret("second")).error(), kBusinessConnectorVaultWriteFailed);
  EXPECT_EQ(read_text(vault, "lexware"), "first");
  keychain.inner.clear_failures();

  keychain.inner.fail_next(KeychainOperation::Remove, KeychainError::Locked);
  // A plain remove that fails keeps serving the cached secret, unlike `delete_for_account_change`,
  // which hides it.
  EXPECT_EQ(vault.remove("lexware").error(), kBusinessConnectorVaultDeleteFailed);
  EXPECT_EQ(read_text(vault, "lexware"), "first");
}

TEST_F(BusinessCredentialVaultTest, WriteCreatesOrReplacesAndRemoveEmptiesTheCache) {
  ASSERT_TRUE(vault.write("lexware", secret("first")).has_value());
  ASSERT_TRUE(vault.write("lexware", secret("second")).has_value());
  EXPECT_EQ(keychain.item("lexware"), "second");
  EXPECT_EQ(read_text(vault, "lexware"), "second");
  // Both writes filled the cache themselves, so reading back needed no keychain access.
  EXPECT_EQ(keychain.reads, 0);

  ASSERT_TRUE(vault.remove("lexware").has_value());
  EXPECT_EQ(keychain.item("lexware"), std::nullopt);
  EXPECT_EQ(read_text(vault, "lexware"), std::nullopt);
  // Removing what is not there succeeds.
  EXPECT_TRUE(vault.remove("superchat").has_value());
}

TEST_F(BusinessCredentialVaultTest, ASessionCacheIsPersistedOnlyWhenPresent) {
  EXPECT_EQ(vault.persist_cached("hubspot").error(), kBusinessConnectorNotConnected);
  ASSERT_TRUE(vault.cache_for_session("hubspot", secret("memory-only")).has_value());
  EXPECT_EQ(keychain.item("hubspot"), std::nullopt);
  ASSERT_TRUE(vault.cache_for_session("hubspot", secret("replaced")).has_value());
  EXPECT_EQ(read_text(vault, "hubspot"), "replaced");
  ASSERT_TRUE(vault.persist_cached("hubspot").has_value());
  EXPECT_EQ(keychain.item("hubspot"), "replaced");

  // A secret cached from the keychain is stored again as it is.
  keychain.put("lexware", "from-keychain");
  EXPECT_EQ(read_text(vault, "lexware"), "from-keychain");
  EXPECT_TRUE(vault.persist_cached("lexware").has_value());
  EXPECT_EQ(keychain.item("lexware"), "from-keychain");
}

TEST_F(BusinessCredentialVaultTest, AnAccountChangeDeletesOrHidesEveryItem) {
  keychain.put("lexware", "old-account");
  keychain.put("superchat", "old-account");
  EXPECT_EQ(read_text(vault, "lexware"), "old-account");

  ASSERT_TRUE(vault.delete_for_account_change("lexware").has_value());
  EXPECT_FALSE(vault.is_hidden("lexware"));
  EXPECT_EQ(keychain.item("lexware"), std::nullopt);

  // A keychain that refuses the deletion: the item stays, but reads as nothing without asking it.
  keychain.inner.fail_next(KeychainOperation::Remove, KeychainError::Denied);
  ASSERT_TRUE(vault.delete_for_account_change("superchat").has_value());
  EXPECT_EQ(keychain.item("superchat"), "old-account");
  EXPECT_TRUE(vault.is_hidden("superchat"));
  // Copies the count, since the comparison below needs the value from before the read.
  const int reads = keychain.reads;
  EXPECT_EQ(read_text(vault, "superchat"), std::nullopt);
  EXPECT_EQ(keychain.reads, reads);

  // A cached session secret shadows the mark; a write ends it.
  ASSERT_TRUE(vault.cache_for_session("superchat", secret("session")).has_value());
  EXPECT_EQ(read_text(vault, "superchat"), "session");
  ASSERT_TRUE(vault.write("superchat", secret("new-account")).has_value());
  EXPECT_FALSE(vault.is_hidden("superchat"));
}

TEST_F(BusinessCredentialVaultTest, AHiddenItemStaysHiddenAfterARestart) {
  keychain.put("hubspot", "old-account");
  keychain.inner.fail_next(KeychainOperation::Remove, KeychainError::Locked);
  ASSERT_TRUE(vault.delete_for_account_change("hubspot").has_value());

  {
    // A new vault starts with no cache and shares only the keychain and the disk with the first
    // one, so the hidden state must come from a stored mark.
    BusinessCredentialVault restarted(kService, keychain);
    const int reads = keychain.reads;
    EXPECT_TRUE(restarted.is_hidden("hubspot"));
    EXPECT_EQ(read_text(restarted, "hubspot"), std::nullopt);
    EXPECT_EQ(keychain.reads, reads);
    EXPECT_FALSE(restarted.is_hidden("lexware"));
  }

  // A later purge that can delete it ends the hiding for good.
  ASSERT_TRUE(vault.delete_for_account_change("hubspot").has_value());
  // The injected failure was used up by the first purge, so the deletion above went through and
  // the mark went with it.
  BusinessCredentialVault restarted(kService, keychain);
  EXPECT_FALSE(restarted.is_hidden("hubspot"));
  ASSERT_TRUE(restarted.write("hubspot", secret("new-account")).has_value());
  // Another fresh vault, so the secret has to come from the keychain and not from the cache that
  // the write filled.
  BusinessCredentialVault again(kService, keychain);
  EXPECT_EQ(read_text(again, "hubspot"), "new-account");
}

TEST_F(BusinessCredentialVaultTest, AnItemThatCanNeitherBeDeletedNorMarkedFailsThePurgeStep) {
  keychain.put("hubspot", "old-account");
  // Where the marks would go is taken by a file.
  auto data = home.data_home() / std::string(kService);
  // The parent must exist because opening an output file does not create directories. The regular
  // file then occupies the path of the marks directory.
  std::filesystem::create_directories(data.parent_path());
  std::ofstream(data) << "not a directory";
  keychain.inner.fail_next(KeychainOperation::Remove, KeychainError::Locked);
  // A refused deletion alone would still succeed by marking the item; with the mark impossible
  // too, the failure reaches the caller.
  EXPECT_EQ(vault.delete_for_account_change("hubspot").error(), kBusinessConnectorVaultDeleteFailed);
  // This run still never serves it.
  EXPECT_EQ(read_text(vault, "hubspot"), std::nullopt);
}

}  // namespace
}  // namespace vir::test
