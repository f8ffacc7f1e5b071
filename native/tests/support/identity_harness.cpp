/*
 * Builds a headless application for account tests and lets them reach beneath it, to the scope
 * file on disk and the items in the in-memory keychain. The constructor registers the managed
 * states, builds and begins the application, runs its pending work and only then connects the
 * recorder. From there on the recorder's callbacks answer for the purge steps and recovery checks,
 * with results the test sets beforehand. Set-up failures are thrown, so a test never goes on with
 * half a harness.
 */
#include "support/identity_harness.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/codec.h"

namespace vir::test {

void AccountDataRecorder::register_with(LocalAccountScope& scope) {
  for (AccountPurgeStep step : kAccountPurgeOrder) {
    // The callbacks keep a pointer to this recorder, so it must outlive their use by the scope;
    // the harness declares it before the application, which is therefore destroyed first. The
    // mutex lets a test read or change the settings while a purge runs on another thread.
    scope.register_purge_step(step, [this, step](shell::Application&) -> std::expected<void, Code> {
      std::lock_guard lock(mutex_);
      // A failing step is not logged, so purged() lists only the steps that succeeded.
      if (failing_step_ == step) return std::unexpected(failing_code_);
      purged_.push_back(step);
      return {};
    });
  }
  scope.register_recovery_check(RecoveryCheck::PendingStorageTransition,
                                [this](shell::Application&) -> std::expected<bool, Code> {
                                  std::lock_guard lock(mutex_);
                                  return pending_transition_;
                                });
  scope.register_recovery_check(RecoveryCheck::PersistentJournalRecords,
                                [this](shell::Application&) -> std::expected<bool, Code> {
                                  std::lock_guard lock(mutex_);
                                  return journal_has_records_;
                                });
}

std::vector<AccountPurgeStep> AccountDataRecorder::purged() const {
  std::lock_guard lock(mutex_);
  return purged_;
}

void AccountDataRecorder::clear_log() {
  // Only the log is emptied; a failing step and the two recovery answers stay as set.
  std::lock_guard lock(mutex_);
  purged_.clear();
}

void AccountDataRecorder::fail_step(AccountPurgeStep step, std::optional<Code> code) {
  std::lock_guard lock(mutex_);
  if (code) {
    // There is one slot, so naming another step lets the earlier one succeed again.
    failing_step_ = step;
    failing_code_ = *code;
  } else {
    failing_step_.reset();
  }
}

void AccountDataRecorder::set_journal_has_records(bool value) {
  std::lock_guard lock(mutex_);
  journal_has_records_ = value;
}

void AccountDataRecorder::set_pending_transition(bool value) {
  std::lock_guard lock(mutex_);
  pending_transition_ = value;
}

// The service name is built from the member because the parameter has been moved from by then.
// This relies on bundle_identifier_ being declared before vault_service_.
IdentityHarness::IdentityHarness(std::string bundle_identifier)
    : bundle_identifier_(std::move(bundle_identifier)),
      vault_service_(bundle_identifier_ + ".identity-session") {
  shell::ApplicationBuilder builder;
  if (!builder.manage<LocalAccountScope>(keychain_) ||
      !builder.manage<IdentitySessionVault>(vault_service_, keychain_))
    throw std::runtime_error("IdentityHarness: states not registered");

  shell::ApplicationConfig config;
  config.bundle_identifier = bundle_identifier_;
  config.product_name = "Vir-Evazove";
  config.version = "0.1.13";
  for (const char* label : {"main", "call-popup"}) {
    shell::WindowConfig window;
    window.label = label;
    // Gives "/" for the main window and "/call-popup" for the other.
    window.url = std::string("/") + (std::string_view(label) == "main" ? "" : label);
    config.windows.push_back(window);
  }
  config.plugins.single_instance.enabled = false;
  config.plugins.deep_link.enabled = false;
  config.plugins.autostart.enabled = false;
  config.argv = {"vir-evazove"};

  auto backend = std::make_unique<shell::HeadlessBackend>();
  // Taken before the move leaves `backend` empty; the pending work is run through it further down.
  shell::HeadlessBackend* headless = backend.get();
  auto built = builder.build(std::move(config), std::move(backend));
  if (!built) throw std::runtime_error("IdentityHarness: " + built.error().message);
  app_ = std::move(*built);
  if (auto begun = shell::HeadlessBackend::begin(*app_); !begun)
    throw std::runtime_error("IdentityHarness: " + begun.error().message);
  headless->run_pending();
  // Comes after the start, so the log holds nothing from the application's own start-up.
  recorder_.register_with(scope());
}

IdentityHarness::~IdentityHarness() = default;

shell::Window IdentityHarness::window(std::string_view label) {
  auto found = app_->get_window(label);
  if (!found) throw std::runtime_error("IdentityHarness: no window " + std::string(label));
  return *found;
}

std::filesystem::path IdentityHarness::config_dir() const { return home_.config_home() / bundle_identifier_; }

std::filesystem::path IdentityHarness::scope_file() const {
  return config_dir() / kLocalAccountScopeFileName;
}

std::optional<std::string> IdentityHarness::scope_file_content() const {
  // Binary mode keeps the content byte for byte. An existing but empty file gives an empty string,
  // not nullopt.
  std::ifstream in(scope_file(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void IdentityHarness::write_scope_file(std::string_view content) const {
  // A test may write the file before anything has created the directory; an existing one is no
  // error.
  std::filesystem::create_directories(config_dir());
  std::ofstream out(scope_file(), std::ios::binary | std::ios::trunc);
  out << content;
}

// The guard ends with this call, so the returned id is a snapshot that a later account change can
// outdate.
platform::Uuid IdentityHarness::current_scope() {
  auto guard = scope().guard_operation(std::nullopt, ScopeExpectation::Optional);
  if (!guard) throw std::runtime_error("IdentityHarness: scope unavailable");
  return guard->scope();
}

std::optional<std::string> IdentityHarness::stored_token(std::string_view account) const {
  // Asks the keychain directly, past the vault, so a test sees what was really stored.
  auto stored = keychain_.stored(vault_service_, account);
  if (!stored) return std::nullopt;
  return text_of(*stored);
}

void IdentityHarness::put_token(std::string_view account, std::string_view token) {
  keychain_.put(vault_service_, account, bytes_of(token));
}

std::string text_of(const platform::SecretBytes& bytes) {
  return std::string(bytes.value().begin(), bytes.value().end());
}

platform::SecretBytes bytes_of(std::string_view text) {
  return platform::secret_bytes_from(platform::byte_span(text));
}

platform::Uuid uuid(std::string_view text) {
  auto parsed = platform::parse_uuid(text);
  // Turns a mistyped literal in a test into an error that names it.
  if (!parsed) throw std::runtime_error("not a UUID: " + std::string(text));
  return *parsed;
}

}  // namespace vir::test
