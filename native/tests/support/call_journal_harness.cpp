/*
 * Runs the call journal inside a headless application with an in-memory keychain and a temporary
 * home. JournalProgram builds the application, then its wrappers hand the same app, keys,
 * preference and scope to the journal functions, while ipc() goes through the command dispatcher
 * instead. JournalTest keeps the home and keychain outside the program, so a restarted program
 * finds what the previous one left. The free functions go round the program and look at files, raw
 * rows and the stored key directly.
 */
#include "support/call_journal_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "journal/call_journal_migration.h"
#include "lib/commands.h"
#include "platform/codec.h"
#include "platform/runtime.h"
#include "shell/headless.h"

namespace vir::test {

namespace fs = std::filesystem;

// The clock reads now_ afresh on each call, as milliseconds since the epoch, so a test moves time
// by changing that value. The lambda captures this, so the object must stay at its address. The
// keychain is kept by pointer and must outlive the program.
JournalProgram::JournalProgram(const TempHome&, platform::InMemoryKeychain& keychain)
    : clock_(
          [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load())); }) {
  shell::ApplicationConfig config;
  config.bundle_identifier = std::string(kTestBundle);
  config.product_name = "Vir-Evazove";
  config.version = "0.1.13";
  shell::WindowConfig main;
  main.label = "main";
  config.windows.push_back(main);
  config.plugins.single_instance.enabled = false;
  config.argv = {"vir-evazove"};
  // Jobs run inline on the thread that submits them, so there is no worker thread to wait for.
  dispatcher_ = std::make_unique<IpcDispatcher>([](std::function<void()> job) { job(); });
  // The relay task's runtime; the journal tests never start it.
  static platform::Runtime relay_runtime(1);
  // The runtime is a function-local static: later programs share it, and it outlives the
  // dispatcher that is given it here.
  add_program_commands(*dispatcher_, relay_runtime, clock_);
  auto backend_owner = std::make_unique<shell::HeadlessBackend>();
  // Take the raw pointer now, because backend_owner is empty once it has been moved into build().
  auto* backend = backend_owner.get();
  backend_ = backend;
  shell::ApplicationBuilder builder;
  builder.invoke_handler(dispatcher_->handler());
  auto built = builder.build(std::move(config), std::move(backend_owner));
  if (!built) throw std::runtime_error(built.error().message);
  app_ = std::move(*built);
  if (!shell::HeadlessBackend::begin(*app_)) throw std::runtime_error("headless start failed");
  backend->run_pending();
  shell::WindowConfig popup;
  popup.label = "call-popup";
  popup.url = "/call-popup";
  if (!app_->create_window(popup)) throw std::runtime_error("call-popup window");
  backend->run_pending();

  // This state must be in place before the first journal call. The key state gets the caller's
  // keychain, not one of its own, which is what lets a key survive restart().
  app_->manage<CallJournalKeyState>(kTestBundle, &keychain);
  auto preference = CallJournalStoragePreference::create(*app_);
  if (!preference) throw std::runtime_error("preference path");
  app_->manage<CallJournalStoragePreference>(std::move(*preference));
  app_->manage<LocalAccountScope>();
}

JournalProgram::~JournalProgram() = default;

// The guard is released on return, so the result is a snapshot that does not follow a later change
// of scope.
platform::Uuid JournalProgram::current_scope() {
  auto guard = scope().guard_operation(std::nullopt, ScopeExpectation::Optional);
  return guard->scope();
}

// Pending work is run before returning, so the caller need not pump the backend itself before
// looking at the answer.
std::shared_ptr<shell::HeadlessBackend::Answer> JournalProgram::ipc(std::string label, std::string command,
                                                                    std::string body_json) {
  auto answer = backend_->invoke(std::move(label), std::move(command), std::move(body_json));
  backend_->run_pending();
  return answer;
}

JournalTest::JournalTest() { program = std::make_unique<JournalProgram>(home, keychain); }

// The program goes first, while the keychain it points to is still alive. The switch hook is
// global, so it is cleared here to keep one test's hook from firing in the next.
JournalTest::~JournalTest() {
  program.reset();
  call_journal::testing::set_switch_hook({});
}

// The explicit reset matters: assigning alone would construct the new program while the old one
// was still running on the same home.
void JournalTest::restart() {
  program.reset();
  program = std::make_unique<JournalProgram>(home, keychain);
}

CommandResult<void> JournalProgram::upsert(const CallJournalWrite& record) {
  return call_journal::upsert_call_journal(*app_, keys(), preference(), scope(), record, clock_);
}
CommandResult<std::vector<CallJournalEntry>> JournalProgram::list(CallJournalFilter filter) {
  return call_journal::list_call_journal(*app_, keys(), preference(), scope(), filter, clock_);
}
CommandResult<std::uint64_t> JournalProgram::count(CallJournalFilter filter) {
  return call_journal::count_call_journal(*app_, keys(), preference(), scope(), filter, clock_);
}
// The expected scope is looked up at call time, so this wrapper cannot present a stale one. A test
// for that case has to call read_call_journal_entry itself.
CommandResult<CallJournalEntry> JournalProgram::read(const platform::Uuid& journal_id) {
  return call_journal::read_call_journal_entry(*app_, keys(), preference(), scope(), journal_id,
                                               current_scope(), clock_);
}
CommandResult<void> JournalProgram::delete_all() {
  return call_journal::delete_call_journal(*app_, keys(), preference(), scope());
}
CommandResult<CallJournalStorageProjection> JournalProgram::get_mode() {
  return call_journal_storage::get_call_journal_storage_preference(preference(), keys(), scope());
}
CommandResult<CallJournalStorageProjection> JournalProgram::set_mode(CallJournalStorageMode mode) {
  return call_journal_storage::set_call_journal_storage_preference(*app_, preference(), keys(), scope(), mode,
                                                                   clock_);
}

// Reusing n repeats the call_id, while a new n gives another call. For n = 7 the record is
// "call-7", outbound, from +49301234567 to +49301000007. The start lies 60,000 ms before the end
// to agree with the duration of 60 seconds.
CallJournalWrite sample_record(int n, std::int64_t ended_at_epoch_ms) {
  CallJournalWrite record;
  record.call_id = "call-" + std::to_string(n);
  record.provider_key = "webex-calling";
  record.direction = n % 2 == 0 ? "inbound" : "outbound";
  record.status = "ended";
  record.remote_number = "+4930" + std::to_string(1000000 + n);
  record.local_number = "+49301234567";
  record.started_at_epoch_ms = ended_at_epoch_ms - 60'000;
  record.ended_at_epoch_ms = ended_at_epoch_ms;
  record.duration_seconds = 60;
  return record;
}

fs::path persistent_path(const TempHome& home) {
  return home.data_home() / kTestBundle / "call-journal-v1.sqlite3";
}
fs::path mode_file_path(const TempHome& home) {
  return home.config_home() / kTestBundle / "call-journal-storage-v1.json";
}
fs::path marker_path(const TempHome& home) {
  return home.config_home() / kTestBundle / "call-journal-storage-transition-v1.json";
}
fs::path session_directory(const TempHome& home) {
  return home.runtime_dir() / "vir-evazove-journal-v2" / kTestBundle;
}

// Reads the table as stored, without decrypting. Create::No makes a missing journal an error
// instead of an empty result, and the ordering lets two snapshots be compared row by row.
std::vector<RawRow> raw_rows(const fs::path& journal) {
  std::vector<RawRow> rows;
  auto db = platform::SqliteDatabase::open(journal, platform::SqliteDatabase::Create::No);
  if (!db) throw std::runtime_error("raw_rows: open");
  auto statement = db->prepare(
      "SELECT journal_id, call_key_hash, ended_at, nonce, ciphertext, updated_at FROM call_journal ORDER BY "
      "journal_id");
  if (!statement) throw std::runtime_error("raw_rows: prepare");
  while (true) {
    auto step = statement->step();
    if (!step) throw std::runtime_error("raw_rows: step");
    if (*step == platform::SqliteStep::Done) break;
    // Columns are fetched by zero-based position, so this list must keep the order of the SELECT
    // above.
    rows.push_back(RawRow{*statement->column_text(0), *statement->column_text(1), *statement->column_int64(2),
                          *statement->column_blob(3), *statement->column_blob(4),
                          *statement->column_int64(5)});
  }
  return rows;
}

// Create::Yes lets a test build a journal file that does not exist yet.
void execute_sql(const fs::path& journal, const std::string& sql) {
  auto db = platform::SqliteDatabase::open(journal, platform::SqliteDatabase::Create::Yes);
  if (!db || !db->execute(sql)) throw std::runtime_error("execute_sql: " + sql);
}

// The keychain holds the key as base64 text. An absent entry and one that does not decode both
// give nullopt.
std::optional<platform::SecretBytes> keychain_key(platform::InMemoryKeychain& keychain) {
  auto stored = keychain.stored(kTestBundle, call_journal::kKeychainAccount);
  if (!stored) return std::nullopt;
  auto decoded =
      platform::base64_decode(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()),
                              platform::Base64Variant::Standard);
  if (!decoded) return std::nullopt;
  return platform::SecretBytes(std::move(*decoded));
}

// lstat reports on a symbolic link itself, not its target. The mask drops the file type but keeps
// the setuid, setgid and sticky bits, so 0100600 becomes 0600. A result of 0 can also mean that
// the path could not be examined.
std::uint32_t file_mode(const fs::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

}  // namespace vir::test
