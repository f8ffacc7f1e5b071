/*
 * Checks how an installation identifier is created, stored and read back, working on real files
 * under a config directory supplied by a harness. Each scenario builds its own harness, arranges
 * the disk state, calls the function under test, then compares the reply and often the file left
 * behind. Creation, reading of stored records and failure codes are covered in that order.
 */
#include "identity/installation_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/codec.h"
#include "platform/dirs.h"
#include "support/identity_harness.h"
#include "support/printers.h"

namespace vir::test {
namespace {

using installation_identity::get_or_create_installation_id;

// Builds the expected side of a comparison from a code alone; std::expected can compare across
// error types, so the error's text plays no part in the match.
std::expected<std::string, Code> refused(Code code) { return std::unexpected(code); }

std::filesystem::path identity_file(const IdentityHarness& harness) {
  return harness.config_dir() / installation_identity::kFileName;
}

// Returns nullopt when the file cannot be opened, which keeps a missing file distinct from an
// empty one, read as "". Binary mode keeps the comparison byte for byte.
std::optional<std::string> content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends, before the code
// under test opens the file.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(InstallationIdentity, TheFirstCallCreatesTheIdentifierAndLaterCallsKeepIt) {
  IdentityHarness harness;
  // The directory must be absent here, so that the first call has to create it as well as the
  // file.
  ASSERT_FALSE(std::filesystem::exists(harness.config_dir()));
  auto first = get_or_create_installation_id(harness.app());
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_EQ(first->size(), 36u);
  EXPECT_EQ(platform::format_uuid(uuid(*first)), *first);  // lower-case, hyphenated
  EXPECT_TRUE(platform::is_version4(uuid(*first)));
  EXPECT_EQ(content(identity_file(harness)), R"({"version":1,"installationId":")" + *first + R"("})");
  EXPECT_FALSE(std::filesystem::exists(harness.config_dir() / installation_identity::kTemporaryFileName));

  for (int call = 0; call < 2; ++call) EXPECT_EQ(get_or_create_installation_id(harness.app()), first);
}

TEST(InstallationIdentity, AStoredIdentifierIsAnsweredAsStoredOrRefused) {
  const std::string id = "4B7E1D2C-9F3A-4E8B-A1C6-2D5F8E0B3A79";
  struct Case {
    std::string file;
    std::expected<std::string, Code> reply;
  };
  const auto invalid = std::unexpected(kInstallationIdentityInvalid);
  // Accepted identifiers come back exactly as stored: upper case stays upper case, and 32 digits
  // without hyphens gain none. Whitespace around the object is allowed, but an extra or repeated
  // key, or a second object after the first, is refused.
  const Case cases[] = {
      {R"({"version":1,"installationId":")" + id + R"("})", id},
      {R"( {"version":1,"installationId":"4b7e1d2c9f3a4e8ba1c62d5f8e0b3a79"} )",
       "4b7e1d2c9f3a4e8ba1c62d5f8e0b3a79"},
      {R"({"version":2,"installationId":")" + id + R"("})", invalid},
      {R"({"version":1,"installationId":")" + id + R"(","extra":1})", invalid},
      {R"({"version":1,"installationId":")" + id + R"(","installationId":")" + id + R"("})", invalid},
      {R"({"version":1,"installationId":")" + id + R"("}{})", invalid},
      {R"({"version":1,"installationId":"not-a-uuid"})", invalid},
      {R"({"version":-1,"installationId":")" + id + R"("})", invalid},
      {R"({"installationId":")" + id + R"("})", invalid},
      {"", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    IdentityHarness harness;
    write(identity_file(harness), c.file);
    // The second call shows that a refusal does not lead to a fresh identifier next time.
    for (int call = 0; call < 2; ++call) EXPECT_EQ(get_or_create_installation_id(harness.app()), c.reply);
    EXPECT_EQ(content(identity_file(harness)), c.file);  // never repaired
  }
}

TEST(InstallationIdentity, FailuresHaveTheirOwnCodes) {
  {
    IdentityHarness harness;
    std::filesystem::create_directories(identity_file(harness));  // exists, but cannot be read as a file
    EXPECT_EQ(get_or_create_installation_id(harness.app()), refused(kInstallationIdentityReadFailed));
  }
  {
    IdentityHarness harness;
    // Only the parent is created as a directory, so the config path itself becomes a regular file.
    // This must count as a failed read, not as a first run.
    write(harness.config_dir(), "a file where the directory should be");
    EXPECT_EQ(get_or_create_installation_id(harness.app()), refused(kInstallationIdentityReadFailed));
  }
  {
    IdentityHarness harness;
    // The child "x" keeps the blocking directory non-empty, so a plain remove cannot clear it.
    std::filesystem::create_directories(harness.config_dir());
    // The temporary file's name is taken by a directory, so the record cannot be written.
    std::filesystem::create_directories(harness.config_dir() / installation_identity::kTemporaryFileName /
                                        "x");
    EXPECT_EQ(get_or_create_installation_id(harness.app()), refused(kInstallationIdentityWriteFailed));
    EXPECT_FALSE(std::filesystem::exists(identity_file(harness)));
  }
  {
    IdentityHarness harness;
    platform::make_dir_unresolvable(platform::DirKind::Config);
    auto reply = get_or_create_installation_id(harness.app());
    // The override is set outside the harness, so the reply is saved and the override cleared
    // before checking.
    platform::clear_dir_overrides();
    EXPECT_EQ(reply, refused(kInstallationIdentityPathUnavailable));
  }
}

}  // namespace
}  // namespace vir::test
