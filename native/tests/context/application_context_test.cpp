/*
 * Builds the application context from the compiled-in asset table and pins what it carries:
 * product identity, main window, content security policy, plug-in settings, icon and served page.
 * Most tests call build() for a fresh context of their own, so they share no state and may run in
 * any order. Exact literals are compared on purpose, so a changed setting has to be changed here
 * too. The updater key is decoded down to its bytes, while version parsing and the invitation link
 * are tested as plain functions.
 */
#include "context/application_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vir {
namespace {

// EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes, so these
// are cut off afterwards. The 152-character updater key gives 114 bytes, and its one padding
// character leaves 113. A buffer as long as the text is more than enough.
std::string base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  const int size =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed input gives a negative size and becomes an empty string, which then fails the
  // caller's checks on prefix or length.
  if (size < 0) return {};
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

ApplicationContext build() {
  auto context = build_application_context(compiled_embedded_asset_table());
  // EXPECT is used because an ASSERT macro returns without a value and cannot stand in a function
  // that returns a context. The error text is only read when the check fails.
  EXPECT_TRUE(context.has_value()) << context.error();
  return std::move(*context);
}

TEST(ApplicationConfiguration, CarriesTheProductIdentity) {
  const ApplicationContext context = build();
  const ApplicationConfiguration& configuration = context.configuration();
  EXPECT_EQ(configuration.product_name, "Vir-Evazove");
  EXPECT_EQ(configuration.version, "0.1.13");
  EXPECT_EQ(configuration.identifier, VIR_BUNDLE_IDENTIFIER);
  // Checks the identifier a second time against literals, so the bundle identifier macro and the
  // flavour macro cannot drift apart. VIR_TEST_FLAVOUR must be defined as a number in both
  // flavours, since it is used here as an expression.
  EXPECT_EQ(configuration.identifier, VIR_TEST_FLAVOUR ? "de.zez-ov.cti.test" : "de.zez-ov.cti");
  EXPECT_EQ(configuration.development_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(configuration.frontend_dist, "../dist");
  EXPECT_EQ(configuration.packaging_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));

  const PackageInformation& package = context.package_information();
  EXPECT_EQ(package.name, "Vir-Evazove");
  EXPECT_EQ(package.package_name, "rir-cti-desktop");
  // The two empty strings are the pre-release and build parts, in that order.
  EXPECT_EQ(package.version, (SemanticVersion{0, 1, 13, "", ""}));
}

TEST(ApplicationConfiguration, OpensOnlyTheMainWindow) {
  const ApplicationContext context = build();
  ASSERT_EQ(context.configuration().windows.size(), 1U);
  const WindowSettings& main = context.configuration().windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "/");
  EXPECT_EQ(main.title, "Vir-Evazove");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1100, 720));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(760, 520));
  EXPECT_FALSE(main.max_size.has_value());
  EXPECT_FALSE(main.position.has_value());
  EXPECT_TRUE(main.center);
  // Flags expected to be on are joined with && and those expected to be off with ||, so one wrong
  // flag fails the line, though the message does not say which.
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable && main.decorations);
  EXPECT_TRUE(main.visible && main.focus && main.drag_drop_enabled && main.javascript_enabled);
  EXPECT_FALSE(main.always_on_top || main.fullscreen || main.maximized || main.transparent ||
               main.skip_taskbar);
  EXPECT_FALSE(main.zoom_hotkeys_enabled || main.incognito || main.parent.has_value());
}

TEST(ApplicationConfiguration, ContentSecurityPolicyIsExact) {
  const ApplicationContext context = build();
  const SecuritySettings& security = context.configuration().security;
  // Compared as one string, so the order of directives and sources and the spacing count as well.
  // This is the configured text; the policy served with a page also carries script hashes.
  EXPECT_EQ(security.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: asset://localhost; "
            "connect-src 'self' ipc: ipc://localhost http://127.0.0.1:3101 http://127.0.0.1:3102 "
            "http://127.0.0.1:3104 http://127.0.0.1:3105 https://identity.staging.zez-ov.de "
            "https://relay.staging.zez-ov.de https://oauth.staging.zez-ov.de "
            "https://configuration.staging.zez-ov.de https://api.zez-ov.de; "
            "object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'self'");
  EXPECT_FALSE(security.development_content_security_policy.has_value());
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_TRUE(security.shell_csp_additions_allowed);
  EXPECT_FALSE(security.file_protocol_enabled);
  EXPECT_TRUE(security.file_protocol_scope.empty());
  EXPECT_TRUE(security.extra_headers.empty());
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_FALSE(security.isolation);
}

TEST(ApplicationConfiguration, PluginSettingsInTheirOrder) {
  const ApplicationContext context = build();
  const UpdaterSettings release = release_updater_settings();
  // Compares the dumped text and not parsed values, which pins the order of the keys too. The
  // public key is taken from release_updater_settings(), as its content has a test of its own.
  EXPECT_EQ(context.configuration().plugins.to_json().dump(),
            "{\"deep-link\":{\"desktop\":{\"schemes\":[\"vir-evazove\"]}},"
            "\"updater\":{\"endpoints\":[\"https://updates.zez-ov.de/desktop/latest.json\"],\"pubkey\":\"" +
                release.public_key + "\",\"windows\":{\"installMode\":\"passive\"}}}");
}

// Unwraps two layers of base64. The outer one holds a text file: a comment line with the key id,
// then a line with the key. That second line decodes to 42 bytes: 2 for the algorithm, 8 for the
// key id and 32 for the key.
TEST(ApplicationConfiguration, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string key = release_updater_settings().public_key;
  ASSERT_EQ(key.size(), 152U);
  const std::string file = base64_decode(key);
  const std::string comment_prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file.starts_with(comment_prefix)) << file;
  const std::size_t newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string key_id = file.substr(comment_prefix.size(), newline - comment_prefix.size());
  std::string key_line = file.substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  // The line break must go first, because base64_decode() looks for padding at the very end of its
  // text.
  key_line.pop_back();
  const std::string record = base64_decode(key_line);
  ASSERT_EQ(record.size(), 42U);
  EXPECT_EQ(record.substr(0, 2), "Ed");
  // The comment names the key id as the record's 8 id bytes, read little-endian, in upper-case hex.
  std::string hex;
  // Bytes 2 to 9 hold the id, so counting down prints the most significant byte first: id bytes 01
  // 02 to 08 come out as 0807060504030201.
  for (int i = 9; i >= 2; --i) {
    char byte[3];
    // The buffer holds two digits and the terminator. Without the cast, a byte such as 0x80 would
    // be sign-extended where char is signed, print as FFFFFF80 and be cut to FF.
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(record[static_cast<std::size_t>(i)]));
    hex += byte;
  }
  EXPECT_EQ(key_id, hex);
}

#if VIR_TEST_FLAVOUR
// Passing settings as the second argument replaces the release ones. The test is compiled in the
// test flavour only.
TEST(ApplicationConfiguration, TestFlavourTakesTheUpdaterSettingsOfADouble) {
  auto context = build_application_context(
      compiled_embedded_asset_table(),
      UpdaterSettings{{"http://127.0.0.1:4100/desktop/latest.json"}, "test-key", "passive"});
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->configuration().plugins.updater.endpoints.front(),
            "http://127.0.0.1:4100/desktop/latest.json");
  EXPECT_EQ(context->configuration().plugins.updater.public_key, "test-key");
}
#endif

TEST(SemanticVersion, ParsesStrictly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Numeric parts may not start with a zero, so 01.1.13 and -01 fail, while -0a is alphanumeric
  // and passes. Empty identifiers fail, as in a trailing hyphen or a..b. The long number is 2 to
  // the power of 64, one more than a 64-bit unsigned integer can hold.
  const std::vector<Case> cases = {
      {"0.1.13", true},        {"1.0.0-alpha.1", true},
      {"1.0.0+build.5", true}, {"1.0.0-rc.1+exp.sha.5114f85", true},
      {"1.0.0-0a", true},      {"v0.1.13", false},
      {"0.1", false},          {"0.1.13.4", false},
      {"01.1.13", false},      {"0.1.13-", false},
      {"0.1.13-01", false},    {"0.1.13+", false},
      {"0.1.13-a..b", false},  {"", false},
      {"0.1.x", false},        {"18446744073709551616.0.0", false},
      {" 0.1.13", false},      {"0.1.13-a_b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(*parse_semantic_version("1.2.3-rc.1+b7"), (SemanticVersion{1, 2, 3, "rc.1", "b7"}));
}

TEST(InvitationLink, FollowsTheBundleIdentifier) {
  EXPECT_EQ(invitation_link_for("de.zez-ov.cti"), "vir-evazove://invitation");
  EXPECT_EQ(invitation_link_for("de.zez-ov.cti.test"), "vir-evazove-test://invitation");
  // An unknown identifier yields no link at all instead of falling back to one of the two known
  // schemes.
  EXPECT_FALSE(invitation_link_for("de.zez-ov.cti.other").has_value());
}

TEST(ApplicationContext, DefaultWindowIconIsALightMarkOnABlueSquare) {
  const ApplicationContext context = build();
  const WindowIcon& icon = context.default_window_icon();
  // 32 by 32 pixels with 4 bytes each make 4096. Pixels are stored row by row, so (2, 16) starts
  // at byte (16 * 32 + 2) * 4 = 2056, with red at offset 0, blue at 2 and alpha at 3.
  ASSERT_EQ(icon.rgba.size(), 4096U);
  const auto pixel = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);  // rounded corner
  EXPECT_EQ(pixel(2, 16)[3], 255);
  EXPECT_GT(pixel(2, 16)[2], pixel(2, 16)[0]);  // blue
  EXPECT_GT(pixel(16, 23)[0], 0xe0);            // the letter's point is light
  EXPECT_FALSE(context.tray_icon().has_value());
}

TEST(ApplicationContext, ServesTheWebUiWithThePolicyAndKeepsTheTableInPlace) {
  ApplicationContext context = build();
  // The address is taken before the move and compared after it: moving a context must not relocate
  // its asset table, so pointers to the table stay good.
  const EmbeddedAssetTable* table = &context.assets();
  const ApplicationContext moved = std::move(context);
  EXPECT_EQ(&moved.assets(), table);

  const auto page = moved.serve_asset("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  ASSERT_TRUE(page->content_security_policy.has_value());
  // Every script hash of the table must appear in the page's policy. The prefix check below also
  // fixes the place: directly after 'self' in script-src.
  for (const CspHash& hash : moved.assets().script_hashes()) {
    EXPECT_NE(page->content_security_policy->find(std::string(hash.source)), std::string::npos);
  }
  EXPECT_TRUE(page->content_security_policy->starts_with("default-src 'self'; script-src 'self' 'sha256-"));
  EXPECT_EQ(moved.access_policy().granted().size(), 107U);
}

}  // namespace
}  // namespace vir
