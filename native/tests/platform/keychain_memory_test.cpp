/*
 * Pins down how the in-memory keychain and its failure switches behave, so that it can stand in
 * for a system keychain. One test walks a single item through its whole life, checking after
 * refused calls that the stored bytes did not change. Another arms failures per operation and
 * follows when they fire, run out and are cleared. The last sets an environment variable first and
 * then checks that the process-wide accessor hands out the in-memory instance.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/keychain.h"
#include "support/printers.h"

namespace vir::platform {

namespace {

SecretBytes bytes(std::vector<std::uint8_t> value) { return SecretBytes(std::move(value)); }

// Success maps to nullopt, which equals no KeychainError, so a call that wrongly succeeds fails
// the comparison instead of reading an error that is not there.
template <typename T>
std::optional<KeychainError> error_of(const std::expected<T, KeychainError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

std::optional<SecretBytes> value_of(const std::expected<SecretBytes, KeychainError>& result) {
  if (!result) return std::nullopt;
  return *result;
}

TEST(InMemoryKeychain, ItemsFollowTheGenericPasswordContract) {
  InMemoryKeychain keychain;
  EXPECT_EQ(error_of(keychain.read("svc", "acct")), KeychainError::NotFound);
  // A replace that finds no item must not create one; the add further down would otherwise fail
  // with AlreadyExists.
  EXPECT_EQ(error_of(keychain.replace("svc", "acct", bytes({1}))), KeychainError::NotFound);
  EXPECT_EQ(error_of(keychain.remove("svc", "acct")), KeychainError::NotFound);

  ASSERT_TRUE(keychain.add("svc", "acct", bytes({1, 0, 2})));
  EXPECT_EQ(error_of(keychain.add("svc", "acct", bytes({9}))), KeychainError::AlreadyExists);
  EXPECT_EQ(value_of(keychain.read("svc", "acct")), bytes({1, 0, 2}));  // the failed add changed nothing

  ASSERT_TRUE(keychain.replace("svc", "acct", bytes({3})));
  EXPECT_EQ(value_of(keychain.read("svc", "acct")), bytes({3}));

  // Service and account together name the item; neither alone does.
  EXPECT_EQ(error_of(keychain.read("svc", "other")), KeychainError::NotFound);
  EXPECT_EQ(error_of(keychain.read("other", "acct")), KeychainError::NotFound);
  ASSERT_TRUE(keychain.add("svc", "other", bytes({4})));
  EXPECT_EQ(value_of(keychain.read("svc", "acct")), bytes({3}));

  ASSERT_TRUE(keychain.remove("svc", "acct"));
  EXPECT_EQ(error_of(keychain.read("svc", "acct")), KeychainError::NotFound);
  EXPECT_EQ(value_of(keychain.read("svc", "other")), bytes({4}));
  // Two items were added and one removed, so exactly ("svc", "other") remains.
  EXPECT_EQ(keychain.size(), 1u);
}

TEST(InMemoryKeychain, InjectedFailuresHitOnlyTheirOperationAndLeaveContentsAlone) {
  InMemoryKeychain keychain;
  keychain.put("svc", "acct", bytes({7}));

  // The count of 2 covers reads only: the first read fails, the replace between goes through
  // without using up a failure, the second read fails, and the third returns the new bytes.
  keychain.fail_next(KeychainOperation::Read, KeychainError::Locked, 2);
  EXPECT_EQ(error_of(keychain.read("svc", "acct")), KeychainError::Locked);
  ASSERT_TRUE(keychain.replace("svc", "acct", bytes({8})));  // other operations are unaffected
  EXPECT_EQ(error_of(keychain.read("svc", "acct")), KeychainError::Locked);
  EXPECT_EQ(value_of(keychain.read("svc", "acct")), bytes({8}));  // used up after two calls

  keychain.fail_always(KeychainOperation::Remove, KeychainError::Denied);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(error_of(keychain.remove("svc", "acct")), KeychainError::Denied);
  }
  EXPECT_EQ(keychain.stored("svc", "acct"), bytes({8}));

  // An injected failure wins even where the call would otherwise fail for its own reason.
  keychain.fail_next(KeychainOperation::Add, KeychainError::Unavailable);
  EXPECT_EQ(error_of(keychain.add("svc", "acct", bytes({1}))), KeychainError::Unavailable);
  EXPECT_EQ(error_of(keychain.add("svc", "acct", bytes({1}))), KeychainError::AlreadyExists);

  // The Remove failure was armed with fail_always, so it would never run out; without this call
  // the remove below would still be Denied.
  keychain.clear_failures();
  ASSERT_TRUE(keychain.remove("svc", "acct"));
  EXPECT_EQ(keychain.stored("svc", "acct"), std::nullopt);

  keychain.put("svc", "acct", bytes({1}));
  keychain.fail_always(KeychainOperation::Read, KeychainError::Failed);
  // Drops the armed failures as well as the items: the read below gives NotFound, where a
  // surviving failure would give Failed.
  keychain.clear();
  EXPECT_EQ(keychain.size(), 0u);
  EXPECT_EQ(error_of(keychain.read("svc", "acct")), KeychainError::NotFound);
}

TEST(SystemKeychain, TheEnvironmentSelectsTheProcessMemoryKeychain) {
  // The choice is made once per process, so this holds for the whole test binary.
  ASSERT_EQ(setenv("VIR_TEST_KEYCHAIN", "memory", 1), 0);
  Keychain& keychain = system_keychain();
  EXPECT_EQ(&keychain, &process_memory_keychain());
  ASSERT_TRUE(keychain.add("svc", "acct", bytes({5})));
  EXPECT_EQ(process_memory_keychain().stored("svc", "acct"), bytes({5}));
  // This instance is shared by the whole process, so the item must not outlive the test.
  process_memory_keychain().clear();
}

}  // namespace
}  // namespace vir::platform
