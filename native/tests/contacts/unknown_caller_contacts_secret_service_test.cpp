// The contact book's key in a real gnome-keyring, in a throw-away D-Bus session; start it through
// native/tests/run-secret-service-tests. It locks the default collection, so it refuses to run against
// anything but that scratch keyring.

#include <gtest/gtest.h>

#include <cstdlib>

#include "contacts/unknown_caller_contacts.h"
#include "support/contacts_harness.h"
#include "support/scratch_keyring.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using Projection = LocalContactProjection;

class ContactBookSecretService : public ::testing::Test {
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
    keychain_->remove(kContactsService, kContactBookKeyAccount);
    start();
  }
  void TearDown() override {
    program_.reset();
    if (keychain_) {
      keyring_.unlock();
      keychain_->remove(kContactsService, kContactBookKeyAccount);
    }
  }

  // A fresh process: the key comes from the keychain, not from a cache.
  void start() {
    program_.reset();
    program_ = std::make_unique<ContactsProgram>(home_, journal_keychain_, keychain_.get());
    ASSERT_TRUE(program_->business_switch().set(true));
  }

  TempHome home_;
  platform::InMemoryKeychain journal_keychain_;
  ScratchKeyring keyring_;
  std::unique_ptr<platform::Keychain> keychain_;
  std::unique_ptr<ContactsProgram> program_;
};

TEST_F(ContactBookSecretService, TheKeyLivesInTheKeychainAndABookWithoutItIsRefused) {
  ASSERT_EQ(program_->upsert("+4930123456", "Anna"), (Projection{"+4930123456", "Anna"}));
  auto item = keychain_->read(kContactsService, kContactBookKeyAccount);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size(), 43u);
  start();
  auto found = program_->lookup("+4930123456");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->display_name, "Anna");

  // The item is gone while the book stays: nothing reads the book and no new key is made.
  const std::string book = read_text(book_path(home_));
  ASSERT_TRUE(keychain_->remove(kContactsService, kContactBookKeyAccount));
  start();
  EXPECT_EQ(program_->lookup("+4930123456"), std::unexpected(kLocalContactKeyInvalid));
  EXPECT_EQ(program_->search("anna"), std::unexpected(kLocalContactKeyInvalid));
  EXPECT_EQ(program_->upsert("+4930123456", "Anna"), std::unexpected(kLocalContactKeyInvalid));
  EXPECT_EQ(keychain_->read(kContactsService, kContactBookKeyAccount).error(),
            platform::KeychainError::NotFound);
  EXPECT_EQ(read_text(book_path(home_)), book);
}

TEST_F(ContactBookSecretService, ALockedKeychainIsAReadFailureNotAMissingKey) {
  ASSERT_TRUE(program_->upsert("+4930123456", "Anna"));
  const auto key = stored_book_key(*keychain_);
  ASSERT_TRUE(key);
  start();
  ASSERT_TRUE(keyring_.lock());
  EXPECT_EQ(program_->lookup("+4930123456"), std::unexpected(kLocalContactVaultReadFailed));
  ASSERT_TRUE(keyring_.unlock());
  EXPECT_EQ(stored_book_key(*keychain_), key);

  // Without a book a locked keychain makes no key either.
  ASSERT_TRUE(program_->purge());
  start();
  ASSERT_TRUE(keyring_.lock());
  EXPECT_EQ(program_->upsert("+4930123456", "Anna"), std::unexpected(kLocalContactVaultReadFailed));
  ASSERT_TRUE(keyring_.unlock());
  EXPECT_FALSE(fs::exists(book_path(home_)));
  EXPECT_EQ(keychain_->read(kContactsService, kContactBookKeyAccount).error(),
            platform::KeychainError::NotFound);
}

}  // namespace
}  // namespace vir::test
