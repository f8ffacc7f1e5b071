/*
 * Turns stored vault text into the token to send, and holds the date and catalog readers this
 * needs. credential_access_token parses the text with read_stored_oauth_credential, then checks
 * provider, scopes and expiry in that order, so the first failing check picks the error code.
 * write_stored_oauth_credential is the reverse of the reader and must keep the same nine keys.
 * parse_rfc3339_epoch_seconds splits a time by hand and leaves the date arithmetic to
 * days_from_civil. find_oauth_provider searches the list that read_oauth_catalog builds. The
 * functions share no state, so calls need no order and no lock.
 */
#include "connectors/business_oauth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "connectors/provider_catalog.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace vir::business_oauth {
namespace {

using platform::kUnbounded;

// The parsed record holds copies of both tokens. Through the value's containers, whose walk cannot
// throw: this runs in a destructor.
// A decimal piece with an optional leading "+"; leading zeros allowed, nothing else.
template <typename T>
std::optional<T> decimal_piece(std::string_view text) {
  // One plus sign is dropped, so "+07" gives 7, while "++7" fails the digit test. The test for
  // empty text is needed because all_of is true for an empty range, which would let a lone "+"
  // through.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value{};
  // from_chars reports a value too large for T as an error instead of wrapping: "4294967296" gives
  // none for a 32-bit unsigned T.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using platform::is_ascii_digit;

// "+HH:MM" or "-HH:MM" at the end of `text`, as seconds east of UTC.
std::optional<std::int64_t> trailing_offset(std::string_view text) {
  if (text.size() < 6) return std::nullopt;
  // A time without a zone fails here: the last six characters of "2024-05-01T10:00:00" are
  // ":00:00", which start with no sign.
  std::string_view offset = text.substr(text.size() - 6);
  if ((offset[0] != '+' && offset[0] != '-') || !is_ascii_digit(offset[1]) || !is_ascii_digit(offset[2]) ||
      offset[3] != ':' || !is_ascii_digit(offset[4]) || !is_ascii_digit(offset[5]))
    return std::nullopt;
  const int hours = (offset[1] - '0') * 10 + (offset[2] - '0');
  const int minutes = (offset[4] - '0') * 10 + (offset[5] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  const std::int64_t seconds = hours * 3600 + minutes * 60;
  // "+02:00" gives 7200 and "-05:30" gives -19800. The caller subtracts this value to reach UTC.
  return offset[0] == '+' ? seconds : -seconds;
}

}  // namespace

std::optional<StoredOAuthCredential> read_stored_oauth_credential(std::string_view text) {
  auto parsed = platform::parse_json(text, kUnbounded);
  if (!parsed) return std::nullopt;
  // Set up before the first check on the content, so every later return, early or not, wipes the
  // parsed tokens.
  platform::JsonWipeOnExit wipe{*parsed};
  if (!parsed->is_object()) return std::nullopt;
  StoredOAuthCredential record;
  platform::JsonRecordReader reader(*parsed);
  // The limit of 255 keeps the cast to eight bits from cutting the number.
  record.version = static_cast<std::uint8_t>(reader.required_uint("version", 255));
  record.kind = reader.required_string("kind", kUnbounded);
  record.provider_key = reader.required_string("providerKey", kUnbounded);
  record.access_token = platform::SecretString(reader.required_string("accessToken", kUnbounded));
  record.refresh_token = platform::SecretString(reader.required_string("refreshToken", kUnbounded));
  record.access_expires_at_epoch_seconds = reader.required_uint("accessExpiresAtEpochSeconds");
  record.provider_account_id = reader.required_string("providerAccountId", kUnbounded);
  record.granted_scopes = reader.required_string_array("grantedScopes", kUnbounded, kUnbounded);
  record.broker_public_key = reader.required_string("brokerPublicKey", kUnbounded);
  // The reads above are not checked one by one; finish() gives the verdict for all of them. Until
  // it succeeds the record may be only partly filled and must not be used.
  if (auto done = reader.finish(); !done) return std::nullopt;
  return record;
}

std::expected<platform::SecretString, Code> write_stored_oauth_credential(
    const StoredOAuthCredential& record) {
  // ordered_json writes keys in the order they are assigned, so the order of these lines is the
  // order in the stored text.
  nlohmann::ordered_json json;
  json["version"] = record.version;
  json["kind"] = record.kind;
  json["providerKey"] = record.provider_key;
  json["accessToken"] = record.access_token.value();
  json["refreshToken"] = record.refresh_token.value();
  json["accessExpiresAtEpochSeconds"] = record.access_expires_at_epoch_seconds;
  json["providerAccountId"] = record.provider_account_id;
  json["grantedScopes"] = record.granted_scopes;
  json["brokerPublicKey"] = record.broker_public_key;
  auto written = platform::write_json_wiping(json);
  // The JSON value holds its own plain copies of both tokens. get_ref reaches those very strings,
  // where a get by value would wipe only another copy. This runs before the result is tested, so a
  // failed write is wiped too.
  for (const char* key : {"accessToken", "refreshToken"}) {
    auto& text = json[key].get_ref<std::string&>();
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
  if (!written) return std::unexpected(kBusinessOAuthCredentialInvalid);
  return std::move(*written);
}

std::expected<std::string, Code> credential_access_token(std::string_view stored,
                                                         std::string_view provider_key,
                                                         const std::vector<std::string>& required_scopes,
                                                         StoredCredentialForm form,
                                                         std::chrono::system_clock::time_point now) {
  std::optional<StoredOAuthCredential> record = read_stored_oauth_credential(stored);
  if (!record) {
    // A damaged OAuth record is never sent as a token: it holds the refresh token.
    if (form == StoredCredentialForm::RecordOnly) return std::unexpected(kBusinessOAuthCredentialInvalid);
    // With TokenOrRecord, text that does not parse as a record is taken for a typed token and
    // returned unchanged, with no scope or expiry check.
    return std::string(stored);
  }
  if (record->provider_key != provider_key) return std::unexpected(kBusinessOAuthCredentialInvalid);
  // Scopes must match exactly. Extra granted scopes do no harm, and an empty requirement passes. A
  // missing scope is reported even when the token has also expired, because this check comes
  // first.
  for (const std::string& scope : required_scopes) {
    if (std::ranges::find(record->granted_scopes, scope) == record->granted_scopes.end())
      return std::unexpected(kBusinessOAuthReauthorizationRequired);
  }
  const auto since_epoch = now.time_since_epoch();
  // A clock before 1970 gives a negative count, which the cast below would turn into a huge
  // unsigned number.
  if (since_epoch < std::chrono::system_clock::duration::zero())
    return std::unexpected(kBusinessOAuthClockInvalid);
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The addition stops at the largest value instead of wrapping to a small one, which would make
  // an expired token look valid. At that limit no expiry is greater, so the answer is a refresh.
  const std::uint64_t edge = seconds > kMax - 30 ? kMax : seconds + 30;
  // The comparison is strict: with the clock at 1000 the edge is 1030, so an expiry of 1030 asks
  // for a refresh and 1031 still gives the token.
  if (record->access_expires_at_epoch_seconds > edge) return record->access_token.value();
  return std::unexpected(kBusinessOAuthRefreshRequired);
}

std::optional<std::int32_t> days_from_civil(std::int32_t year, std::int32_t month, std::int32_t day) {
  // Months above 12 are not refused here; parse_rfc3339_epoch_seconds checks the month before it
  // calls.
  if (day < 1 || day > 31 || month < 0) return std::nullopt;
  // 64-bit arithmetic, so that no year can overflow on the way; the result must fit 32 bits.
  std::int64_t y = month <= 2 ? std::int64_t{year} - 1 : year;
  // Years are counted from 1 March, so a leap day falls at the end of its year. Division rounds
  // towards zero, so negative years are shifted by 399 first: year -1 gives era -1 and yoe 399,
  // which keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month;
  // Days since 1 March: 1 May has m - 3 = 2, so (153 * 2 + 2) / 5 = 61. A day past the month's end
  // runs on into the next month, so 31 April counts as 1 May.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For 2024-05-01: era
  // 5, yoe 24, doe 8760 + 6 - 0 + 61 = 8827, so 730485 + 8827 - 719468 = 19844.
  const std::int64_t days = era * 146'097 + doe - 719'468;
  if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(days);
}

std::expected<std::int64_t, Code> parse_rfc3339_epoch_seconds(std::string_view text) {
  const auto invalid = std::unexpected(kBusinessOAuthCredentialInvalid);
  // The zone: "Z" (upper case) or a numeric offset, which is honoured.
  std::int64_t offset_seconds = 0;
  if (text.ends_with('Z')) {
    text.remove_suffix(1);
  } else if (auto offset = trailing_offset(text)) {
    offset_seconds = *offset;
    text.remove_suffix(6);
  } else {
    return invalid;
  }
  // An optional fraction of digits, dropped; a fraction that hides anything else (an offset followed by
  // "Z") would otherwise be read as UTC.
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    if (!std::ranges::all_of(text.substr(dot + 1), is_ascii_digit)) return invalid;
    text = text.substr(0, dot);
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop goes one step past the last character to close the final piece. A year with a minus
  // sign yields an empty first piece, hence seven pieces, and is refused.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == 'T' || text[i] == ':') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() != 6) return invalid;
  const auto year = decimal_piece<std::int32_t>(pieces[0]);
  const auto month = decimal_piece<std::uint32_t>(pieces[1]);
  const auto day = decimal_piece<std::uint32_t>(pieces[2]);
  const auto hour = decimal_piece<std::uint32_t>(pieces[3]);
  const auto minute = decimal_piece<std::uint32_t>(pieces[4]);
  const auto second = decimal_piece<std::uint32_t>(pieces[5]);
  if (!year || !month || !day || !hour || !minute || !second) return invalid;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  // These ranges also make the casts to signed numbers below lossless.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return invalid;
  const auto days =
      days_from_civil(*year, static_cast<std::int32_t>(*month), static_cast<std::int32_t>(*day));
  if (!days) return invalid;
  // "2024-05-01T12:00:00+02:00" gives 19844 * 86400 + 43200 - 7200 = 1714557600, the same as
  // 10:00:00Z.
  const std::int64_t result = std::int64_t{*days} * 86'400 + std::int64_t{*hour} * 3'600 +
                              std::int64_t{*minute} * 60 + std::int64_t{*second} - offset_seconds;
  // Tested after the offset is applied: 1970-01-01T00:00:00+01:00 is -3600 and fails, while
  // 1969-12-31T23:00:00-01:00 is 0 and passes.
  if (result < 0) return invalid;
  return result;
}

std::expected<std::vector<OAuthRuntimeProvider>, Code> read_oauth_catalog(std::string_view text) {
  auto parsed = platform::parse_json(text, kUnbounded);
  if (!parsed || !parsed->is_array())
    return std::unexpected(business_connectors::kBusinessConnectorCatalogInvalid);
  std::vector<OAuthRuntimeProvider> providers;
  for (const nlohmann::json& entry : *parsed) {
    OAuthRuntimeProvider provider;
    platform::JsonRecordReader reader(entry, platform::UnknownKeys::Skip);
    provider.provider_key = reader.required_string("providerKey", kUnbounded);
    provider.credential_strategy = reader.required_string("credentialStrategy", kUnbounded);
    provider.required_scopes = reader.required_string_array("requiredScopes", kUnbounded, kUnbounded);
    // One malformed entry fails the whole catalog, so a caller never works with a partial list. An
    // empty array is valid and gives no providers.
    if (auto done = reader.finish(); !done)
      return std::unexpected(business_connectors::kBusinessConnectorCatalogInvalid);
    providers.push_back(std::move(provider));
  }
  return providers;
}

std::expected<OAuthRuntimeProvider, Code> find_oauth_provider(std::string_view provider_key) {
  // Checked before the catalog is parsed, so a key the catalog does not know gets a different code
  // from a known provider that does not use the OAuth strategy.
  if (!business_connectors::is_catalog_key(provider_key))
    return std::unexpected(business_connectors::kBusinessConnectorProviderInvalid);
  auto catalog = read_oauth_catalog(business_connectors::provider_catalog_text());
  if (!catalog) return std::unexpected(catalog.error());
  // The list is local to this call and parsed anew each time, so the match can be moved out of it.
  for (OAuthRuntimeProvider& provider : *catalog) {
    if (provider.provider_key == provider_key &&
        provider.credential_strategy == business_connectors::kOAuthAuthorizationCodeStrategy)
      return std::move(provider);
  }
  return std::unexpected(kBusinessOAuthProviderUnavailable);
}

}  // namespace vir::business_oauth
