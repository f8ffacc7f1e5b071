// A store's data key in the keychain and the quarantine mark of a purge that could not delete it.

#include "identity/account_data_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/keychain.h"
#include "support/identity_harness.h"
#include "support/temp_home.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using platform::KeychainError;
using platform::KeychainOperation;

constexpr Code kUnavailable{"T_UNAVAILABLE"}, kQuarantined{"T_QUARANTINED"}, kReadFailed{"T_READ_FAILED"},
    kWriteFailed{"T_WRITE_FAILED"}, kKeyInvalid{"T_KEY_INVALID"}, kNotText{"T_NOT_TEXT"},
    kKeyMissing{"T_KEY_MISSING"};
constexpr DataKeyItem kItem{
    "de.zez-ov.cti.test.store", "store-key-v1", platform::Base64Variant::StandardUnpadded,
    DataKeyCodes{kUnavailable, kQuarantined, kReadFailed, kWriteFailed, kKeyInvalid, kNotText}};

mode_t mode_of(const fs::path& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class AccountDataKey : public ::testing::Test {
 protected:
  std::expected<platform::SecretBytes, Code> load(bool data_exists = false) {
    return load_or_create_data_key(
        keychain, kItem, quarantine, [&]() -> std::expected<bool, Code> { return data_exists; }, kKeyMissing);
  }
  std::optional<std::string> stored() {
    auto item = keychain.stored(kItem.service, kItem.account);
    if (!item) return std::nullopt;
    return text_of(*item);
  }

  TempHome home;
  platform::InMemoryKeychain keychain;
  fs::path mark = home.data_home() / "store" / "store-key-quarantine-v1";
  QuarantineMark quarantine{mark};
};

TEST_F(AccountDataKey, AStoredValueIsDecodedOrRefusedAndNeverReplaced) {
  struct Case {
    const char* why;
    platform::SecretBytes value;
    std::optional<Code> refused;
  };
  const std::string key43 = std::string(42, 'A') + "A";  // 32 zero bytes, unpadded
  const Case cases[] = {
      {"32 bytes", bytes_of(key43), std::nullopt},
      {"31 bytes", bytes_of(std::string(41, 'A') + "A"), kKeyInvalid},
      {"padded", bytes_of(key43 + "="), kKeyInvalid},
      {"not UTF-8", platform::SecretBytes(std::vector<std::uint8_t>{0xff, 0xfe, 0x41}), kNotText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    keychain.put(kItem.service, kItem.account, c.value);
    auto key = load();
    if (c.refused) {
      EXPECT_EQ(key.error(), *c.refused);
      EXPECT_EQ(keychain.stored(kItem.service, kItem.account), c.value);
    } else {
      ASSERT_TRUE(key);
      EXPECT_EQ(key->size(), kDataKeyBytes);
    }
  }
}

TEST_F(AccountDataKey, ANewKeyIsMadeOnlyWithoutDataAndOnlyWhenTheKeychainSaysNoItem) {
  EXPECT_EQ(load(true).error(), kKeyMissing);
  EXPECT_EQ(stored(), std::nullopt);
  keychain.fail_next(KeychainOperation::Read, KeychainError::Locked);
  EXPECT_EQ(load().error(), kReadFailed);
  keychain.fail_next(KeychainOperation::Add, KeychainError::Denied);
  EXPECT_EQ(load().error(), kWriteFailed);
  EXPECT_EQ(stored(), std::nullopt);

  auto made = load();
  ASSERT_TRUE(made);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->size(), 43u);
  EXPECT_EQ(load(), made);
}

TEST_F(AccountDataKey, AnUndeletableKeyIsQuarantinedByAnOwnerOnlyMarkUntilItCanBeDeleted) {
  ASSERT_TRUE(load());
  const auto old_key = stored();
  keychain.fail_always(KeychainOperation::Remove, KeychainError::Locked);
  ASSERT_TRUE(purge_data_key(keychain, kItem, quarantine));
  EXPECT_EQ(mode_of(mark), 0600u);
  EXPECT_EQ(mode_of(mark.parent_path()), 0700u);
  EXPECT_EQ(load().error(), kQuarantined);

  // Another run sees the mark; once the old item can go, the next load deletes it and makes a new key.
  QuarantineMark restarted(mark);
  EXPECT_EQ(restarted.is_set(kUnavailable), true);
  keychain.clear_failures();
  auto fresh = load_or_create_data_key(
      keychain, kItem, restarted, []() -> std::expected<bool, Code> { return false; }, kKeyMissing);
  ASSERT_TRUE(fresh);
  EXPECT_NE(stored(), old_key);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(restarted.is_set(kUnavailable), false);

  // A purge that deletes the item leaves no mark.
  ASSERT_TRUE(purge_data_key(keychain, kItem, restarted));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(AccountDataKey, AMarkThatCannotBeWrittenStillQuarantinesThisRun) {
  fs::create_directories(mark.parent_path().parent_path());
  std::ofstream(mark.parent_path()) << "not a directory";
  EXPECT_EQ(quarantine.set(kUnavailable).error(), kUnavailable);
  EXPECT_EQ(quarantine.is_set(kUnavailable), true);
  // Where no directory can be, no mark is there either.
  EXPECT_EQ(quarantine_mark::present(mark), false);
  EXPECT_TRUE(quarantine_mark::remove(mark));
}

}  // namespace
}  // namespace vir::test
