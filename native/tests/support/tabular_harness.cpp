/*
 * Sets up a headless shell with the connector and tabular commands registered, and lets tests
 * drive them and inspect what they store. A test either sends a command through call or call_text,
 * or runs the import function directly through import. Both routes take the time from the same
 * `now` and run the same `during_import` hook. The vault and the account scope share one keychain,
 * the caller's or the in-memory one. The free functions prepare CSV texts, import inputs and
 * encrypted dataset files.
 */
#include "support/tabular_harness.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "connectors/business_connectors.h"
#include "ipc/ipc_dispatcher.h"
#include "platform/codec.h"
#include "platform/crypto.h"
#include "tabular/dataset_store.h"
#include "tabular/local_tabular_connector.h"

namespace vir::test {

local_tabular_connector::LocalTabularLimits csv_limits() { return {5'242'880, 50'000, 100}; }

// The last row ends in CRLF too: {{"a","b"},{"1","2"}} with ';' gives "a;b\r\n1;2\r\n". An empty
// row becomes a bare CRLF.
std::string csv_text(const std::vector<std::vector<std::string>>& rows, char delimiter) {
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text.push_back(delimiter);
      text.append(row[i]);
    }
    text.append("\r\n");
  }
  return text;
}

// The clock starts at 2026-03-14 09:00:26.535 UTC (26535 ms past nine) and stands still until the
// test assigns `now`.
TabularHarness::TabularHarness(platform::Keychain* keychain)
    : now(std::chrono::sys_days(std::chrono::year{2026} / 3 / 14) + std::chrono::hours(9) +
          std::chrono::milliseconds(26535)),
      keychain_(keychain),
      runtime_(std::make_shared<platform::Runtime>(2)) {
  auto dispatcher = std::make_shared<IpcDispatcher>(jobs_.runner());
  auto environment = std::make_shared<business_connectors::ConnectorEnvironment>();
  environment->datasets = local_tabular_connector::dataset_provider();
  business_connectors::add_business_connector_commands(*dispatcher, std::move(environment));
  local_tabular_connector::add_local_tabular_commands(*dispatcher, [this] {
    // The hook runs before `now` is read, so it can also move the clock and have the new time
    // returned.
    if (during_import) during_import();
    return now;
  });
  shell_ = std::make_unique<HeadlessShell>(
      [this](shell::ApplicationBuilder& builder) {
        // The constructor's parameter hides the method of the same name, hence `this->keychain()`,
        // which falls back to the in-memory keychain when the parameter was null.
        if (!builder.manage_shared(runtime_) || !builder.manage<LocalAccountScope>(this->keychain()) ||
            !builder.manage<BusinessCredentialVault>(kTabularVaultService, this->keychain()))
          throw std::runtime_error("TabularHarness: states not registered");
      },
      dispatcher, "de.zez-ov.cti.test",
      [](shell::ApplicationConfig& config) {
        config.windows.push_back(window_named("popup-preview", "/popup-preview"));
      });
}

TabularHarness::~TabularHarness() {
  // Job threads are joined first, while the runtime and the members that the clock callback reads
  // still exist.
  jobs_.join();
  runtime_->stop();
}

IpcAnswer TabularHarness::call(std::string label, std::string command, const nlohmann::json& arguments) {
  return shell_->call(std::move(label), std::move(command), arguments);
}

IpcAnswer TabularHarness::call_text(std::string label, std::string command, std::string arguments) {
  // The argument text is passed on unparsed, so a test can send malformed JSON, which `call`
  // cannot express.
  auto answer = shell_->backend().invoke(std::move(label), std::move(command), std::move(arguments));
  shell_->pump_until([&] { return answer->status.has_value(); });
  // If pumping ends without an answer, the caller gets a default IpcAnswer.
  if (!answer->status) return {};
  return {*answer->status, nlohmann::json::parse(answer->body_json), answer->body_json};
}

std::string TabularHarness::code_of(const IpcAnswer& answer) const {
  if (answer.status == 200) return "OK:" + answer.text;
  // An error body that is a JSON string comes back without its quotes; a body of another type
  // comes back as raw text.
  return answer.body.is_string() ? answer.body.get<std::string>() : answer.text;
}

std::filesystem::path TabularHarness::dataset_file() const {
  // The directory name repeats the identifier given to the shell in the constructor; the two must
  // change together.
  return home.config_home() / "de.zez-ov.cti.test" / "business-local-dataset-csv-v1.enc";
}

std::filesystem::path TabularHarness::sibling_file() const {
  return home.config_home() / "de.zez-ov.cti.test" / "business-local-dataset-csv-v1.enc.next";
}

std::optional<std::string> TabularHarness::stored_key() {
  // Reads the keychain directly instead of through the vault, under the service name the vault was
  // created with.
  auto item = keychain().read(kTabularVaultService, "csv");
  if (!item) return std::nullopt;
  return std::string(item->value().begin(), item->value().end());
}

void TabularHarness::put_key(std::string_view value) {
  if (!vault().write("csv", platform::SecretString(std::string(value))))
    throw std::runtime_error("TabularHarness: the key was not stored");
}

std::expected<local_tabular_connector::LocalTabularImportResult, Code> TabularHarness::import(
    local_tabular_connector::LocalTabularImportInput input) {
  return local_tabular_connector::import_dataset(app(), vault(), scope(), std::move(input), csv_limits(),
                                                 [this] {
                                                   if (during_import) during_import();
                                                   return now;
                                                 });
}

local_tabular_connector::LocalTabularImportInput import_input(std::string contents,
                                                              std::vector<std::uint64_t> phone_columns,
                                                              std::optional<std::string> country_code,
                                                              std::string file_name) {
  return {"csv", std::move(file_name), std::move(contents), std::move(phone_columns),
          std::move(country_code)};
}

std::optional<std::string> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An existing empty file yields an empty string, so it stays distinct from one that cannot be
  // read.
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sealed_envelope(std::string_view plaintext, const platform::SecretBytes& key,
                            std::string_view aad_key) {
  // The associated data is authenticated but not stored in the envelope. Sealing with another
  // aad_key therefore gives a file that fails to open under "csv", even with the right key.
  const std::string aad = std::string(local_tabular_connector::kDatasetLabel) + std::string(aad_key);
  auto box = platform::aes_gcm_seal(key, platform::byte_span(plaintext), platform::byte_span(aad));
  if (!box) throw std::runtime_error("seal failed");
  const auto b64 = [](std::span<const std::uint8_t> bytes) {
    // Unpadded: a one-byte plaintext plus a 16-byte tag is 17 bytes and becomes 23 characters,
    // where padding would make it 24.
    return platform::base64_encode(bytes, platform::Base64Variant::StandardUnpadded);
  };
  return R"({"version":2,"nonce":")" + b64(box->nonce) + R"(","ciphertext":")" +
         b64(box->ciphertext_and_tag) + R"("})";
}

}  // namespace vir::test
