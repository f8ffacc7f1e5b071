#pragma once

// The identity session: the long-lived refresh token, kept only on the native side (keychain items of
// the vault's service and a wiping in-process cache), and the three commands around it: the sign-in
// hand-over, the sign-out of this device, and the session refresh at the identity service.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/code.h"
#include "platform/codec.h"
#include "platform/runtime.h"
#include "platform/secret.h"

namespace vir::platform {
class Keychain;
}

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class IpcDispatcher;
class LocalAccountScope;

inline constexpr Code kIdentitySessionCallerForbidden{"IDENTITY_SESSION_CALLER_FORBIDDEN"};
inline constexpr Code kIdentitySessionTokenInvalid{"IDENTITY_SESSION_TOKEN_INVALID"};
inline constexpr Code kIdentitySessionUrlInvalid{"IDENTITY_SESSION_URL_INVALID"};
inline constexpr Code kIdentitySessionUrlForbidden{"IDENTITY_SESSION_URL_FORBIDDEN"};
inline constexpr Code kIdentitySessionInstallationInvalid{"IDENTITY_SESSION_INSTALLATION_INVALID"};
inline constexpr Code kIdentitySessionNetworkError{"IDENTITY_SESSION_NETWORK_ERROR"};
inline constexpr Code kIdentitySessionResponseInvalid{"IDENTITY_SESSION_RESPONSE_INVALID"};
inline constexpr Code kIdentitySessionVaultUnavailable{"IDENTITY_SESSION_VAULT_UNAVAILABLE"};
inline constexpr Code kIdentitySessionVaultReadFailed{"IDENTITY_SESSION_VAULT_READ_FAILED"};
// Also a keychain delete at sign-out that failed: the token would otherwise come back at the next start.
inline constexpr Code kIdentitySessionVaultWriteFailed{"IDENTITY_SESSION_VAULT_WRITE_FAILED"};
// The identity service's own answers, passed on unchanged.
inline constexpr Code kAuthInvalid{"AUTH_INVALID"};
inline constexpr Code kAuthRevoked{"AUTH_REVOKED"};

inline constexpr std::string_view kRefreshTokenAccount = "refresh-token-v2";
inline constexpr std::string_view kLegacyRefreshTokenAccount = "refresh-token-v1";

struct SessionUser {
  platform::Uuid id;
  platform::Uuid tenant_id;
};

struct SessionDevice {
  platform::Uuid id;
  std::string status;
};

// The reply of refresh_identity_session: the issued session without its refresh token.
struct ActiveDesktopSession {
  std::string spec_version;
  std::string token_type;
  std::string access_token;
  std::uint64_t access_expires_in_seconds = 0;
  std::string refresh_expires_at;
  SessionUser user;
  SessionDevice device;
};

// What a refresh answers: the session, none when no refresh token is stored, or the failure's code.
using RefreshReply = std::expected<std::optional<ActiveDesktopSession>, Code>;

// The refresh token store. Two mutexes, never held together: the cache (held across the keychain
// reads of read()) and the read-suppression flag, which marks the keychain's content as stale for this
// run after a failed write or delete. Both come after the scope lock. A third, for the refresh in
// flight, is held with none of them.
class IdentitySessionVault {
 public:
  // No cached token, reads not suppressed; touches no keychain item. Uses the program's keychain, or
  // `keychain` when given.
  explicit IdentitySessionVault(std::string_view service);
  IdentitySessionVault(std::string_view service, platform::Keychain& keychain);

  IdentitySessionVault(const IdentitySessionVault&) = delete;
  IdentitySessionVault& operator=(const IdentitySessionVault&) = delete;

  // The keychain service: the bundle identifier followed by ".identity-session".
  const std::string& keychain_service() const { return service_; }

  // The cached token; else none while reads are suppressed; else the keychain's "refresh-token-v2",
  // falling back to the legacy "refresh-token-v1", cached once read.
  std::expected<std::optional<platform::SecretString>, Code> read();
  // Writes "refresh-token-v2" and caches the token, even when the write fails (reads are then
  // suppressed, so the stale keychain content is not read again this run).
  std::expected<void, Code> install(const platform::SecretString& token);
  // Drops the cached token and deletes both items. A delete that fails leaves reads suppressed and is
  // answered "IDENTITY_SESSION_VAULT_WRITE_FAILED".
  std::expected<void, Code> clear();

  // Refreshes that overlap share one exchange: the identity service rotates the token at every refresh,
  // so a second exchange would present a token that is no longer current. A refresh joins the one in
  // flight and waits for its reply: the same reply when both ask the same (endpoint and installation),
  // else it makes its own exchange afterwards. Waiting holds neither a lock nor a thread.
  struct RefreshTicket {
    std::shared_ptr<platform::SharedResult<RefreshReply>> reply;
    bool leads = false;     // no refresh was in flight: this one makes the exchange and lands it
    bool same_ask = false;  // the flight it joined asks what this one asks
  };
  RefreshTicket join_refresh(const std::string& ask);
  // Ends the flight, then hands `reply` to those waiting for it.
  void land_refresh(const RefreshTicket& ticket, const RefreshReply& reply);
#if VIR_TEST_FLAVOUR
  // Test seam: how many refreshes wait for the one in flight.
  std::size_t refreshes_waiting();
#endif

 private:
  platform::Keychain& keychain();

  const std::string service_;
  platform::Keychain* keychain_ = nullptr;  // null: the program's keychain
  std::mutex cache_mutex_;
  std::optional<platform::SecretString> cached_token_;
  std::mutex flag_mutex_;
  bool reads_suppressed_ = false;
  std::mutex flight_mutex_;
  std::string flight_ask_;
  std::shared_ptr<platform::SharedResult<RefreshReply>> flight_;
};

// Compact JSON in the order specVersion, tokenType, accessToken, accessExpiresInSeconds,
// refreshExpiresAt, user {id, tenantId}, device {id, status}; UUIDs lower-case hyphenated.
void to_json(nlohmann::ordered_json& json, const ActiveDesktopSession& session);

namespace identity_session {

enum class Flavour { Production, Test };
inline constexpr Flavour kBuildFlavour = VIR_TEST_FLAVOUR ? Flavour::Test : Flavour::Production;

// 43 to 512 bytes of UTF-8 without any Unicode white-space character.
std::expected<void, Code> validate_token(std::string_view token);
// 16 to 128 bytes of ASCII letters, digits, "_" and "-".
std::expected<void, Code> validate_installation_id(std::string_view installation_id);
// The refresh endpoint ("<origin>/v1/auth/refresh") for an identity base URL, which must be, once parsed
// and normalised, exactly an origin that `flavour` may send the refresh token to followed by "/": the
// production API origin in production; in the test flavour also http on 127.0.0.1 or localhost port
// 3101 and the staging identity origin.
std::expected<std::string, Code> refresh_endpoint(std::string_view identity_base_url,
                                                  Flavour flavour = kBuildFlavour);

// IPC commands.

// Sign-in hand-over (synchronous): binds the local data to `tenant_id` and stores the token. True when
// the previous account's data was purged.
std::expected<bool, Code> install_identity_refresh_token(shell::Application& app, IdentitySessionVault& vault,
                                                         platform::SecretString refresh_token,
                                                         std::string tenant_id);
// Sign-out of this device (synchronous).
std::expected<void, Code> clear_identity_refresh_token(IdentitySessionVault& vault,
                                                       LocalAccountScope& account_scope);
// Session restore and renewal, a task: the exchange (up to the 8 s request deadline) and the keychain
// run on `runtime`'s blocking threads. Refreshes that overlap share one exchange (see join_refresh).
// None when no refresh token is stored.
platform::Task<RefreshReply> refresh_identity_session(shell::Application& app, IdentitySessionVault& vault,
                                                      platform::Runtime& runtime,
                                                      std::string identity_base_url,
                                                      std::string device_installation_id);

// Adds the three commands to the IPC dispatcher's table; refreshes run on `runtime`.
void add_identity_session_commands(IpcDispatcher& dispatcher, platform::Runtime& runtime);

#if VIR_TEST_FLAVOUR
// Test seam: one more origin (for example "http://127.0.0.1:<port>" of an in-process identity double)
// that the test flavour accepts besides its own; nullopt removes it.
void set_identity_test_origin(std::optional<std::string> origin);
#endif

}  // namespace identity_session

}  // namespace vir
