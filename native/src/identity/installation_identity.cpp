/*
 * Gives the installation a stable ID: a UUID kept in a small JSON record in the configuration
 * directory of the app's bundle identifier. The command reads the record and returns its ID, or
 * creates the record when the file does not exist. A record that is present but unreadable or
 * malformed ends in an error code and is left as it is, so the ID never changes silently.
 */
#include "identity/installation_identity.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ipc/ipc_dispatcher.h"
#include "platform/codec.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "shell/application.h"

namespace vir::installation_identity {
namespace {

// Far more than the record ever needs; a bigger file is not a valid record.
constexpr std::size_t kMaxFileBytes = 4096;

std::expected<std::string, Code> read_installation_id(std::string_view text) {
  auto value = platform::parse_json(text, kMaxFileBytes);
  if (!value) return std::unexpected(kInstallationIdentityInvalid);
  platform::JsonRecordReader reader(*value);
  const std::uint64_t version = reader.required_uint("version", 255);
  std::string installation_id = reader.required_string("installationId", 64);
  // The version must be exactly 1: a record with version 2 is refused even if its ID parses as a
  // UUID.
  if (!reader.finish() || version != 1 || !platform::parse_uuid(installation_id))
    return std::unexpected(kInstallationIdentityInvalid);
  return installation_id;
}

// Runs only when no record was found. The ID is returned only once the renamed file is in place,
// so a caller never gets one that was not stored.
std::expected<std::string, Code> create(const std::filesystem::path& path) {
  const std::filesystem::path directory = path.parent_path();
  if (!platform::create_owner_only_directories(directory))
    return std::unexpected(kInstallationIdentityWriteFailed);

  auto uuid = platform::make_uuid_v4();
  if (!uuid) return std::unexpected(kInstallationIdentityWriteFailed);
  std::string installation_id = platform::format_uuid(*uuid);
  nlohmann::ordered_json record;
  record["version"] = 1;
  record["installationId"] = installation_id;
  auto bytes = platform::write_json(record);
  if (!bytes) return std::unexpected(kInstallationIdentitySerializeFailed);

  // Synced before the rename: after a crash the file holds the whole record or is not there, never an
  // empty file that would refuse every later start.
  const std::filesystem::path temporary = directory / kTemporaryFileName;
  if (!platform::write_file_in_place(temporary, *bytes, platform::Mode::OwnerOnly, platform::Sync::Yes))
    return std::unexpected(kInstallationIdentityWriteFailed);
  std::error_code error;
  // Both paths share a directory, so the rename stays on one filesystem and readers of the final
  // path never see a half-written record.
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected(kInstallationIdentityWriteFailed);
  (void)platform::sync_directory(directory);
  return installation_id;
}

}  // namespace

std::expected<std::string, Code> get_or_create_installation_id(shell::Application& app) {
  auto directory = platform::config_dir(app.config().bundle_identifier);
  if (!directory) return std::unexpected(kInstallationIdentityPathUnavailable);
  const std::filesystem::path path = *directory / kFileName;
  if (!path.has_parent_path()) return std::unexpected(kInstallationIdentityPathUnavailable);

  auto text = platform::read_file(path, kMaxFileBytes);
  if (text) return read_installation_id(*text);
  if (text.error() == platform::FileError::TooLarge) return std::unexpected(kInstallationIdentityInvalid);
  // Only a missing file may go on to creation; after, say, a permission error, creating would
  // replace an existing ID with a new one.
  if (text.error() != platform::FileError::NotFound) return std::unexpected(kInstallationIdentityReadFailed);
  return create(path);
}

void add_installation_identity_commands(IpcDispatcher& dispatcher) {
  dispatcher.add("get_or_create_installation_id", CommandMode::Sync,
                 main_window_only(kInstallationIdentityCallerForbidden), &get_or_create_installation_id,
                 app_parameter);
}

}  // namespace vir::installation_identity
