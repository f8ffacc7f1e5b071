#pragma once

// The sealed envelope in which business OAuth credentials travel between the broker and the device:
// X25519 between the sender's key pair and the receiver's, HKDF-SHA-256 over the shared secret with the
// envelope's salt, AES-256-GCM over the plaintext with the envelope's nonce. Key derivation and
// associated data are bound to the provider, the purpose and the pending context, so an envelope opens
// only for the attempt it was sealed for.
//
// Binary values are URL-safe Base64 without padding, read strictly (no "=", no "+" or "/", no stray
// bits in the last character). No detail of a failure leaves this module: a wrong key, a wrong label,
// a changed field and a damaged ciphertext all answer "BUSINESS_OAUTH_ENVELOPE_INVALID".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "ipc/code.h"
#include "platform/crypto.h"
#include "platform/secret.h"

namespace vir::business_oauth {

inline constexpr Code kBusinessOAuthEnvelopeInvalid{"BUSINESS_OAUTH_ENVELOPE_INVALID"};

inline constexpr std::string_view kEnvelopeAlgorithm = "X25519-HKDF-SHA256-AES-256-GCM";
inline constexpr std::string_view kCredentialHandoffPurpose = "credential-handoff";  // broker to device
inline constexpr std::string_view kRefreshRequestPurpose = "refresh-request";        // device to broker
inline constexpr std::size_t kMaximumCiphertextCharacters = 1'500'000;

// Fixed labels mixed into every envelope; the broker uses the same. Never change them: envelopes
// sealed with other labels no longer open. (Chosen values: docs/values.md.)
inline constexpr std::string_view kEnvelopeInfoPrefix = "vir-evazove.oauth-seal.v1:";  // 26 bytes
inline constexpr char kEnvelopeInfoSeparator = '/';
inline constexpr char kEnvelopeAadSeparator = '|';
static_assert(kEnvelopeInfoPrefix.size() == 26);
static_assert(kEnvelopeInfoSeparator != kEnvelopeAadSeparator);

// The envelope as it travels; its fields are texts exactly as sent, checked where they are used.
struct SealedCredentialEnvelope {
  std::uint8_t version = 1;
  std::string algorithm;
  std::string provider_key;
  std::string purpose;
  std::string context_id;
  std::string sender_public_key;  // 32 bytes, 43 characters
  std::string salt;               // 32 bytes, 43 characters
  std::string nonce;              // 12 bytes, 16 characters
  std::string ciphertext;         // encrypted plaintext followed by the 16-byte tag
};

// Written with the keys in the order above.
void to_json(nlohmann::ordered_json& json, const SealedCredentialEnvelope& envelope);

// The IPC argument: a JSON object with exactly the nine keys in any order, each of its JSON type,
// `version` an integer 0 to 255. The refusal names no value of the envelope.
std::expected<SealedCredentialEnvelope, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<SealedCredentialEnvelope>);

// URL-safe Base64 without padding, as every binary value of an envelope is written.
std::string encode_envelope_bytes(std::span<const std::uint8_t> bytes);

// A key or salt text: exactly 32 bytes of strict URL-safe Base64 without padding.
std::expected<std::array<std::uint8_t, 32>, Code> decode_array(std::string_view text);

// The header checks: version 1, the algorithm, the provider key and the purpose exactly as expected, a
// context id that reads as a UUID (any usual form, either case) and a ciphertext of at most 1,500,000
// characters. Key, salt and nonce are checked while opening.
std::expected<void, Code> validate_envelope(const SealedCredentialEnvelope& envelope,
                                            std::string_view provider_key, std::string_view expected_purpose);

// The HKDF info: info prefix, provider key, info separator, purpose, info separator, context id.
std::string envelope_info(std::string_view provider_key, std::string_view purpose,
                          std::string_view context_id);

// The associated data: algorithm, provider key, purpose and context id joined by the AAD separator.
std::string envelope_aad(std::string_view provider_key, std::string_view purpose,
                         std::string_view context_id);

// The AES-256 key of an envelope: HKDF-SHA-256 (salt = the 32 salt bytes, key material = the X25519
// shared secret, `info`) expanded to 32 bytes. An all-zero shared secret (a low-order peer key, which
// would make the key computable from public values) is refused.
std::expected<platform::SecretBytes, Code> derive_key(const platform::SecretBytes& own_secret,
                                                      std::span<const std::uint8_t> peer_public_key,
                                                      std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> info);

// Opens an envelope with the receiver's secret. The envelope must name `expected_sender` as its
// sender: the key was handed over beside the envelope, and an envelope sealed by anyone else is
// refused before any key is derived.
std::expected<platform::SecretBytes, Code> open_envelope(const platform::SecretBytes& secret,
                                                         const SealedCredentialEnvelope& envelope,
                                                         std::span<const std::uint8_t> expected_sender);

// Seals `plaintext` from the own key pair to `peer_public_key` with a fresh salt and nonce.
std::expected<SealedCredentialEnvelope, Code> seal_envelope(
    std::string_view provider_key, std::string_view purpose, std::string_view context_id,
    const platform::SecretBytes& own_secret, const platform::X25519PublicKey& own_public_key,
    std::span<const std::uint8_t> peer_public_key, std::span<const std::uint8_t> plaintext);

}  // namespace vir::business_oauth
