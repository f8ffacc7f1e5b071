/*
 * Drives the contact book's functions inside a journal test program, and prepares or inspects the
 * files and keychain items behind them. ContactsProgram owns a JournalProgram and adds its own
 * states to that application; its methods then pass these on together with the journal's scope,
 * keys and clock. The free functions need no running program, so a test can write a book
 * beforehand or look at what a command left. ContactsTest keeps home and keychain across a restart
 * and replaces only the program.
 */
#include "support/contacts_harness.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/codec.h"

namespace vir::test {

namespace fs = std::filesystem;

ContactsProgram::ContactsProgram(const TempHome& home, platform::InMemoryKeychain& journal_keychain,
                                 platform::Keychain* book_keychain)
    : journal_(home, journal_keychain) {
  app().manage<LocalContactBookKeyState>(kContactsService, kTestBundle,
                                         book_keychain != nullptr ? book_keychain : &journal_keychain);
  // Both switches are created from `app()`, which exists because `journal_` is constructed first.
  // If either fails, the constructor throws before a command can run.
  auto local = UnknownCallerCapturePreference::create(app());
  auto business = UnknownCallerBusinessCapturePreference::create(app());
  if (!local || !business) throw std::runtime_error("capture switch paths");
  app().manage<UnknownCallerCapturePreference>(std::move(*local));
  app().manage<UnknownCallerBusinessCapturePreference>(std::move(*business));
}

CommandResult<LocalContactProjection> ContactsProgram::upsert(std::string phone_number,
                                                              std::string display_name) {
  return unknown_caller_contacts::upsert_local_contact(app(), book(), local_switch(), business_switch(),
                                                       std::move(phone_number), std::move(display_name),
                                                       journal_.clock());
}

CommandResult<std::optional<LocalContactProjection>> ContactsProgram::lookup(
    std::string phone_number, std::optional<platform::Uuid> scope) {
  return unknown_caller_contacts::lookup_local_contact(app(), book(), journal_.scope(),
                                                       std::move(phone_number), scope);
}

CommandResult<SearchProjection> ContactsProgram::search(std::string query) {
  return unknown_caller_contacts::search_local_contacts(app(), book(), journal_.scope(), std::move(query),
                                                        journal_.current_scope());
}

CommandResult<HistoryContactSaveProjection> ContactsProgram::save_history(const platform::Uuid& journal_id,
                                                                          std::string display_name) {
  HistoryContactSaveInput input{journal_id, std::move(display_name), journal_.current_scope()};
  return unknown_caller_contacts::save_history_local_contact(app(), book(), journal_.scope(), journal_.keys(),
                                                             journal_.preference(), std::move(input),
                                                             journal_.clock());
}

std::expected<void, Code> ContactsProgram::purge() {
  // The guard lives until the return expression has finished, so the purge runs under the scope
  // lock. Without a guard nothing is purged and its error code is passed on.
  auto guard = journal_.scope().guard_operation(std::nullopt, ScopeExpectation::Optional);
  if (!guard) return std::unexpected(guard.error());
  return unknown_caller_contacts::purge_account_contacts(app(), book());
}

platform::Uuid ContactsProgram::journal_record(const std::string& remote_number, int n) {
  CallJournalWrite record = sample_record(n);
  record.remote_number = remote_number;
  if (!journal_.upsert(record)) throw std::runtime_error("journal record");
  // The upsert returns no id, so the record is found by its number. The first listed match wins:
  // give each record its own number, and its own `n` too, since `n` varies the call id.
  auto entries = journal_.list();
  if (!entries) throw std::runtime_error("journal list");
  for (const CallJournalEntry& entry : *entries)
    if (entry.remote_number == remote_number) return entry.journal_id;
  throw std::runtime_error("journal record not listed");
}

CommandAnswer ContactsProgram::ipc(std::string label, std::string command, const nlohmann::json& arguments) {
  auto answer = journal_.ipc(std::move(label), std::move(command), arguments.dump());
  if (!answer->status) return {};
  return {*answer->status, answer->body_json};
}

fs::path book_path(const TempHome& home) { return home.data_home() / kTestBundle / kContactBookFileName; }

fs::path config_path(const TempHome& home, std::string_view name) {
  return home.config_home() / kTestBundle / name;
}

std::optional<platform::SecretBytes> stored_book_key(platform::Keychain& keychain) {
  auto stored = keychain.read(kContactsService, kContactBookKeyAccount);
  if (!stored) return std::nullopt;
  auto key = unknown_caller_contacts::decode_key(
      std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::string numbered_phone(std::size_t n) {
  std::string digits = std::to_string(n);
  // Pads to seven digits: 42 becomes `+49300000042`. The min keeps the unsigned subtraction from
  // wrapping when `n` has more than seven digits; such a number is appended unpadded.
  return "+4930" + std::string(7 - std::min<std::size_t>(7, digits.size()), '0') + digits;
}

void write_book(const TempHome& home, const platform::SecretBytes& key, std::size_t count) {
  StoredContactBook book;
  book.contacts.reserve(count);
  for (std::size_t n = 0; n < count; ++n)
    book.contacts.push_back(StoredContact{numbered_phone(n), "Kontakt " + std::to_string(n), kNow});
  // Goes past upsert and its switches, so a large book costs one seal and one write. The program
  // needs this same key to open it.
  auto envelope = unknown_caller_contacts::seal_contact_book(book, key);
  if (!envelope) throw std::runtime_error("seal");
  fs::create_directories(book_path(home).parent_path());
  write_text(book_path(home), *envelope);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing file inserts nothing and gives an empty string, just as an empty file does.
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

ContactsTest::ContactsTest() {
  program = std::make_unique<ContactsProgram>(home, keychain);
  enable_capture();
}

void ContactsTest::restart() {
  // The old program has to end first: assigning directly would construct the new one while the old
  // still runs over the same home. Capture is not turned on again here, so the new program starts
  // with what the switch kept.
  program.reset();
  program = std::make_unique<ContactsProgram>(home, keychain);
}

void ContactsTest::enable_capture() {
  if (!program->business_switch().set(true)) throw std::runtime_error("capture switch");
}

}  // namespace vir::test
