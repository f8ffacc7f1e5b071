/*
 * Checks the credential payload that arrives as JSON bytes and the refresh request that is written
 * out. Reading decides only on form: UTF-8, one object, exactly the expected keys and the right
 * types. Validation then judges the values of a payload that was read: version, kind, provider,
 * lengths, control characters and scopes. The tests keep these stages apart, so a value that is
 * merely unacceptable must still read successfully before validation refuses it.
 */
#include "connectors/oauth_credential_payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace vir::business_oauth {
namespace {

// Reduces results of different value types to one comparable text, so a failed check prints the
// error code instead of an opaque object.
template <typename T>
std::string_view outcome(const std::expected<T, Code>& result) {
  return result ? std::string_view("ok") : result.error().text;
}
constexpr std::string_view kInvalid = kBusinessOAuthCredentialInvalid.text;
// Both must be granted. The sample payload holds them plus oauth, so extra scopes are shown to be
// harmless.
const std::vector<std::string> kHubSpotScopes = {"crm.objects.contacts.read", "crm.objects.companies.read"};

// The keys stand in an order unlike that of the stored record, so each test that reads this sample
// also relies on key order being ignored.
nlohmann::ordered_json payload_json() {
  return nlohmann::ordered_json::parse(R"({
    "grantedScopes": ["oauth", "crm.objects.companies.read", "crm.objects.contacts.read"],
    "providerAccountId": "hub-4711",
    "accessExpiresAt": "2030-01-01T00:00:00.000Z",
    "refreshToken": "refresh-token",
    "accessToken": "access-token",
    "providerKey": "hubspot",
    "kind": "oauth2",
    "version": 1
  })");
}

std::expected<OAuthCredentialPayload, Code> read(std::string_view text) {
  return read_oauth_credential_payload(platform::byte_span(text));
}

// Whitespace inside and after the object is accepted, but any other trailing byte is refused.
TEST(OAuthCredentialPayload, IsReadWithExactlyItsKeysInAnyOrder) {
  auto payload = read(payload_json().dump(2) + " \n\t");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->version, 1);
  EXPECT_EQ(payload->access_token.value(), "access-token");
  EXPECT_EQ(payload->refresh_token.value(), "refresh-token");
  EXPECT_EQ(payload->access_expires_at, "2030-01-01T00:00:00.000Z");
  EXPECT_EQ(payload->provider_account_id, "hub-4711");
  EXPECT_EQ(payload->granted_scopes.size(), 3u);
  EXPECT_TRUE(validate_credential(*payload, "hubspot", kHubSpotScopes));

  const std::string text = payload_json().dump();
  // These cases are built as raw text because a JSON object cannot hold a repeated key, trailing
  // text or a broken byte. The repeated key has the same value as the first one and is still
  // refused, so duplicates are not merged.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"repeated key", text.substr(0, text.size() - 1) + R"(,"kind":"oauth2"})"},
      {"text after the object", text + "x"},
      {"a second object", text + "{}"},
      {"not UTF-8",
       R"({"version":1,"kind":"oauth2","providerKey":"hubspot","accessToken":"a)"
       "\xff"
       R"(","refreshToken":"r","accessExpiresAt":"x","providerAccountId":"p","grantedScopes":[]})"},
      {"an array", "[" + text + "]"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : refused) EXPECT_EQ(outcome(read(bytes)), kInvalid) << name;

  // Each change leaves valid JSON of the wrong shape. Keys must match exactly, so one too few and
  // one too many are both errors, and 256 fails because the version has to fit in 8 bits.
  const std::vector<std::pair<std::string, std::function<void(nlohmann::ordered_json&)>>> changes = {
      {"missing key", [](auto& j) { j.erase("accessExpiresAt"); }},
      {"unknown key", [](auto& j) { j["idToken"] = "x"; }},
      {"version as text", [](auto& j) { j["version"] = "1"; }},
      {"version 256", [](auto& j) { j["version"] = 256; }},
      {"scope that is a number", [](auto& j) { j["grantedScopes"].push_back(7); }},
      {"scopes as text", [](auto& j) { j["grantedScopes"] = "oauth"; }},
      {"null token", [](auto& j) { j["accessToken"] = nullptr; }},
  };
  for (const auto& [name, change] : changes) {
    // A new sample for each case, so that one change cannot hide the effect of the next.
    nlohmann::ordered_json json = payload_json();
    change(json);
    EXPECT_EQ(outcome(read(json.dump())), kInvalid) << name;
  }
}

// Every case here reads successfully; only the values differ. An expiry that is not a time passes,
// so a caller cannot take validation as proof that the expiry can be parsed.
TEST(OAuthCredentialPayload, ValidationHoldsTheBoundsTheProviderAndEveryRequiredScope) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> change;
    std::string_view expected;
  };
  // Exactly the limit is accepted and one byte more is refused, for the access token and the
  // refresh token alike.
  const std::string longest(kMaximumTokenBytes, 't');
  // The access token may hold no control characters, since a CR LF in it would start a new header
  // line. This includes the two-byte U+0085, while U+00A9, which has the same lead byte, is
  // allowed, so the check works on characters and not on bytes. The refresh token has no such
  // rule. The NUL case passes its length of 7, as the string would otherwise end at abc.
  const std::vector<Case> cases = {
      {"kind differing in case", [](auto& j) { j["kind"] = "OAuth2"; }, kInvalid},
      {"version 2", [](auto& j) { j["version"] = 2; }, kInvalid},
      {"another provider", [](auto& j) { j["providerKey"] = "microsoft-365"; }, kInvalid},
      {"longest access token", [&](auto& j) { j["accessToken"] = longest; }, "ok"},
      {"access token one byte over", [&](auto& j) { j["accessToken"] = longest + "t"; }, kInvalid},
      {"refresh token one byte over", [&](auto& j) { j["refreshToken"] = longest + "t"; }, kInvalid},
      {"empty access token", [](auto& j) { j["accessToken"] = ""; }, kInvalid},
      {"empty refresh token", [](auto& j) { j["refreshToken"] = ""; }, kInvalid},
      {"empty account id", [](auto& j) { j["providerAccountId"] = ""; }, kInvalid},
      {"account id of 10,000 characters", [](auto& j) { j["providerAccountId"] = std::string(10'000, 'a'); },
       "ok"},
      {"300 granted scopes",
       [](auto& j) {
         // 297 added to the sample's three gives 300 scopes.
         for (int i = 0; i < 297; ++i) j["grantedScopes"].push_back("scope-" + std::to_string(i));
       },
       "ok"},
      {"a required scope missing",
       [](auto& j) { j["grantedScopes"] = {"oauth", "crm.objects.contacts.read"}; }, kInvalid},
      {"a required scope in another case",
       [](auto& j) { j["grantedScopes"] = {"crm.objects.contacts.read", "CRM.objects.companies.read"}; },
       kInvalid},
      {"no scopes", [](auto& j) { j["grantedScopes"] = nlohmann::ordered_json::array(); }, kInvalid},
      {"expiry not a time", [](auto& j) { j["accessExpiresAt"] = "soon"; }, "ok"},
      // The access token ends up in a request header.
      {"access token with CR LF", [](auto& j) { j["accessToken"] = "abc\r\nX-Injected: 1"; }, kInvalid},
      {"access token with NUL", [](auto& j) { j["accessToken"] = std::string("abc\0def", 7); }, kInvalid},
      {"access token with TAB", [](auto& j) { j["accessToken"] = "abc\tdef"; }, kInvalid},
      {"access token with DEL", [](auto& j) { j["accessToken"] = "abc\x7f"; }, kInvalid},
      {"access token with NEL", [](auto& j) { j["accessToken"] = "abc\xc2\x85"; }, kInvalid},
      {"access token with a non-control letter", [](auto& j) { j["accessToken"] = "abc\xc2\xa9"; }, "ok"},
      {"refresh token with a line feed", [](auto& j) { j["refreshToken"] = "abc\ndef"; }, "ok"},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json json = payload_json();
    c.change(json);
    auto payload = read(json.dump());
    // Reading has to succeed first; otherwise a refusal by the reader would pass for one by
    // validation.
    ASSERT_TRUE(payload) << c.name;
    EXPECT_EQ(outcome(validate_credential(*payload, "hubspot", kHubSpotScopes)), c.expected) << c.name;
  }

  // A provider without required scopes accepts any granted scopes, none included.
  nlohmann::ordered_json json = payload_json();
  // With nothing required there is nothing to miss, whereas the same empty list failed above
  // against two required scopes.
  json["grantedScopes"] = nlohmann::ordered_json::array();
  EXPECT_TRUE(validate_credential(*read(json.dump()), "hubspot", {}));
}

// Compares the text byte for byte. The keys are sorted, with providerAccountId before providerKey
// because A precedes K, while the scopes keep the caller's order, b before a. Quotes are escaped
// and the slash is not.
TEST(OAuthCredentialPayload, TheRefreshRequestIsCompactWithItsKeysInByteOrder) {
  auto written = write_refresh_credential_payload({"b", "a \"quoted\""}, "hub-4711", "hubspot",
                                                  platform::SecretString(std::string("refresh/token")));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->value(),
            R"({"grantedScopes":["b","a \"quoted\""],"providerAccountId":"hub-4711","providerKey":"hubspot",)"
            R"("refreshToken":"refresh/token","version":1})");
  // A lone 0xFF byte is not valid UTF-8, so writing returns an error instead of throwing or
  // replacing the byte.
  EXPECT_EQ(outcome(write_refresh_credential_payload({"\xff"}, "hub-4711", "hubspot",
                                                     platform::SecretString(std::string("r")))),
            kInvalid);
}

}  // namespace
}  // namespace vir::business_oauth
