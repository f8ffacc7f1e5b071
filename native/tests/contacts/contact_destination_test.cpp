// The contact destination preference: its file, its rules and its two commands.

#include "contacts/contact_destination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/contacts_harness.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using Preference = ContactDestinationPreference;
using Mode = ContactDestinationMode;

// Calls the two command functions directly and looks at the stored file beside them, so a test can
// compare what was answered with what was written.
class ContactDestination : public ContactsTest {
 protected:
  fs::path file() { return config_path(home, contact_destination::kFileName); }
  CommandResult<Preference> get() {
    return contact_destination::get_contact_destination_preference(program->app());
  }
  CommandResult<Preference> set(Preference preference) {
    return contact_destination::set_contact_destination_preference(program->app(), std::move(preference));
  }
};

TEST_F(ContactDestination, WithoutAFileTheDestinationIsAutomatic) {
  EXPECT_EQ(get(), (Preference{"1.0", Mode::Automatic, std::nullopt}));
  // The default is answered without being stored; a read must not create the file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ContactDestination, ASetIsValidatedWrittenOwnerOnlyAndAnsweredAsGiven) {
  // Clears the mask so that the file's mode comes from the store itself. Under a mask of 077 even
  // a file created with 0666 would end up as 0600 and the check below would prove nothing. The
  // mask belongs to the whole process, so it is put back right after the write.
  const mode_t old_mask = ::umask(0);
  EXPECT_EQ(set(Preference{"1.0", Mode::Business, "microsoft-365"}),
            (Preference{"1.0", Mode::Business, "microsoft-365"}));
  ::umask(old_mask);
  EXPECT_EQ(read_text(file()), R"({"specVersion":"1.0","mode":"business","providerKey":"microsoft-365"})");
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(get(), (Preference{"1.0", Mode::Business, "microsoft-365"}));

  EXPECT_TRUE(set(Preference{"1.0", Mode::Automatic, std::nullopt}));
  // Without a provider the key is left out, not written as null, although a stored null is
  // accepted on reading.
  EXPECT_EQ(read_text(file()), R"({"specVersion":"1.0","mode":"automatic"})");

  // A provider key goes with the business mode and with no other. It may not be empty, hold upper
  // case or an underscore, or exceed 80 characters; the last line of this test shows that 80 still
  // pass.
  const Preference invalid[] = {
      {"1.0", Mode::Local, "hubspot"},        {"1.0", Mode::Business, std::nullopt},
      {"1.0", Mode::Business, "HubSpot"},     {"1.0", Mode::Business, std::string(81, 'a')},
      {"1.0", Mode::Business, "hub_spot"},    {"1.0", Mode::Business, ""},
      {"1.1", Mode::Automatic, std::nullopt},
  };
  for (const Preference& preference : invalid) {
    SCOPED_TRACE(preference.provider_key.value_or("-") + " " + preference.spec_version);
    EXPECT_EQ(set(preference), std::unexpected(kContactDestinationInvalid));
  }
  // The refused calls left the last valid choice in place.
  EXPECT_EQ(read_text(file()), R"({"specVersion":"1.0","mode":"automatic"})");
  EXPECT_TRUE(set(Preference{"1.0", Mode::Business, std::string(80, 'a')}));
}

TEST_F(ContactDestination, AStoredFileIsReadStrictlyAndEveryTime) {
  struct Case {
    const char* why;
    std::string content;
    // The full expected result, a value or a refusal code, so one comparison covers both.
    CommandResult<Preference> read;
  };
  // These 36 characters are filled up with spaces, 988 for 1,024 bytes and 989 for 1,025. Trailing
  // spaces are valid JSON, so only the size decides. Too large a file reads as unavailable, while
  // bad content reads as invalid.
  const std::string padded = R"({"specVersion":"1.0","mode":"local"})";
  const Case cases[] = {
      {"a business destination", R"({"specVersion":"1.0","mode":"business","providerKey":"lexware"})",
       Preference{"1.0", Mode::Business, "lexware"}},
      {"the array form", R"(["1.0","local",null])", Preference{"1.0", Mode::Local, std::nullopt}},
      {"a null provider key", R"({"specVersion":"1.0","mode":"automatic","providerKey":null})",
       Preference{"1.0", Mode::Automatic, std::nullopt}},
      {"1,024 bytes", padded + std::string(1024 - padded.size(), ' '),
       Preference{"1.0", Mode::Local, std::nullopt}},
      {"1,025 bytes", padded + std::string(1025 - padded.size(), ' '),
       std::unexpected(kContactDestinationUnavailable)},
      {"not JSON", "automatic", std::unexpected(kContactDestinationInvalid)},
      {"an unknown key", R"({"specVersion":"1.0","mode":"local","since":1})",
       std::unexpected(kContactDestinationInvalid)},
      {"a repeated key", R"({"specVersion":"1.0","mode":"local","mode":"local"})",
       std::unexpected(kContactDestinationInvalid)},
      {"an unknown mode", R"({"specVersion":"1.0","mode":"cloud"})",
       std::unexpected(kContactDestinationInvalid)},
      {"breaking a rule", R"({"specVersion":"1.0","mode":"local","providerKey":"hubspot"})",
       std::unexpected(kContactDestinationInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Overwrites the same file within one running program, so an answer kept from an earlier read
    // would fail the next case.
    write_text(file(), c.content);
    EXPECT_EQ(get(), c.read);
    EXPECT_EQ(contact_destination::read(program->app()), c.read);
  }
}

TEST_F(ContactDestination, ANewChoiceReplacesAFileThatCannotBeRead) {
  // An empty file, one over the size limit and one cut off in the middle of its JSON.
  for (const std::string& content :
       {std::string(), std::string(2000, ' '), std::string(R"({"specVersion")")}) {
    SCOPED_TRACE(content.size());
    // The old file is then opened to other users, so the 0600 below shows that the new file does
    // not take over its mode.
    write_text(file(), content);
    ::chmod(file().c_str(), 0644);
    EXPECT_FALSE(get());
    EXPECT_EQ(set(Preference{"1.0", Mode::Local, std::nullopt}),
              (Preference{"1.0", Mode::Local, std::nullopt}));
    EXPECT_EQ(get(), (Preference{"1.0", Mode::Local, std::nullopt}));
    EXPECT_EQ(file_mode(file()), 0600u);
    EXPECT_FALSE(fs::exists(contact_destination::temporary_path(file())));
  }
}

TEST_F(ContactDestination, ThePurgeRemovesTheFileAndFindsNothingToDoWithoutOne) {
  ASSERT_TRUE(set(Preference{"1.0", Mode::Local, std::nullopt}));
  EXPECT_TRUE(contact_destination::purge(program->app()));
  EXPECT_FALSE(fs::exists(file()));
  // Purging again succeeds, so it can be repeated without checking for the file first.
  EXPECT_TRUE(contact_destination::purge(program->app()));
  EXPECT_EQ(get(), (Preference{"1.0", Mode::Automatic, std::nullopt}));
}

}  // namespace
}  // namespace vir::test
