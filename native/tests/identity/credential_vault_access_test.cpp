#include "identity/credential_vault_access.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"
#include "platform/keychain.h"

namespace vir::test {
namespace {

using credential_vault_access::is_temporarily_unavailable;
using credential_vault_access::kProbeAccount;
using credential_vault_access::persistent_storage_is_available;
using platform::InMemoryKeychain;
using platform::KeychainError;
using platform::KeychainOperation;

constexpr std::string_view kService = "de.zez-ov.cti.test.identity-session";

TEST(CredentialVaultAccess, OnlyALockedOrUnreachableKeychainIsTemporarilyUnavailable) {
  struct Case {
    KeychainError error;
    bool temporary;
  };
  const Case cases[] = {
      {KeychainError::Locked, true},    {KeychainError::Unavailable, true},    {KeychainError::Denied, true},
      {KeychainError::NotFound, false}, {KeychainError::AlreadyExists, false}, {KeychainError::Failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::to_string(c.error));
    EXPECT_EQ(is_temporarily_unavailable(c.error), c.temporary);
  }
}

TEST(CredentialVaultAccess, TheProbeWritesReadsBackAndDeletesItsItem) {
  InMemoryKeychain keychain;
  EXPECT_TRUE(persistent_storage_is_available(keychain, kService));
  EXPECT_EQ(keychain.size(), 0u);

  // A leftover probe item is replaced and deleted.
  keychain.put(kService, kProbeAccount, platform::secret_bytes_from(platform::byte_span("left over")));
  EXPECT_TRUE(persistent_storage_is_available(keychain, kService));
  EXPECT_EQ(keychain.size(), 0u);
}

TEST(CredentialVaultAccess, TheProbeFailsWhenAnyStepFails) {
  struct Case {
    const char* name;
    KeychainOperation operation;
    KeychainError error;
    bool item_left;
  };
  const Case cases[] = {
      {"store refused", KeychainOperation::Add, KeychainError::Locked, false},
      {"read back refused", KeychainOperation::Read, KeychainError::Denied, false},
      {"delete refused", KeychainOperation::Remove, KeychainError::Locked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryKeychain keychain;
    keychain.fail_always(c.operation, c.error);
    EXPECT_FALSE(persistent_storage_is_available(keychain, kService));
    EXPECT_EQ(keychain.stored(kService, kProbeAccount).has_value(), c.item_left);
  }
}

}  // namespace
}  // namespace vir::test
