/*
 * Checks how a stored credential becomes an access token, and how expiry times are read into epoch
 * seconds. A stored string is either a plain token or a JSON record; a record is checked for
 * provider, then scopes, then expiry against a clock passed in by the test. The time cases cover
 * both the accepted spellings and the refused ones, and the calendar cases cover the day count
 * beneath them. Nothing here reads the real clock, so the boundary cases are exact to the second.
 */
#include "connectors/business_oauth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/printers.h"

namespace vir::business_oauth {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::int64_t kNow = 1'700'000'000;
const system_clock::time_point kClock = system_clock::time_point(seconds(kNow));
// Listed in a different order from the record's scopes, so a match cannot depend on position.
const std::vector<std::string> kHubspotScopes = {"oauth", "crm.objects.contacts.read"};

// A valid nine-key record that expires an hour after kNow. The expiry is unsigned 64-bit so that a
// case can reach the very top of the range.
nlohmann::ordered_json record(std::uint64_t expires = kNow + 3600) {
  nlohmann::ordered_json json;
  json["version"] = 1;
  json["kind"] = "oauth2";
  json["providerKey"] = "hubspot";
  json["accessToken"] = "access-token-1";
  json["refreshToken"] = "refresh-token-1";
  json["accessExpiresAtEpochSeconds"] = expires;
  json["providerAccountId"] = "portal-7";
  json["grantedScopes"] = {"crm.objects.contacts.read", "oauth", "extra"};
  json["brokerPublicKey"] = std::string(43, 'A');
  return json;
}

// Fixes the provider to hubspot and defaults the rest, so that each case states only what it
// varies.
std::expected<std::string, Code> token_of(const std::string& stored,
                                          StoredCredentialForm form = StoredCredentialForm::TokenOrRecord,
                                          const std::vector<std::string>& scopes = kHubspotScopes,
                                          system_clock::time_point now = kClock) {
  return credential_access_token(stored, "hubspot", scopes, form, now);
}

// Pins the exact stored bytes, including the escaped quote in a\"b, and then reads them back to
// show that the escape is undone.
TEST(StoredOAuthCredential, IsWrittenCompactInKeyOrderAndReadBack) {
  StoredOAuthCredential credential;
  credential.provider_key = "microsoft-365";
  credential.access_token = platform::SecretString(std::string("a\"b"));
  credential.refresh_token = platform::SecretString(std::string("r"));
  credential.access_expires_at_epoch_seconds = 42;
  credential.provider_account_id = "acct";
  credential.granted_scopes = {"Contacts.ReadWrite"};
  credential.broker_public_key = "key";
  auto written = write_stored_oauth_credential(credential);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(
      written->value(),
      R"({"version":1,"kind":"oauth2","providerKey":"microsoft-365","accessToken":"a\"b","refreshToken":"r",)"
      R"("accessExpiresAtEpochSeconds":42,"providerAccountId":"acct","grantedScopes":["Contacts.ReadWrite"],)"
      R"("brokerPublicKey":"key"})");
  auto read = read_stored_oauth_credential(written->value());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->access_token.value(), "a\"b");
  EXPECT_EQ(read->granted_scopes, std::vector<std::string>{"Contacts.ReadWrite"});
}

// Text that does not have the shape of a record is returned whole as the token, so for those cases
// the expected value equals the input. Once the shape fits, a failed check gives an error and
// never falls back to the raw text.
TEST(CredentialAccessToken, TellsTokensFromRecordsAndChecksARecordInOrder) {
  // Each call changes a fresh record, so no case inherits another's edit.
  auto with = [](auto change) {
    auto json = record();
    change(json);
    return json.dump();
  };
  struct Case {
    const char* name;
    std::string stored;
    std::expected<std::string, Code> expected;
  };
  // The expiry rows fix a margin of 30 seconds: at now + 30 a refresh is required, at now + 31 the
  // token is still handed out. The row at the top of 64 bits would fail if the expiry were turned
  // into a signed number or had the margin added to it. Parsing a record into plain nlohmann::json
  // sorts its keys, which is how the key-order row gets a different order.
  const Case cases[] = {
      {"a plain key is its own token", "plain-api-key-0123456789", "plain-api-key-0123456789"},
      {"a record without a key is a token", with([](auto& j) { j.erase("kind"); }),
       with([](auto& j) { j.erase("kind"); })},
      {"a record with a tenth key is a token", with([](auto& j) { j["tenth"] = 1; }),
       with([](auto& j) { j["tenth"] = 1; })},
      {"a record with text after it is a token", record().dump() + "x", record().dump() + "x"},
      {"version 256 is no record", with([](auto& j) { j["version"] = 256; }),
       with([](auto& j) { j["version"] = 256; })},
      {"another kind and version are still a record", with([](auto& j) {
         // Kind and version values do not decide whether the text is a record: version 7 passes,
         // while 256, which does not fit in 8 bits, makes the text a plain token.
         j["kind"] = "other";
         j["version"] = 7;
       }),
       "access-token-1"},
      {"a record in any key order", nlohmann::json::parse(record().dump()).dump(), "access-token-1"},
      {"another provider's record", with([](auto& j) { j["providerKey"] = "microsoft-365"; }),
       std::unexpected(kBusinessOAuthCredentialInvalid)},
      {"a missing scope", with([](auto& j) { j["grantedScopes"] = {"oauth"}; }),
       std::unexpected(kBusinessOAuthReauthorizationRequired)},
      {"scopes are case-sensitive",
       with([](auto& j) { j["grantedScopes"] = {"OAUTH", "crm.objects.contacts.read"}; }),
       std::unexpected(kBusinessOAuthReauthorizationRequired)},
      {"the scope check comes before the expiry", with([](auto& j) {
         // Both the scopes and the expiry are bad here, so the error returned tells which check
         // runs first. Reauthorization has to win, as the record lacks a scope the caller
         // requires.
         j["grantedScopes"] = {"oauth"};
         j["accessExpiresAtEpochSeconds"] = 0;
       }),
       std::unexpected(kBusinessOAuthReauthorizationRequired)},
      {"expiry now + 31", record(kNow + 31).dump(), "access-token-1"},
      {"expiry now + 30", record(kNow + 30).dump(), std::unexpected(kBusinessOAuthRefreshRequired)},
      {"expiry now", record(kNow).dump(), std::unexpected(kBusinessOAuthRefreshRequired)},
      {"expiry 0", record(0).dump(), std::unexpected(kBusinessOAuthRefreshRequired)},
      {"expiry at the top of 64 bits", record(std::numeric_limits<std::uint64_t>::max()).dump(),
       "access-token-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(token_of(c.stored), c.expected) << c.name;

  // An empty list of required scopes skips the scope check.
  EXPECT_EQ(token_of(with([](auto& j) { j["grantedScopes"] = nlohmann::json::array(); }),
                     StoredCredentialForm::TokenOrRecord, {}),
            "access-token-1");
}

// With RecordOnly there is no fallback to a plain token, so a damaged record is an error instead
// of being returned with its refresh token inside.
TEST(CredentialAccessToken, AnOAuthProviderNeverSendsADamagedRecordAsItsToken) {
  std::string damaged = record().dump();
  // Dropping the closing brace leaves text that is no longer JSON but still contains both tokens.
  damaged.pop_back();
  EXPECT_EQ(token_of(damaged, StoredCredentialForm::RecordOnly),
            std::unexpected(kBusinessOAuthCredentialInvalid));
  EXPECT_EQ(token_of("plain-api-key-0123456789", StoredCredentialForm::RecordOnly),
            std::unexpected(kBusinessOAuthCredentialInvalid));
  EXPECT_EQ(token_of(record().dump(), StoredCredentialForm::RecordOnly), "access-token-1");
}

TEST(CredentialAccessToken, AClockBefore1970IsRefused) {
  // Half a second before 1970 is chosen because truncating -500 ms to whole seconds gives 0, which
  // would look like a valid time.
  const auto before = system_clock::time_point(std::chrono::milliseconds(-500));
  EXPECT_EQ(token_of(record().dump(), StoredCredentialForm::TokenOrRecord, kHubspotScopes, before),
            std::unexpected(kBusinessOAuthClockInvalid));
  // The fraction of the current second is dropped.
  const auto fraction = system_clock::time_point(seconds(kNow) + std::chrono::milliseconds(999));
  // Were 999 ms rounded up, now would be kNow + 1, leaving exactly 30 seconds, and the token would
  // be refused.
  EXPECT_EQ(token_of(record(kNow + 31).dump(), StoredCredentialForm::TokenOrRecord, kHubspotScopes, fraction),
            "access-token-1");
}

// Covers exact values and refusals together, since the accepted grammar is looser than RFC 3339 in
// some places and strict in others.
TEST(Rfc3339, ReadsTimesWithAndWithoutAFractionAndHonoursTheOffset) {
  struct Case {
    const char* text;
    // Empty means that the text must be refused.
    std::optional<std::int64_t> seconds;
  };
  // Offsets are subtracted: 12:00+02:00 and 05:30-04:30 are both 10:00 UTC. A result before 1970
  // is refused, as with 00:30+01:00, which is 23:30 UTC the day before. In the fraction-and-Z
  // form, days up to 31 roll over, so 2023-02-31 equals 2023-03-03, and second 60 becomes the next
  // minute while 61 is refused. That form also takes leading plus signs, single digits and T
  // between the date fields.
  const Case cases[] = {
      {"2024-01-01T00:00:00.000Z", 1'704'067'200},
      {"1970-01-01T00:00:00.0Z", 0},
      {"1969-12-31T23:59:59.999Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", 1'704'067'200},
      {"2024-05-01T10:00:00Z", 1'714'557'600},
      {"2024-05-01T12:00:00+02:00", 1'714'557'600},
      {"2024-05-01T05:30:00.250-04:30", 1'714'557'600},
      {"2024-01-01T00:00:00.000+01:00", 1'704'063'600},
      {"1970-01-01T00:30:00+01:00", std::nullopt},
      // A fraction that hides an offset followed by "Z" would be read as UTC: refused.
      {"2024-01-01T00:00:00.123+01:00Z", std::nullopt},
      {"2024-01-01T00:00:00.000z", std::nullopt},
      {"2024-01-01 00:00:00.000Z", std::nullopt},
      {"2024-01-01T00:00.000Z", std::nullopt},
      {"2024-01-01T00:00:00.000", std::nullopt},
      {"2024-01-01T00:00:00+1:00", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"", std::nullopt},
      {"Z", std::nullopt},
      {"2024T01T01T00T00T00.0Z", 1'704'067'200},
      {"2023-02-31T00:00:00.0Z", 1'677'801'600},
      {"2023-03-03T00:00:00.0Z", 1'677'801'600},
      {"2024-02-31T00:00:00.0Z", 1'709'337'600},
      {"2024-12-31T23:59:60.0Z", 1'735'689'600},
      {"2025-01-01T00:00:00.0Z", 1'735'689'600},
      {"2024-01-01T00:00:61.0Z", std::nullopt},
      {"2024-01-01T00:60:00.0Z", std::nullopt},
      {"2024-01-01T24:00:00.0Z", std::nullopt},
      {"2024-00-01T00:00:00.0Z", std::nullopt},
      {"2024-13-01T00:00:00.0Z", std::nullopt},
      {"2024-01-00T00:00:00.0Z", std::nullopt},
      {"2024-01-32T00:00:00.0Z", std::nullopt},
      {"+2024-+01-01T00:00:00.0Z", 1'704'067'200},
      {"2024-1-1T0:0:0.0Z", 1'704'067'200},
      {"2024-01-01T00:00:0x.0Z", std::nullopt},
      {"2024-01-01T00:00:99999999999.0Z", std::nullopt},
      {"-2024-01-01T00:00:00.0Z", std::nullopt},
      {"2147483647-12-31T23:59:59.0Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339_epoch_seconds(c.text);
    if (c.seconds) {
      EXPECT_EQ(parsed, *c.seconds) << c.text;
    } else {
      // Every refusal gives the same code, whether the text is malformed, out of range or before
      // 1970.
      EXPECT_EQ(parsed, std::unexpected(kBusinessOAuthCredentialInvalid)) << c.text;
    }
  }
}

// Day 0 is 1970-01-01 and earlier dates count down from it. 2000-03-01 is 10,957 days to the start
// of 2000 plus 31 and 29, which makes 11,017 and includes that year's leap day. Year 0 exists in
// this calendar, so the last day of year -1 comes directly before 0000-01-01.
TEST(Rfc3339, DaysFromCivilIsTheProlepticGregorianDayNumber) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719'529);
  EXPECT_EQ(days_from_civil(2024, 1, 0), std::nullopt);
  EXPECT_EQ(days_from_civil(2024, 1, 32), std::nullopt);
  EXPECT_EQ(days_from_civil(2024, -1, 1), std::nullopt);
  // The day count for this year is about 784 billion, far beyond 32 bits, so the answer is empty
  // instead of a wrapped number.
  EXPECT_EQ(days_from_civil(std::numeric_limits<std::int32_t>::max(), 12, 31), std::nullopt);
}

}  // namespace
}  // namespace vir::business_oauth
