/*
 * Sorts keychain errors into passing and lasting ones, and tests a keychain with one full round of
 * storing, reading and deleting.
 */
#include "identity/credential_vault_access.h"

#include "platform/codec.h"
#include "platform/secret.h"

namespace vir::credential_vault_access {

bool is_temporarily_unavailable(platform::KeychainError error) {
  using platform::KeychainError;
  // There is no default case, so a compiler that checks switches can point out a new error value
  // that nobody has sorted yet.
  switch (error) {
    case KeychainError::Locked:
    case KeychainError::Unavailable:
    case KeychainError::Denied:
      return true;
    case KeychainError::NotFound:
    case KeychainError::AlreadyExists:
    case KeychainError::Failed:
      return false;
  }
  return false;
}

bool persistent_storage_is_available(platform::Keychain& keychain, std::string_view service) {
  // A fresh value per probe keeps an item left by an earlier one from passing as this write.
  auto uuid = platform::make_uuid_v4();
  if (!uuid) return false;
  const platform::SecretString probe_text(platform::hex_encode(uuid->bytes));
  const platform::SecretBytes probe = platform::secret_bytes_from(platform::byte_span(probe_text.value()));

  // An item left behind by an earlier, interrupted probe is replaced rather than refused.
  auto stored = keychain.add(service, kProbeAccount, probe);
  if (!stored && stored.error() == platform::KeychainError::AlreadyExists)
    stored = keychain.replace(service, kProbeAccount, probe);
  if (!stored) return false;

  const auto read_back = keychain.read(service, kProbeAccount);
  // Deleted before the read result is judged, so a failed read does not leave the probe item
  // behind.
  const auto removed = keychain.remove(service, kProbeAccount);
  const bool deleted = removed || removed.error() == platform::KeychainError::NotFound;
  return deleted && read_back && *read_back == probe;
}

}  // namespace vir::credential_vault_access
