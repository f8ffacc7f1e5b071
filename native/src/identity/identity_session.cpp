/*
 * Trades the stored refresh token for a new session. refresh_identity_session checks its input and
 * joins the one running exchange or leads it; the leader runs exchange_refresh on a blocking
 * thread, which reads the token under the account scope's lock, posts it without that lock, and
 * then has the scope store the rotated token or clear the session. The install and clear commands
 * go through the same scope. IdentitySessionVault keeps the token behind a cache, a flag that
 * suppresses keychain reads, and the shared flight, with a mutex for each.
 */
#include "identity/identity_session.h"

#include <openssl/crypto.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "context/application_config.h"
#include "identity/credential_vault_access.h"
#include "identity/local_account_scope.h"
#include "ipc/ipc_dispatcher.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/keychain.h"
#include "platform/unicode.h"
#include "platform/web_url.h"
#include "shell/application.h"

namespace vir {
namespace {

using platform::SecretString;

// Compared as whole origins, port included, and accepted in the test flavour alone.
constexpr std::array<std::string_view, 2> kLoopbackIdentityOrigins = {"http://127.0.0.1:3101",
                                                                      "http://localhost:3101"};
constexpr std::string_view kRefreshPath = "/v1/auth/refresh";

constexpr std::chrono::milliseconds kRefreshDeadline{8000};
// Serves as the limit for the response, for the JSON parser and for most single strings, so those
// string limits are no tighter than the body's.
constexpr std::size_t kMaxAnswerBytes = 65536;
// The same bounds as in is_acceptable_access_token; a change to one pair has to reach the other,
// or a token accepted in one place is refused in the other.
constexpr std::size_t kMinTokenBytes = 43;
constexpr std::size_t kMaxTokenBytes = 512;

#if VIR_TEST_FLAVOUR
// Guards the extra origin, which a test may set while a refresh reads it on another thread.
std::mutex test_origin_mutex;
std::optional<std::string> test_origin;

std::optional<std::string> current_test_origin() {
  std::lock_guard lock(test_origin_mutex);
  return test_origin;
}
#endif

// ---------------------------------------------------------------------------------------------------
// Text rules.

using platform::ascii_lowered;
using platform::is_valid_utf8;
using platform::is_white_space;

// Wipes a request body that carried a token once the exchange is over.
struct WipeOnExit {
  // A reference, so the guard must be declared after the string's owner: locals are destroyed in
  // reverse order, and the wipe has to come before the memory is freed.
  std::string& text;
  ~WipeOnExit() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// ---------------------------------------------------------------------------------------------------
// Keychain items.

enum class VaultReadKind { Present, Absent, Unavailable, Failed };
struct VaultReadOutcome {
  // Starts as Failed, so an outcome nobody filled in cannot pass for a token or for a missing
  // item.
  VaultReadKind kind = VaultReadKind::Failed;
  SecretString text;  // Present only
};

// Splits the keychain's answer into four cases, because the vault reacts differently to each: a
// missing item leads on to the legacy one, while a locked keychain must not look like a signed-out
// user.
VaultReadOutcome read_vault_entry(platform::Keychain& keychain, std::string_view service,
                                  std::string_view account) {
  auto read = keychain.read(service, account);
  if (read) {
    SecretString text(std::string(read->value().begin(), read->value().end()));
    // Bytes that are not UTF-8 count as a failed read, not as a missing item.
    if (!is_valid_utf8(text.value())) return {VaultReadKind::Failed, {}};
    return {VaultReadKind::Present, std::move(text)};
  }
  if (read.error() == platform::KeychainError::NotFound) return {VaultReadKind::Absent, {}};
  if (credential_vault_access::is_temporarily_unavailable(read.error()))
    return {VaultReadKind::Unavailable, {}};
  return {VaultReadKind::Failed, {}};
}

// A missing item counts as deleted.
bool delete_vault_entry(platform::Keychain& keychain, std::string_view service, std::string_view account) {
  auto removed = keychain.remove(service, account);
  return removed || removed.error() == platform::KeychainError::NotFound;
}

// Creates the item or replaces its secret.
bool write_vault_entry(platform::Keychain& keychain, std::string_view service, std::string_view account,
                       const SecretString& token) {
  const platform::SecretBytes secret = platform::secret_bytes_from(platform::byte_span(token.value()));
  auto added = keychain.add(service, account, secret);
  if (added) return true;
  // The first token creates the item; a rotated one finds it there and goes on to replace it.
  // Other errors end here without a second try.
  if (added.error() != platform::KeychainError::AlreadyExists) return false;
  return keychain.replace(service, account, secret).has_value();
}

// ---------------------------------------------------------------------------------------------------
// The identity service's answers.

struct IssuedSession {
  // The refresh token is kept beside the session and not inside it, because the session is what
  // to_json writes out.
  ActiveDesktopSession session;
  SecretString refresh_token;
};

std::expected<platform::Uuid, Code> read_uuid(const std::string& text) {
  auto uuid = platform::parse_uuid(text);
  if (!uuid) return std::unexpected(kIdentitySessionResponseInvalid);
  return *uuid;
}

// Strict: unknown, missing and repeated keys are refused at every level; the array form is accepted.
std::expected<IssuedSession, Code> read_issued_session(std::string_view body) {
  auto value = platform::parse_json(body, kMaxAnswerBytes);
  if (!value) return std::unexpected(kIdentitySessionResponseInvalid);
  // The reader hands back plain values as it goes; a missing, repeated or unknown key shows in
  // finish(), so the values may be used only after that check.
  platform::JsonRecordReader reader(*value, platform::UnknownKeys::Refuse, platform::ArrayForm::Accept);
  IssuedSession issued;
  ActiveDesktopSession& session = issued.session;
  // Read as text first and parsed as UUIDs after the whole record has been accepted.
  std::string user_id, tenant_id, device_id;
  session.spec_version = reader.required_string("specVersion", kMaxAnswerBytes);
  session.token_type = reader.required_string("tokenType", kMaxAnswerBytes);
  session.access_token = reader.required_string("accessToken", kMaxAnswerBytes);
  issued.refresh_token = SecretString(reader.required_string("refreshToken", kMaxAnswerBytes));
  session.access_expires_in_seconds = reader.required_uint("accessExpiresInSeconds");
  session.refresh_expires_at = reader.required_string("refreshExpiresAt", kMaxAnswerBytes);
  reader.required_record("user", [&](platform::JsonRecordReader& user) {
    user_id = user.required_string("id", 64);
    tenant_id = user.required_string("tenantId", 64);
  });
  reader.required_record("device", [&](platform::JsonRecordReader& device) {
    device_id = device.required_string("id", 64);
    session.device.status = device.required_string("status", kMaxAnswerBytes);
  });
  // The verdict is taken before the strings are wiped, and the wipe comes before the return, so a
  // refused answer is wiped as well.
  const bool complete = reader.finish().has_value();
  // The parsed answer holds the rotated refresh token too.
  platform::wipe_json_strings(*value);
  if (!complete) return std::unexpected(kIdentitySessionResponseInvalid);
  auto user = read_uuid(user_id);
  auto tenant = read_uuid(tenant_id);
  auto device = read_uuid(device_id);
  if (!user || !tenant || !device) return std::unexpected(kIdentitySessionResponseInvalid);
  session.user = {*user, *tenant};
  session.device.id = *device;
  return issued;
}

// Checks the meaning of an answer whose shape read_issued_session has accepted. An access token
// must live from 1 to 3600 seconds: 0 and 3601 are refused. A bad token gives the token's own
// code, the other faults the code for an invalid response.
std::expected<void, Code> validate_issued_session(const IssuedSession& issued) {
  const ActiveDesktopSession& session = issued.session;
  if (session.spec_version != "1.0" || session.token_type != "Bearer" || session.device.status != "active" ||
      session.access_expires_in_seconds < 1 || session.access_expires_in_seconds > 3600)
    return std::unexpected(kIdentitySessionResponseInvalid);
  if (auto valid = identity_session::validate_token(session.access_token); !valid) return valid;
  if (auto valid = identity_session::validate_token(issued.refresh_token.value()); !valid) return valid;
  // Only the length is checked, 20 to 64 bytes; the text is not parsed as a time here.
  if (session.refresh_expires_at.size() < 20 || session.refresh_expires_at.size() > 64)
    return std::unexpected(kIdentitySessionResponseInvalid);
  return {};
}

// The error answer, read loosely: only error.code matters, every other key is skipped.
std::optional<std::string> read_error_code(std::string_view body) {
  // A body that is not JSON, such as an HTML page from a proxy, gives none, and the caller then
  // leaves the stored token alone.
  auto value = platform::parse_json(body, kMaxAnswerBytes);
  if (!value) return std::nullopt;
  platform::JsonRecordReader reader(*value, platform::UnknownKeys::Skip);
  std::string code;
  reader.required_record("error", [&](platform::JsonRecordReader& error) {
    code = error.required_string("code", kMaxAnswerBytes);
  });
  if (!reader.finish()) return std::nullopt;
  return code;
}

// An answer over the size limit did arrive, so it counts as an invalid response; the other
// failures count as network errors.
Code http_failure_code(const platform::HttpFailure& failure) {
  return failure.error == platform::HttpError::ResponseTooLarge ? kIdentitySessionResponseInvalid
                                                                : kIdentitySessionNetworkError;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// IdentitySessionVault

IdentitySessionVault::IdentitySessionVault(std::string_view service) : service_(service) {}

// Keeps a pointer to the given keychain, which must outlive the vault. The other constructor
// leaves the choice to keychain(), which then uses the system's.
IdentitySessionVault::IdentitySessionVault(std::string_view service, platform::Keychain& keychain)
    : service_(service), keychain_(&keychain) {}

platform::Keychain& IdentitySessionVault::keychain() {
  return keychain_ != nullptr ? *keychain_ : platform::system_keychain();
}

// Asks the cache, then the suppression flag, then the keychain. The cache comes first because
// install may hold a token it could not write: reads are suppressed then, yet that token must
// serve for the rest of the run. An empty optional means "no session", an error means "could not
// tell".
std::expected<std::optional<SecretString>, Code> IdentitySessionVault::read() {
  {
    std::lock_guard lock(cache_mutex_);
    if (cached_token_) return cached_token_;
  }
  {
    std::lock_guard lock(flag_mutex_);
    if (reads_suppressed_) return std::optional<SecretString>();
  }
  std::lock_guard lock(cache_mutex_);
  VaultReadOutcome current = read_vault_entry(keychain(), service_, kRefreshTokenAccount);
  switch (current.kind) {
    case VaultReadKind::Present:
      // A malformed current item is an error and does not fall back to the legacy one; a malformed
      // legacy item further down counts as no session.
      if (!identity_session::validate_token(current.text.value()))
        return std::unexpected(kIdentitySessionTokenInvalid);
      cached_token_ = current.text;
      return std::optional<SecretString>(std::move(current.text));
    // Reported as an error, so that a keychain that did not answer is not mistaken for a
    // signed-out user.
    case VaultReadKind::Unavailable:
    case VaultReadKind::Failed:
      return std::unexpected(kIdentitySessionVaultReadFailed);
    case VaultReadKind::Absent:
      break;
  }

  // select_legacy_refresh_token: the item of earlier versions, used as it is until the next successful
  // refresh writes the current item.
  VaultReadOutcome legacy = read_vault_entry(keychain(), service_, kLegacyRefreshTokenAccount);
  switch (legacy.kind) {
    case VaultReadKind::Present:
      if (!identity_session::validate_token(legacy.text.value())) return std::optional<SecretString>();
      cached_token_ = legacy.text;
      return std::optional<SecretString>(std::move(legacy.text));
    // The probe decides here: if an item can be stored, read and deleted, the answer is "no
    // session", otherwise the read fails.
    case VaultReadKind::Unavailable:
      // A locked keychain is "try again later", not "no session" - unless it cannot work at all.
      if (!credential_vault_access::persistent_storage_is_available(keychain(), service_))
        return std::unexpected(kIdentitySessionVaultReadFailed);
      return std::optional<SecretString>();
    case VaultReadKind::Absent:
    case VaultReadKind::Failed:
      return std::optional<SecretString>();
  }
  return std::optional<SecretString>();
}

// A failed write still leaves the new token in the cache, so the session goes on in this run while
// the caller learns that it will not last.
std::expected<void, Code> IdentitySessionVault::install(const SecretString& token) {
  if (auto valid = identity_session::validate_token(token.value()); !valid) return valid;
  const bool written = write_vault_entry(keychain(), service_, kRefreshTokenAccount, token);
  {
    std::lock_guard lock(flag_mutex_);
    // After a failed write the keychain may still hold the previous token, so it must not be read
    // again. A successful write lifts a suppression left by an earlier clear.
    reads_suppressed_ = !written;
  }
  SecretString copy = token;
  {
    std::lock_guard lock(cache_mutex_);
    cached_token_ = std::move(copy);
  }
  if (!written) return std::unexpected(kIdentitySessionVaultWriteFailed);
  return {};
}

// The first caller creates the flight and leads it; callers that come while it runs get the same
// shared reply. The last field tells whether their request equals the leader's, and so whether the
// reply is an answer to them.
IdentitySessionVault::RefreshTicket IdentitySessionVault::join_refresh(const std::string& ask) {
  std::lock_guard lock(flight_mutex_);
  if (flight_) return RefreshTicket{flight_, false, flight_ask_ == ask};
  flight_ = std::make_shared<platform::SharedResult<RefreshReply>>();
  flight_ask_ = ask;
  return RefreshTicket{flight_, true, true};
}

void IdentitySessionVault::land_refresh(const RefreshTicket& ticket, const RefreshReply& reply) {
  {
    // A refresh that comes from now on reads the token this one has stored and makes its own exchange.
    std::lock_guard lock(flight_mutex_);
    // Taken down before the reply is set. A woken waiter with another request calls join_refresh
    // again and must not find this finished flight. The comparison keeps a ticket from removing a
    // flight that is not its own.
    if (flight_ == ticket.reply) flight_.reset();
  }
  ticket.reply->set(reply);
}

#if VIR_TEST_FLAVOUR
std::size_t IdentitySessionVault::refreshes_waiting() {
  std::lock_guard lock(flight_mutex_);
  return flight_ ? flight_->waiting() : 0;
}
#endif

// Forgets the token in memory first, then in the keychain. Suppression is raised before the
// deletions, so a read that starts meanwhile finds an empty cache and does not fetch the item
// back.
std::expected<void, Code> IdentitySessionVault::clear() {
  {
    std::lock_guard lock(cache_mutex_);
    cached_token_.reset();
  }
  {
    std::lock_guard lock(flag_mutex_);
    reads_suppressed_ = true;
  }
  // Both deletions run before either result is judged, so a failure on the current item does not
  // spare the legacy one.
  const bool current_deleted = delete_vault_entry(keychain(), service_, kRefreshTokenAccount);
  const bool legacy_deleted = delete_vault_entry(keychain(), service_, kLegacyRefreshTokenAccount);
  // An item that stayed would sign the user in again at the next start: that is no sign-out. Reads stay
  // suppressed for this run.
  if (!current_deleted || !legacy_deleted) return std::unexpected(kIdentitySessionVaultWriteFailed);
  // Reached when both items are gone; from here on a read may ask the keychain again.
  std::lock_guard lock(flag_mutex_);
  reads_suppressed_ = false;
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Records

void to_json(nlohmann::ordered_json& json, const ActiveDesktopSession& session) {
  // Starts from an empty object, and the ordered JSON type keeps the keys in the order written
  // here.
  json = nlohmann::ordered_json::object();
  json["specVersion"] = session.spec_version;
  json["tokenType"] = session.token_type;
  json["accessToken"] = session.access_token;
  json["accessExpiresInSeconds"] = session.access_expires_in_seconds;
  json["refreshExpiresAt"] = session.refresh_expires_at;
  json["user"]["id"] = platform::format_uuid(session.user.id);
  json["user"]["tenantId"] = platform::format_uuid(session.user.tenant_id);
  json["device"]["id"] = platform::format_uuid(session.device.id);
  json["device"]["status"] = session.device.status;
}

namespace identity_session {

// Counts bytes for the length but checks whole code points, so white space outside ASCII, such as
// a no-break space, is refused too. Broken UTF-8 ends the loop as a refusal.
std::expected<void, Code> validate_token(std::string_view token) {
  if (token.size() < kMinTokenBytes || token.size() > kMaxTokenBytes)
    return std::unexpected(kIdentitySessionTokenInvalid);
  for (std::size_t at = 0; at < token.size();) {
    auto c = platform::next_code_point(token, at);
    if (!c || is_white_space(*c)) return std::unexpected(kIdentitySessionTokenInvalid);
  }
  return {};
}

// Accepts 16 to 128 ASCII letters, digits, "_" and "-". A line break is therefore impossible,
// which refresh_identity_session relies on when it joins the id to the endpoint.
std::expected<void, Code> validate_installation_id(std::string_view installation_id) {
  if (installation_id.size() < 16 || installation_id.size() > 128)
    return std::unexpected(kIdentitySessionInstallationInvalid);
  for (char c : installation_id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return std::unexpected(kIdentitySessionInstallationInvalid);
  }
  return {};
}

// Checks the base URL and builds the endpoint from the normalised origin, not from the caller's
// text. Text that cannot be parsed is reported as invalid; a URL that parses but is not on the
// list is forbidden.
std::expected<std::string, Code> refresh_endpoint(std::string_view identity_base_url, Flavour flavour) {
  auto parsed = boost::urls::parse_uri(identity_base_url);
  if (!parsed) return std::unexpected(kIdentitySessionUrlInvalid);
  const boost::urls::url_view& url = *parsed;
  // Credentials, a query and a fragment are not part of an origin, so they are refused rather than
  // silently dropped.
  if (url.has_userinfo() || url.has_query() || url.has_fragment() || !url.has_authority())
    return std::unexpected(kIdentitySessionUrlForbidden);

  // Re-serialise the way a URL parser normalises an origin: lower-case scheme and host, no default port,
  // an empty path read as "/". Only that text is compared, so a trailing "/" decides nothing.
  const std::string scheme = ascii_lowered(url.scheme());
  std::string origin = scheme + "://" + ascii_lowered(url.encoded_host());
  // A colon without digits is read as no port.
  if (url.has_port() && !url.port().empty()) {
    const std::string_view port_text = url.port();
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is not a digit, so the end must be checked as
    // well as the error.
    if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
      return std::unexpected(kIdentitySessionUrlInvalid);
    // Writing the number back also drops leading zeros: an https URL with port 0443 compares like
    // one without a port.
    if (platform::web_default_port(scheme) != port) origin += ":" + std::to_string(port);
  }
  const std::string_view path = url.encoded_path();
  if (!path.empty() && path != "/") return std::unexpected(kIdentitySessionUrlForbidden);

  // The refresh token leaves the device only for the service origins of the build's flavour.
  bool allowed = origin == kProductionApiOrigin;
  // The staging and loopback origins are added for the test flavour; in other flavours production
  // stays the one accepted origin.
  if (flavour == Flavour::Test) {
    allowed = allowed || origin == kIdentityStagingOrigin;
    for (std::string_view loopback : kLoopbackIdentityOrigins) allowed = allowed || origin == loopback;
#if VIR_TEST_FLAVOUR
    if (auto extra = current_test_origin()) allowed = allowed || origin == *extra;
#endif
  }
  if (!allowed) return std::unexpected(kIdentitySessionUrlForbidden);
  return origin + std::string(kRefreshPath);
}

// Checks the tenant and the token before the scope is touched. Nothing is written to the vault
// here: prepare_login gets the vault and the token, and its answer is passed on.
std::expected<bool, Code> install_identity_refresh_token(shell::Application& app, IdentitySessionVault& vault,
                                                         SecretString token, std::string tenant_id) {
  auto tenant = platform::parse_uuid(tenant_id);
  if (!tenant) return std::unexpected(kLocalAccountScopeInvalid);
  if (auto valid = validate_token(token.value()); !valid) return std::unexpected(valid.error());
  auto* scope = app.try_state<LocalAccountScope>();
  if (scope == nullptr) return std::unexpected(kLocalAccountScopeUnavailable);
  return scope->prepare_login(app, *tenant, vault, token);
}

std::expected<void, Code> clear_identity_refresh_token(IdentitySessionVault& vault,
                                                       LocalAccountScope& account_scope) {
  // A sign-out names no expected scope, unlike exchange_refresh, which passes the scope it noted.
  return account_scope.clear_session(std::nullopt, vault);
}

namespace {

// One exchange with the identity service and what follows from its answer; blocking (the keychain, the
// request, the account purge), so it runs on a blocking thread. The flight makes sure only one runs.
RefreshReply exchange_refresh(shell::Application& app, IdentitySessionVault& vault,
                              const std::string& endpoint, const std::string& device_installation_id) {
  try {
    auto* scope = app.try_state<LocalAccountScope>();
    if (scope == nullptr) return std::unexpected(kLocalAccountScopeUnavailable);

    // Note the scope and read the token under the scope lock; release it before any network traffic.
    platform::Uuid noted;
    SecretString token;
    {
      // The guard lives until the end of this block, so sign-in and sign-out need not wait for a
      // request that may take up to eight seconds.
      auto guard = scope->guard_operation(std::nullopt, ScopeExpectation::Optional);
      if (!guard) return std::unexpected(guard.error());
      // Handed back to the scope when the answer is applied, because the lock was free during the
      // request and the account may have changed.
      noted = guard->scope();
      auto stored = vault.read();
      if (!stored) return std::unexpected(stored.error());
      std::optional<SecretString>& found = *stored;
      // No token is not an error: the reply is an empty session, and no request is sent.
      if (!found) return std::optional<ActiveDesktopSession>();
      token = std::move(*found);
    }

    nlohmann::ordered_json refresh_request;
    refresh_request["refreshToken"] = token.value();
    refresh_request["deviceInstallationId"] = device_installation_id;
    auto body = platform::write_json_wiping(refresh_request);
    // The JSON value holds a copy of the token too.
    if (auto* text = refresh_request["refreshToken"].get_ptr<std::string*>();
        text != nullptr && !text->empty())
      OPENSSL_cleanse(text->data(), text->size());
    // Checked after the wipe above, so the copy in the JSON value is cleared even when writing the
    // body failed.
    if (!body) return std::unexpected(kIdentitySessionNetworkError);

    platform::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"content-type", "application/json"}};
    // Moved rather than copied, so no second body text with the token is left for someone to wipe.
    request.body = std::move(body->mutable_value());
    request.deadline = kRefreshDeadline;
    request.max_response_bytes = kMaxAnswerBytes;
    // Declared before the request is sent, so it covers each return below and an exception too.
    WipeOnExit wipe_body{request.body};
    auto response = platform::http_perform(request);
    // The stored token stays where it is: a transport failure does not show that the service has
    // rejected it.
    if (!response) return std::unexpected(http_failure_code(response.error()));
    WipeOnExit wipe_answer{response->body};

    // Just 200 is a success. Another status, even 204, goes on to the error branch and, without a
    // known error code, ends as a network error.
    if (response->status == 200) {
      auto issued = read_issued_session(response->body);
      if (!issued) return std::unexpected(issued.error());
      if (auto valid = validate_issued_session(*issued); !valid) return std::unexpected(valid.error());
      // The rotated token is stored before the session is handed out; if that fails, the caller
      // gets the error and not a session that could not be renewed.
      auto stored =
          scope->prepare_refresh(app, issued->session.user.tenant_id, noted, vault, issued->refresh_token);
      if (!stored) return std::unexpected(stored.error());
      return std::optional<ActiveDesktopSession>(std::move(issued->session));
    }

    auto code = read_error_code(response->body);
    // Only these two codes end the session. A 500 or an unknown code keeps the token, so a later
    // refresh can try again.
    if (!code || (*code != kAuthInvalid.text && *code != kAuthRevoked.text))
      return std::unexpected(kIdentitySessionNetworkError);
    // The reply uses the program's own code constants, not the text from the network.
    const Code answer = *code == kAuthInvalid.text ? kAuthInvalid : kAuthRevoked;
    auto cleared = scope->clear_session(noted, vault);
    // A delete that failed leaves reads suppressed; the token that stayed is dead at the service anyway,
    // so the service's answer stands.
    if (!cleared && cleared.error() != kIdentitySessionVaultWriteFailed)
      return std::unexpected(cleared.error());
    return std::unexpected(answer);
  } catch (const std::exception&) {
    // The exception's text is dropped, and the caller sees a plain network error.
    return std::unexpected(kIdentitySessionNetworkError);
  }
}

}  // namespace

// The two strings are taken by value, because the coroutine can outlive the caller's arguments.
// The app, the vault and the runtime are references and must outlive the task.
platform::Task<RefreshReply> refresh_identity_session(shell::Application& app, IdentitySessionVault& vault,
                                                      platform::Runtime& runtime,
                                                      std::string identity_base_url,
                                                      std::string device_installation_id) {
  auto endpoint = refresh_endpoint(identity_base_url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  if (auto valid = validate_installation_id(device_installation_id); !valid)
    co_return std::unexpected(valid.error());

  // Identifies a request for sharing. An installation id cannot contain a line break, so two
  // different pairs cannot give the same text.
  const std::string ask = *endpoint + "\n" + device_installation_id;
  // If A and B ask the same while A's exchange runs, B takes A's reply. C with another
  // installation id waits for it, discards it and joins again, this time leading unless somebody
  // else was faster.
  for (;;) {
    auto ticket = vault.join_refresh(ask);
    if (ticket.leads) {
      RefreshReply reply;
      try {
        // The lambda refers to the coroutine's own variables; they stay alive because the
        // coroutine waits for the exchange before it goes on.
        auto exchange = runtime.run_blocking([&app, &vault, &endpoint, &device_installation_id] {
          return exchange_refresh(app, vault, *endpoint, device_installation_id);
        });
        reply = co_await std::move(exchange);
      } catch (const std::exception&) {
        // An exception is turned into a reply and not passed on, so that the landing below still
        // happens.
        reply = std::unexpected(kIdentitySessionNetworkError);
      }
      // Landed whatever happened, or every later refresh would wait for this one for ever.
      vault.land_refresh(ticket, reply);
      co_return reply;
    }
    auto shared = co_await ticket.reply->get();
    // Without a shared reply there is nothing to hand on, so the waiter reports a network error
    // and does not start an exchange itself.
    if (!shared) co_return std::unexpected(kIdentitySessionNetworkError);
    if (ticket.same_ask) co_return std::move(*shared);
    // The flight asked for another endpoint or installation: this refresh makes its own exchange next.
  }
}

// Makes the three session functions callable under the names given here, all with the same window
// rule: the main window alone may call them.
void add_identity_session_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime) {
  const WindowRule windows = main_window_only(kIdentitySessionCallerForbidden);
  dispatcher.add(
      "refresh_identity_session", CommandMode::Sync, windows,
      [&runtime](shell::Application& app, IdentitySessionVault& vault, std::string identity_base_url,
                 std::string device_installation_id) {
        return refresh_identity_session(app, vault, runtime, std::move(identity_base_url),
                                        std::move(device_installation_id));
      },
      app_parameter, state_parameter<IdentitySessionVault>("vault"), argument<std::string>("identityBaseUrl"),
      argument<std::string>("deviceInstallationId"));
  dispatcher.add("install_identity_refresh_token", CommandMode::Sync, windows,
                 &install_identity_refresh_token, app_parameter,
                 state_parameter<IdentitySessionVault>("vault"), argument<SecretString>("refreshToken"),
                 argument<std::string>("tenantId"));
  dispatcher.add("clear_identity_refresh_token", CommandMode::Sync, windows, &clear_identity_refresh_token,
                 state_parameter<IdentitySessionVault>("vault"),
                 state_parameter<LocalAccountScope>("accountScope"));
}

#if VIR_TEST_FLAVOUR
// An empty optional removes the extra origin again. It counts only when refresh_endpoint is asked
// for the test flavour.
void set_identity_test_origin(std::optional<std::string> origin) {
  std::lock_guard lock(test_origin_mutex);
  test_origin = std::move(origin);
}
#endif

}  // namespace identity_session

}  // namespace vir
