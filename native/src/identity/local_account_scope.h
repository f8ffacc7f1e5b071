#pragma once

// The local account scope binds everything kept on the device to one tenant of the identity service,
// and gives every account-sensitive operation a way to prove that the account has not changed under it.
//
// - The persisted tenant lives in "local-account-scope-v1.json" in the application configuration
//   directory, cached in memory behind the cache lock.
// - The business operation scope is a random version-4 UUID behind the scope lock, renewed whenever the
//   signed-in identity may have changed. The web UI fetches it with get_business_operation_scope and
//   hands it back as expectedAccountScope; guard_operation compares it under the scope lock.
//
// Lock order, outer to inner: the scope lock, then the cache lock or any lock of the journal, the
// contact book, the business credential vault, the OAuth state and the identity vault. The scope lock is
// not reentrant: whoever holds a guard must not call guard_operation again, nor a command that does.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/code.h"
#include "platform/codec.h"
#include "platform/secret.h"

namespace vir::platform {
class Keychain;
}

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class IdentitySessionVault;
class IpcDispatcher;

inline constexpr Code kLocalAccountScopeUnavailable{"LOCAL_ACCOUNT_SCOPE_UNAVAILABLE"};
inline constexpr Code kLocalAccountScopePathUnavailable{"LOCAL_ACCOUNT_SCOPE_PATH_UNAVAILABLE"};
inline constexpr Code kLocalAccountScopeReadFailed{"LOCAL_ACCOUNT_SCOPE_READ_FAILED"};
inline constexpr Code kLocalAccountScopeInvalid{"LOCAL_ACCOUNT_SCOPE_INVALID"};
inline constexpr Code kLocalAccountScopeWriteFailed{"LOCAL_ACCOUNT_SCOPE_WRITE_FAILED"};
inline constexpr Code kLocalAccountScopeMigrationFailed{"LOCAL_ACCOUNT_SCOPE_MIGRATION_FAILED"};
inline constexpr Code kLocalAccountScopeRecoveryRequired{"LOCAL_ACCOUNT_SCOPE_RECOVERY_REQUIRED"};
// A purge step or recovery check that no module has registered. A complete program registers all of
// them at start-up, so this only shows up in a build that lacks a module.
inline constexpr Code kLocalAccountScopePurgeUnavailable{"LOCAL_ACCOUNT_SCOPE_PURGE_UNAVAILABLE"};
inline constexpr Code kBusinessConnectorAccountChanged{"BUSINESS_CONNECTOR_ACCOUNT_CHANGED"};
inline constexpr Code kBusinessConnectorForbidden{"BUSINESS_CONNECTOR_FORBIDDEN"};

inline constexpr std::string_view kLocalAccountScopeFileName = "local-account-scope-v1.json";

// The tenant whose data is on the device, as far as the program knows.
struct StoredTenant {
  enum class Kind {
    NoTenant,
    Tenant,
    // Only from the legacy keychain migration; every decision treats it like NoTenant.
    UnknownTenant,
  };
  Kind kind = Kind::NoTenant;
  platform::Uuid id{};  // Kind::Tenant only

  static StoredTenant none() { return {}; }
  static StoredTenant of(const platform::Uuid& id) { return {Kind::Tenant, id}; }
  static StoredTenant unknown() { return {Kind::UnknownTenant, {}}; }
  friend bool operator==(const StoredTenant&, const StoredTenant&) = default;
};

// Whether an operation must present the scope it was given.
enum class ScopeExpectation { Optional, Required };

// The held scope lock. The holder reads the current business operation scope through it; dropping it
// releases the lock.
class ScopeGuard {
 public:
  ScopeGuard(ScopeGuard&&) = default;
  ScopeGuard& operator=(ScopeGuard&&) = default;

  const platform::Uuid& scope() const { return *scope_; }

 private:
  friend class LocalAccountScope;
  ScopeGuard(std::unique_lock<std::mutex> lock, platform::Uuid& scope)
      : lock_(std::move(lock)), scope_(&scope) {}

  std::unique_lock<std::mutex> lock_;
  platform::Uuid* scope_;
};

// ---------------------------------------------------------------------------------------------------
// The account purge: every local datum of the previous account, deleted in this order when a sign-in or
// a refresh finds another tenant. The first failure stops the purge and its code is the answer. Each
// module registers its step at start-up (LocalAccountScope::register_purge_step) with the function named
// here; each step treats data that is already gone as done, so a repeated purge completes.
enum class AccountPurgeStep {
  // business_connectors::clear_all_business_credentials: keychain credentials, local tabular datasets.
  BusinessCredentials,
  // BusinessOAuthState::clear: the pending business OAuth contexts.
  BusinessOAuthContexts,
  // call_journal::purge_account_journal: journal files, session-only journal, transition marker, key.
  CallJournal,
  // unknown_caller_contacts::purge_account_contacts: the local contact book and its key.
  LocalContacts,
  // contact_destination::purge: the contact destination preference.
  ContactDestination,
  // popup_layout_store::delete_account_popup_layout: the pop-up layout.
  PopupLayout,
};
inline constexpr std::array kAccountPurgeOrder = {
    AccountPurgeStep::BusinessCredentials, AccountPurgeStep::BusinessOAuthContexts,
    AccountPurgeStep::CallJournal,         AccountPurgeStep::LocalContacts,
    AccountPurgeStep::ContactDestination,  AccountPurgeStep::PopupLayout,
};
using AccountPurgeFn = std::function<std::expected<void, Code>(shell::Application&)>;

// What a sign-in without a known tenant asks before it purges: local data that would be lost.
enum class RecoveryCheck {
  // CallJournalStoragePreference::has_pending_transition: a journal storage switch is pending.
  PendingStorageTransition,
  // call_journal::persistent_journal_has_records: the persistent journal holds records.
  PersistentJournalRecords,
};
inline constexpr std::array kRecoveryCheckOrder = {RecoveryCheck::PendingStorageTransition,
                                                   RecoveryCheck::PersistentJournalRecords};
// True when the data exists (the sign-in is then refused); takes no lock.
using RecoveryCheckFn = std::function<std::expected<bool, Code>(shell::Application&)>;

// ---------------------------------------------------------------------------------------------------

class LocalAccountScope {
 public:
  // Cache not loaded, a fresh random version-4 UUID as the business operation scope. Touches no file and
  // no keychain item. The legacy migration uses the program's keychain, or `keychain` when given.
  LocalAccountScope();
  explicit LocalAccountScope(platform::Keychain& keychain);

  LocalAccountScope(const LocalAccountScope&) = delete;
  LocalAccountScope& operator=(const LocalAccountScope&) = delete;

  // Takes the scope lock. A required scope that is missing, or an expected one that differs from the
  // current one, gives "BUSINESS_CONNECTOR_ACCOUNT_CHANGED" (the lock is released first).
  std::expected<ScopeGuard, Code> guard_operation(std::optional<platform::Uuid> expected,
                                                  ScopeExpectation expectation);

  // The persisted tenant (never "not loaded"); read from the file once, then from the cache. On the
  // production bundle a missing file runs the migration of the legacy keychain item. Call under a guard.
  std::expected<StoredTenant, Code> read(shell::Application& app);
  // Replaces the file, then the cache. Call under a guard.
  std::expected<void, Code> write(shell::Application& app, const platform::Uuid& tenant);

  // Sign-in with a freshly issued refresh token for `tenant`: renews the scope, purges when the tenant
  // changes, stores the tenant and the token. True when another account's data was purged.
  std::expected<bool, Code> prepare_login(shell::Application& app, const platform::Uuid& tenant,
                                          IdentitySessionVault& vault, const platform::SecretString& token);
  // Stores the result of a session refresh noted under `expected`; refuses with
  // "BUSINESS_CONNECTOR_ACCOUNT_CHANGED" when the scope changed since. True when data was purged.
  std::expected<bool, Code> prepare_refresh(shell::Application& app, const platform::Uuid& tenant,
                                            const platform::Uuid& expected, IdentitySessionVault& vault,
                                            const platform::SecretString& token);
  // Sign-out (no expected scope) or a revoked session (the noted scope): renews the scope and empties
  // the identity vault. The tenant file and all local data stay.
  std::expected<void, Code> clear_session(std::optional<platform::Uuid> expected,
                                          IdentitySessionVault& vault);

  // Registration of the other modules' parts of an account change; at start-up, before any command.
  void register_purge_step(AccountPurgeStep step, AccountPurgeFn purge);
  void register_recovery_check(RecoveryCheck check, RecoveryCheckFn has_data);

 private:
  struct Cache {
    std::mutex mutex;
    std::optional<StoredTenant> tenant;  // nullopt: not loaded
  };

  std::expected<StoredTenant, Code> load(shell::Application& app);
  std::expected<void, Code> renew(ScopeGuard& guard);
  std::expected<void, Code> purge(shell::Application& app);
  std::expected<bool, Code> recovery_required(shell::Application& app);
  platform::Keychain& keychain();

  platform::Keychain* keychain_ = nullptr;  // null: the program's keychain
  Cache cache_;
  std::mutex scope_mutex_;  // the scope lock
  platform::Uuid scope_;
  std::mutex registry_mutex_;
  std::array<AccountPurgeFn, kAccountPurgeOrder.size()> purge_steps_;
  std::array<RecoveryCheckFn, kRecoveryCheckOrder.size()> recovery_checks_;
};

namespace local_account_scope {

// "local-account-scope-v1.json" in the application configuration directory.
std::expected<std::filesystem::path, Code> scope_path(shell::Application& app);

// Writes {"version":1,"tenantId":"<lower-case uuid>"} to the ".next" sibling, restricts it to 0600 and
// renames it over `path`, creating the parent directories first.
std::expected<void, Code> write_persisted_scope(const std::filesystem::path& path,
                                                const platform::Uuid& tenant);

// IPC command (synchronous): the current business operation scope, lower-case hyphenated.
std::expected<std::string, Code> get_business_operation_scope(LocalAccountScope& scope);

// Adds get_business_operation_scope to the IPC dispatcher's table.
void add_local_account_scope_commands(IpcDispatcher& dispatcher);

}  // namespace local_account_scope

}  // namespace vir
