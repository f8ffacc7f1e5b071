#pragma once

// A stable random identifier of this installation, kept in "installation-identity-v1.json" in the
// application configuration directory. Made once, on first use; never changed while the file exists.

#include <expected>
#include <string>
#include <string_view>

#include "ipc/code.h"

namespace vir::shell {
class Application;
}  // namespace vir::shell

namespace vir {

class IpcDispatcher;

inline constexpr Code kInstallationIdentityCallerForbidden{"INSTALLATION_IDENTITY_CALLER_FORBIDDEN"};
inline constexpr Code kInstallationIdentityPathUnavailable{"INSTALLATION_IDENTITY_PATH_UNAVAILABLE"};
inline constexpr Code kInstallationIdentityReadFailed{"INSTALLATION_IDENTITY_READ_FAILED"};
inline constexpr Code kInstallationIdentityInvalid{"INSTALLATION_IDENTITY_INVALID"};
inline constexpr Code kInstallationIdentityWriteFailed{"INSTALLATION_IDENTITY_WRITE_FAILED"};
inline constexpr Code kInstallationIdentitySerializeFailed{"INSTALLATION_IDENTITY_SERIALIZE_FAILED"};

namespace installation_identity {

inline constexpr std::string_view kFileName = "installation-identity-v1.json";
inline constexpr std::string_view kTemporaryFileName = "installation-identity-v1.tmp";

// IPC command (synchronous). The stored identifier exactly as stored; or, when there is no file yet, a
// new random version-4 UUID (lower-case, hyphenated), written first. A file that is not a valid record is
// never repaired: every call answers "INSTALLATION_IDENTITY_INVALID" until it is gone.
std::expected<std::string, Code> get_or_create_installation_id(shell::Application& app);

// Adds get_or_create_installation_id to the IPC dispatcher's table.
void add_installation_identity_commands(IpcDispatcher& dispatcher);

}  // namespace installation_identity

}  // namespace vir
