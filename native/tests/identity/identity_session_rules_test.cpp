// The identity session's input rules: the refresh token, the installation identifier and the refresh
// endpoint each flavour accepts.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "identity/identity_session.h"
#include "support/printers.h"

namespace vir::test {
namespace {

using identity_session::Flavour;

constexpr std::string_view kInstallationId = "4b7e1d2c-9f3a-4e8b-a1c6-2d5f8e0b3a79";

TEST(IdentitySessionRules, TokenRule) {
  struct Case {
    std::string token;
    bool valid;
  };
  const Case cases[] = {
      {std::string(42, 't'), false},
      {std::string(43, 't'), true},
      {std::string(512, 't'), true},
      {std::string(513, 't'), false},
      {std::string(40, 't') + "\xC2\xA0" + "tt", false},      // no-break space
      {std::string(40, 't') + "\xE2\x80\xA8" + "tt", false},  // line separator
      {std::string(40, 't') + "\xE2\x80\x8B" + "tt", true},   // zero-width space is no white space
      {std::string(40, 't') + " tt", false},
      {std::string(40, 't') + "\ttt", false},
      {std::string(40, 't') + "\xFF\xFEtt", false},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(identity_session::validate_token(c.token).has_value(), c.valid);
  }
}

TEST(IdentitySessionRules, InstallationIdentifierRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(128, 'Z'), true},
      {std::string(129, 'a'), false},
      {std::string(kInstallationId), true},
      {"abcdefgh_ABCDEFGH-0123", true},
      {"abcdefgh.ABCDEFGH", false},
      {"abcdefgh\xC3\xA4"
       "ABCDEFGH",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto valid = identity_session::validate_installation_id(c.id);
    EXPECT_EQ(valid.has_value(), c.valid);
    if (!valid) {
      EXPECT_EQ(valid.error(), kIdentitySessionInstallationInvalid);
    }
  }
}

TEST(IdentitySessionRules, RefreshEndpointByFlavour) {
  const std::string production = "https://api.zez-ov.de/v1/auth/refresh";
  struct Case {
    const char* url;
    std::expected<std::string, Code> production;
    std::expected<std::string, Code> test;
  };
  const auto forbidden = std::unexpected(kIdentitySessionUrlForbidden);
  const auto invalid = std::unexpected(kIdentitySessionUrlInvalid);
  const Case cases[] = {
      {"https://api.zez-ov.de", production, production},
      {"https://api.zez-ov.de/", production, production},
      {"HTTPS://API.ZEZ-OV.DE:443/", production, production},
      {"https://api.zez-ov.de/v1", forbidden, forbidden},
      {"https://api.zez-ov.de/?", forbidden, forbidden},
      {"https://api.zez-ov.de/#", forbidden, forbidden},
      {"https://user@api.zez-ov.de/", forbidden, forbidden},
      {"https://user:secret@api.zez-ov.de/", forbidden, forbidden},
      {"http://api.zez-ov.de/", forbidden, forbidden},
      {"https://api.zez-ov.de:8443/", forbidden, forbidden},
      {"https://api.zez-ov.de.example/", forbidden, forbidden},
      {"https://identity.staging.zez-ov.de", forbidden, "https://identity.staging.zez-ov.de/v1/auth/refresh"},
      {"http://127.0.0.1:3101", forbidden, "http://127.0.0.1:3101/v1/auth/refresh"},
      {"http://localhost:3101/", forbidden, "http://localhost:3101/v1/auth/refresh"},
      {"http://localhost:3102/", forbidden, forbidden},
      {"https://127.0.0.1:3101/", forbidden, forbidden},
      {"http://[::1]:3101/", forbidden, forbidden},
      {"http://127.0.0.1:99999/", invalid, invalid},
      {"not a url", invalid, invalid},
      {"", invalid, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(identity_session::refresh_endpoint(c.url, Flavour::Production), c.production);
    EXPECT_EQ(identity_session::refresh_endpoint(c.url, Flavour::Test), c.test);
  }
}

}  // namespace
}  // namespace vir::test
