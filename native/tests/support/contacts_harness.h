#pragma once

// One program instance for contact tests: the journal harness's program (temporary home, headless
// application with `main` and `call-popup`, the journal states, the clock at kNow) plus the contact book's
// key state and the two capture switches, registered as the setup step registers them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contact_search.h"
#include "contacts/unknown_caller_contacts.h"
#include "platform/keychain.h"
#include "support/call_journal_harness.h"
#include "support/temp_home.h"

namespace vir::test {

inline constexpr std::string_view kContactsService = "de.zez-ov.cti.test.local-contacts";

struct CommandAnswer {
  int status = 0;
  std::string body;  // the JSON text as written, keys in their order
};

class ContactsProgram {
 public:
  // The journal uses `journal_keychain`; the contact book `book_keychain` (the same one unless given).
  ContactsProgram(const TempHome& home, platform::InMemoryKeychain& journal_keychain,
                  platform::Keychain* book_keychain = nullptr);

  JournalProgram& journal() { return journal_; }
  shell::Application& app() { return journal_.app(); }
  LocalContactBookKeyState& book() { return app().state<LocalContactBookKeyState>(); }
  UnknownCallerCapturePreference& local_switch() { return app().state<UnknownCallerCapturePreference>(); }
  UnknownCallerBusinessCapturePreference& business_switch() {
    return app().state<UnknownCallerBusinessCapturePreference>();
  }

  // The book commands as their allowed windows call them; the scope is the current one.
  CommandResult<LocalContactProjection> upsert(std::string phone_number, std::string display_name);
  CommandResult<std::optional<LocalContactProjection>> lookup(std::string phone_number,
                                                              std::optional<platform::Uuid> scope = {});
  CommandResult<SearchProjection> search(std::string query);
  CommandResult<HistoryContactSaveProjection> save_history(const platform::Uuid& journal_id,
                                                           std::string display_name);
  // The account purge's step, under the scope lock as the account change runs it.
  std::expected<void, Code> purge();

  // A journal record of `remote_number` and its journal id.
  platform::Uuid journal_record(const std::string& remote_number, int n = 1);

  // A call through the program's IPC command table from the page of window `label`.
  CommandAnswer ipc(std::string label, std::string command,
                    const nlohmann::json& arguments = nlohmann::json::object());

 private:
  JournalProgram journal_;
};

// Paths of the home's files.
std::filesystem::path book_path(const TempHome& home);
std::filesystem::path config_path(const TempHome& home, std::string_view name);

// The book key stored in `keychain`, decoded; none when absent or not a key.
std::optional<platform::SecretBytes> stored_book_key(platform::Keychain& keychain);

// A book of `count` contacts "+4930<n padded to 7>" named "Kontakt <n>", sealed with `key` and
// written to the book file as it is.
void write_book(const TempHome& home, const platform::SecretBytes& key, std::size_t count);
std::string numbered_phone(std::size_t n);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

// A temporary home, an in-memory keychain and a running program; the capture switch of the business
// side is on and the destination automatic, so that pop-up saves are allowed.
class ContactsTest : public ::testing::Test {
 protected:
  ContactsTest();
  // Ends the program and starts a new process over the same home and keychain.
  void restart();
  // Turns capture on the way the settings page does.
  void enable_capture();

  TempHome home;
  platform::InMemoryKeychain keychain;
  std::unique_ptr<ContactsProgram> program;
};

}  // namespace vir::test
