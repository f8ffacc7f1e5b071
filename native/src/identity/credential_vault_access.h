#pragma once

// Tells a locked or unreachable keychain apart from a missing item, for the identity session vault and
// the local account scope.

#include <string_view>

#include "platform/keychain.h"

namespace vir::credential_vault_access {

// The account of the probe item; it exists only while a probe runs.
inline constexpr std::string_view kProbeAccount = "vir-evazove-access-probe-v1";

// True when a failed keychain operation means "temporarily unavailable" (locked, no access, no keychain,
// a prompt we may not show); false for a missing item and for every other failure.
bool is_temporarily_unavailable(platform::KeychainError error);

// Whether the keychain can store, read back and delete an item under `service` right now: writes a fresh
// random probe value, reads it back and deletes it. Takes no lock of its own; callers keep two probes of
// one service apart (both hold the scope lock).
bool persistent_storage_is_available(platform::Keychain& keychain, std::string_view service);

}  // namespace vir::credential_vault_access
