#pragma once

// One program instance for journal tests: a temporary home (XDG directories), an in-memory keychain,
// a headless application with the windows `main` and `call-popup`, and the three registered states
// the journal commands take.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "identity/local_account_scope.h"
#include "ipc/ipc_dispatcher.h"
#include "journal/call_journal.h"
#include "journal/call_journal_storage.h"
#include "platform/keychain.h"
#include "platform/sqlite.h"
#include "platform/wall_clock.h"
#include "shell/application.h"
#include "shell/headless.h"
#include "support/printers.h"
#include "support/temp_home.h"

namespace vir::test {

inline constexpr std::string_view kTestBundle = "de.zez-ov.cti.test";
// The tests' clock; records end an hour before it unless a test says otherwise.
inline constexpr std::int64_t kNow = 1'800'000'000'000;
inline constexpr std::int64_t kDay = 86'400'000;

class JournalProgram {
 public:
  // A fresh process of the program over `home` (a restart keeps the home and the keychain); its clock
  // stands at kNow.
  JournalProgram(const TempHome& home, platform::InMemoryKeychain& keychain);
  ~JournalProgram();

  // The clock the program's commands read, and the time it stands at from now on.
  const platform::WallClock& clock() const { return clock_; }
  void set_now(std::int64_t epoch_ms) { now_.store(epoch_ms); }

  shell::Application& app() { return *app_; }
  CallJournalKeyState& keys() { return app_->state<CallJournalKeyState>(); }
  CallJournalStoragePreference& preference() { return app_->state<CallJournalStoragePreference>(); }
  LocalAccountScope& scope() { return app_->state<LocalAccountScope>(); }
  // The business operation scope in force, as the page would hand it back.
  platform::Uuid current_scope();

  // The commands as `main` calls them.
  CommandResult<void> upsert(const CallJournalWrite& record);
  CommandResult<std::vector<CallJournalEntry>> list(CallJournalFilter filter = {});
  CommandResult<std::uint64_t> count(CallJournalFilter filter = {});
  CommandResult<CallJournalEntry> read(const platform::Uuid& journal_id);
  CommandResult<void> delete_all();
  CommandResult<CallJournalStorageProjection> get_mode();
  CommandResult<CallJournalStorageProjection> set_mode(CallJournalStorageMode mode);

  // A call through the program's IPC command table, as the page of window `label` makes it.
  std::shared_ptr<shell::HeadlessBackend::Answer> ipc(std::string label, std::string command,
                                                      std::string body_json);

 private:
  // Before the command table, whose commands hold the clock.
  std::atomic<std::int64_t> now_{kNow};
  platform::WallClock clock_;
  std::unique_ptr<IpcDispatcher> dispatcher_;
  shell::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<shell::Application> app_;
};

// A valid record; `n` varies the call id and the end time.
CallJournalWrite sample_record(int n, std::int64_t ended_at_epoch_ms = kNow - 3'600'000);

std::filesystem::path persistent_path(const TempHome& home);
std::filesystem::path mode_file_path(const TempHome& home);
std::filesystem::path marker_path(const TempHome& home);
std::filesystem::path session_directory(const TempHome& home);

// Raw rows of a journal file, ordered by journal id: (journal_id, call_key_hash, ended_at, nonce,
// ciphertext, updated_at) as text for comparisons.
struct RawRow {
  std::string journal_id;
  std::string call_key_hash;
  std::int64_t ended_at = 0;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::int64_t updated_at = 0;
  friend bool operator==(const RawRow&, const RawRow&) = default;
};
std::vector<RawRow> raw_rows(const std::filesystem::path& journal);
void execute_sql(const std::filesystem::path& journal, const std::string& sql);

// The journal key stored in the keychain, decoded.
std::optional<platform::SecretBytes> keychain_key(platform::InMemoryKeychain& keychain);

std::uint32_t file_mode(const std::filesystem::path& path);

// A temporary home, an in-memory keychain and one running program over them; the clock stands at kNow.
class JournalTest : public ::testing::Test {
 protected:
  JournalTest();
  ~JournalTest() override;
  // Ends the program and starts a new process over the same home and keychain.
  void restart();

  TempHome home;
  platform::InMemoryKeychain keychain;
  std::unique_ptr<JournalProgram> program;
};

}  // namespace vir::test
