#include "identity/local_account_scope.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "context/application_config.h"
#include "identity/credential_vault_access.h"
#include "identity/identity_session.h"
#include "ipc/ipc_dispatcher.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/keychain.h"
#include "shell/application.h"

namespace vir {
namespace {

// The tenant of versions that kept it in the keychain; read only, never deleted.
constexpr std::string_view kLegacyTenantService = "de.zez-ov.cti.identity-session";
constexpr std::string_view kLegacyTenantAccount = "local-account-tenant-v1";
// Far more than the record ever needs; a bigger file is not a valid record.
constexpr std::size_t kMaxScopeFileBytes = 4096;

platform::Uuid fresh_scope() {
  // Without a working random source nothing of the program is safe to run.
  return platform::make_uuid_v4().value();
}

std::expected<platform::Uuid, Code> parse_persisted_scope(std::string_view text) {
  auto value = platform::parse_json(text, kMaxScopeFileBytes);
  if (!value) return std::unexpected(kLocalAccountScopeInvalid);
  platform::JsonRecordReader reader(*value);
  const std::uint64_t version = reader.required_uint("version", 255);
  const std::string tenant_text = reader.required_string("tenantId", 64);
  if (!reader.finish() || version != 1) return std::unexpected(kLocalAccountScopeInvalid);
  auto tenant = platform::parse_uuid(tenant_text);
  if (!tenant) return std::unexpected(kLocalAccountScopeInvalid);
  return *tenant;
}

std::string text_of(const platform::SecretBytes& bytes) {
  return std::string(bytes.value().begin(), bytes.value().end());
}

}  // namespace

LocalAccountScope::LocalAccountScope() : scope_(fresh_scope()) {}

LocalAccountScope::LocalAccountScope(platform::Keychain& keychain)
    : keychain_(&keychain), scope_(fresh_scope()) {}

platform::Keychain& LocalAccountScope::keychain() {
  return keychain_ != nullptr ? *keychain_ : platform::system_keychain();
}

std::expected<ScopeGuard, Code> LocalAccountScope::guard_operation(std::optional<platform::Uuid> expected,
                                                                   ScopeExpectation expectation) {
  std::unique_lock lock(scope_mutex_);
  if (!expected && expectation == ScopeExpectation::Required)
    return std::unexpected(kBusinessConnectorAccountChanged);
  if (expected && *expected != scope_) return std::unexpected(kBusinessConnectorAccountChanged);
  return ScopeGuard(std::move(lock), scope_);
}

std::expected<void, Code> LocalAccountScope::renew(ScopeGuard& guard) {
  auto uuid = platform::make_uuid_v4();
  if (!uuid) return std::unexpected(kLocalAccountScopeUnavailable);
  *guard.scope_ = *uuid;
  return {};
}

std::expected<StoredTenant, Code> LocalAccountScope::read(shell::Application& app) {
  try {
    {
      std::lock_guard lock(cache_.mutex);
      if (cache_.tenant) return *cache_.tenant;
    }
    // The cache lock is not held across the file and keychain work; callers hold the scope lock, which
    // keeps two loads apart.
    auto loaded = load(app);
    if (!loaded) return loaded;
    std::lock_guard lock(cache_.mutex);
    cache_.tenant = *loaded;
    return loaded;
  } catch (const std::exception&) {
    return std::unexpected(kLocalAccountScopeUnavailable);
  }
}

std::expected<StoredTenant, Code> LocalAccountScope::load(shell::Application& app) {
  auto path = local_account_scope::scope_path(app);
  if (!path) return std::unexpected(path.error());

  auto text = platform::read_file(*path, kMaxScopeFileBytes);
  if (text) {
    auto tenant = parse_persisted_scope(*text);
    if (!tenant) return std::unexpected(tenant.error());
    return StoredTenant::of(*tenant);
  }
  if (text.error() == platform::FileError::TooLarge) return std::unexpected(kLocalAccountScopeInvalid);
  if (text.error() != platform::FileError::NotFound) return std::unexpected(kLocalAccountScopeReadFailed);
  if (app.config().bundle_identifier != kProductionBundleIdentifier) return StoredTenant::none();

  // Versions before the file kept the tenant in the keychain. Copy it over once; the item stays.
  auto legacy = keychain().read(kLegacyTenantService, kLegacyTenantAccount);
  if (legacy) {
    auto tenant = platform::parse_uuid(text_of(*legacy));
    if (!tenant) return StoredTenant::unknown();
    if (auto written = local_account_scope::write_persisted_scope(*path, *tenant); !written)
      return std::unexpected(written.error());
    return StoredTenant::of(*tenant);
  }
  if (legacy.error() == platform::KeychainError::NotFound) return StoredTenant::none();
  if (credential_vault_access::is_temporarily_unavailable(legacy.error())) {
    // A locked keychain may still hold the item: unknown unless the keychain cannot work at all.
    if (!credential_vault_access::persistent_storage_is_available(keychain(), kLegacyTenantService))
      return std::unexpected(kLocalAccountScopeMigrationFailed);
    return StoredTenant::unknown();
  }
  return StoredTenant::unknown();
}

std::expected<void, Code> LocalAccountScope::write(shell::Application& app, const platform::Uuid& tenant) {
  try {
    auto path = local_account_scope::scope_path(app);
    if (!path) return std::unexpected(path.error());
    if (auto written = local_account_scope::write_persisted_scope(*path, tenant); !written) return written;
    std::lock_guard lock(cache_.mutex);
    cache_.tenant = StoredTenant::of(tenant);
    return {};
  } catch (const std::exception&) {
    return std::unexpected(kLocalAccountScopeUnavailable);
  }
}

void LocalAccountScope::register_purge_step(AccountPurgeStep step, AccountPurgeFn purge) {
  std::lock_guard lock(registry_mutex_);
  purge_steps_[static_cast<std::size_t>(step)] = std::move(purge);
}

void LocalAccountScope::register_recovery_check(RecoveryCheck check, RecoveryCheckFn has_data) {
  std::lock_guard lock(registry_mutex_);
  recovery_checks_[static_cast<std::size_t>(check)] = std::move(has_data);
}

std::expected<void, Code> LocalAccountScope::purge(shell::Application& app) {
  for (AccountPurgeStep step : kAccountPurgeOrder) {
    AccountPurgeFn run;
    {
      std::lock_guard lock(registry_mutex_);
      run = purge_steps_[static_cast<std::size_t>(step)];
    }
    // A step that nobody registered must not count as done: that account's data could still be there.
    if (!run) return std::unexpected(kLocalAccountScopePurgeUnavailable);
    if (auto done = run(app); !done) return done;
  }
  return {};
}

std::expected<bool, Code> LocalAccountScope::recovery_required(shell::Application& app) {
  for (RecoveryCheck check : kRecoveryCheckOrder) {
    RecoveryCheckFn has_data;
    {
      std::lock_guard lock(registry_mutex_);
      has_data = recovery_checks_[static_cast<std::size_t>(check)];
    }
    if (!has_data) return std::unexpected(kLocalAccountScopePurgeUnavailable);
    auto found = has_data(app);
    if (!found) return std::unexpected(found.error());
    if (*found) return true;
  }
  return false;
}

std::expected<bool, Code> LocalAccountScope::prepare_login(shell::Application& app,
                                                           const platform::Uuid& tenant,
                                                           IdentitySessionVault& vault,
                                                           const platform::SecretString& token) {
  try {
    auto guard = guard_operation(std::nullopt, ScopeExpectation::Optional);
    if (!guard) return std::unexpected(guard.error());
    // Before anything else: every sign-in that gets this far invalidates the scopes the web UI holds.
    if (auto renewed = renew(*guard); !renewed) return std::unexpected(renewed.error());

    auto stored = read(app);
    if (!stored) return std::unexpected(stored.error());
    if (stored->kind == StoredTenant::Kind::Tenant && stored->id == tenant) {
      if (auto installed = vault.install(token); !installed) return std::unexpected(installed.error());
      return false;
    }
    if (stored->kind != StoredTenant::Kind::Tenant) {
      // Data of an unknown account must not be deleted silently.
      auto required = recovery_required(app);
      if (!required) return std::unexpected(required.error());
      if (*required) return std::unexpected(kLocalAccountScopeRecoveryRequired);
    }
    if (auto purged = purge(app); !purged) return std::unexpected(purged.error());
    if (auto written = write(app, tenant); !written) return std::unexpected(written.error());
    if (auto installed = vault.install(token); !installed) return std::unexpected(installed.error());
    return true;
  } catch (const std::exception&) {
    return std::unexpected(kLocalAccountScopeUnavailable);
  }
}

std::expected<bool, Code> LocalAccountScope::prepare_refresh(shell::Application& app,
                                                             const platform::Uuid& tenant,
                                                             const platform::Uuid& expected,
                                                             IdentitySessionVault& vault,
                                                             const platform::SecretString& token) {
  try {
    // A sign-in, sign-out or account change since the refresh began: the rotated token belongs to a
    // session that is no longer current and is dropped.
    auto guard = guard_operation(expected, ScopeExpectation::Optional);
    if (!guard) return std::unexpected(guard.error());

    auto decide = [&]() -> std::expected<bool, Code> {
      auto stored = read(app);
      if (!stored) return std::unexpected(stored.error());
      if (stored->kind == StoredTenant::Kind::Tenant && stored->id == tenant) return false;
      if (auto renewed = renew(*guard); !renewed) return std::unexpected(renewed.error());
      if (stored->kind == StoredTenant::Kind::Tenant) {
        if (auto purged = purge(app); !purged) return std::unexpected(purged.error());
        if (auto written = write(app, tenant); !written) return std::unexpected(written.error());
        return true;
      }
      // No known tenant: bind the existing data to the issued one, without a purge.
      if (auto written = write(app, tenant); !written) return std::unexpected(written.error());
      return false;
    };
    auto decided = decide();
    // The service has rotated the token already; the one in the keychain is spent. Keep the new one even
    // when a step above failed: the tenant file still names the old tenant, so the next refresh or
    // sign-in runs the purge again before any data is used.
    auto installed = vault.install(token);
    if (!decided) return decided;
    if (!installed) return std::unexpected(installed.error());
    return *decided;
  } catch (const std::exception&) {
    return std::unexpected(kLocalAccountScopeUnavailable);
  }
}

std::expected<void, Code> LocalAccountScope::clear_session(std::optional<platform::Uuid> expected,
                                                           IdentitySessionVault& vault) {
  try {
    // A late revocation answer for an older session must not sign out a newer one.
    auto guard = guard_operation(expected, ScopeExpectation::Optional);
    if (!guard) return std::unexpected(guard.error());
    if (auto renewed = renew(*guard); !renewed) return renewed;
    return vault.clear();
  } catch (const std::exception&) {
    return std::unexpected(kLocalAccountScopeUnavailable);
  }
}

namespace local_account_scope {

std::expected<std::filesystem::path, Code> scope_path(shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kLocalAccountScopePathUnavailable);
  return *directory / kLocalAccountScopeFileName;
}

std::expected<void, Code> write_persisted_scope(const std::filesystem::path& path,
                                                const platform::Uuid& tenant) {
  if (!path.has_parent_path() || !path.has_filename())
    return std::unexpected(kLocalAccountScopePathUnavailable);
  const std::filesystem::path directory = path.parent_path();
  if (!platform::create_owner_only_directories(directory))
    return std::unexpected(kLocalAccountScopeWriteFailed);

  nlohmann::ordered_json record;
  record["version"] = 1;
  record["tenantId"] = platform::format_uuid(tenant);
  auto bytes = platform::write_json(record);
  if (!bytes) return std::unexpected(kLocalAccountScopeInvalid);

  // Created 0600 from its first byte and synced before the rename: a crash must not leave an empty
  // tenant file, which would refuse every sign-in until removed by hand.
  std::filesystem::path next = path;
  next += ".next";
  if (!platform::write_file_in_place(next, *bytes, platform::Mode::OwnerOnly, platform::Sync::Yes))
    return std::unexpected(kLocalAccountScopeWriteFailed);
  std::error_code error;
  std::filesystem::rename(next, path, error);
  if (error) return std::unexpected(kLocalAccountScopeWriteFailed);
  // The rename has happened; a directory that cannot be synced does not undo it.
  (void)platform::sync_directory(directory);
  return {};
}

std::expected<std::string, Code> get_business_operation_scope(LocalAccountScope& scope) {
  auto guard = scope.guard_operation(std::nullopt, ScopeExpectation::Optional);
  if (!guard) return std::unexpected(guard.error());
  const platform::Uuid current = guard->scope();
  return platform::format_uuid(current);
}

void add_local_account_scope_commands(IpcDispatcher& dispatcher) {
  dispatcher.add("get_business_operation_scope", CommandMode::Sync,
                 main_window_only(kBusinessConnectorForbidden), &get_business_operation_scope,
                 state_parameter<LocalAccountScope>("scope"));
}

}  // namespace local_account_scope

}  // namespace vir
