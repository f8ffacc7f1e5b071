/*
 * Seals secret bytes into an envelope for one receiver, opens such envelopes, and converts them to
 * and from JSON. Both directions share one path: the provider key, purpose and context id become
 * the HKDF info and the associated data, derive_key turns a key pair and the salt into the AES
 * key, and AES-GCM does the rest. An incoming envelope passes read_ipc_argument for its shape,
 * then validate_envelope for its header, then open_envelope. The last does not repeat the header
 * checks, so the order matters. The functions keep no state between calls.
 */
#include "connectors/sealed_credential_envelope.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/codec.h"
#include "platform/json.h"

namespace vir::business_oauth {
namespace {

using platform::kUnbounded;
// Equals the length decode_array insists on, so a salt drawn by seal_envelope can be read back by
// open_envelope.
constexpr std::size_t kSaltBytes = 32;

std::unexpected<Code> envelope_invalid() { return std::unexpected(kBusinessOAuthEnvelopeInvalid); }

// Checks the spelling only, not the length; each caller compares the size with what its field
// needs.
std::expected<std::vector<std::uint8_t>, Code> decode(std::string_view text) {
  auto bytes = platform::base64_decode(text, platform::Base64Variant::UrlUnpadded);
  if (!bytes) return envelope_invalid();
  return std::move(*bytes);
}

// Both ends must build the same bytes, so the order of the pieces and the separators are part of
// the format. The flag decides whether `first` is set apart from the provider key or runs into it.
std::string joined(std::string_view first, char separator, std::string_view provider_key,
                   std::string_view purpose, std::string_view context_id, bool separator_after_first) {
  std::string out;
  // Three is the largest number of separators; without the one after `first` only two are used.
  out.reserve(first.size() + provider_key.size() + purpose.size() + context_id.size() + 3);
  out.append(first);
  if (separator_after_first) out.push_back(separator);
  out.append(provider_key);
  out.push_back(separator);
  out.append(purpose);
  out.push_back(separator);
  out.append(context_id);
  return out;
}

}  // namespace

// The key names must stay the same as those in read_ipc_argument, which refuses unknown and
// missing keys.
void to_json(nlohmann::ordered_json& json, const SealedCredentialEnvelope& envelope) {
  json = nlohmann::ordered_json::object();
  json["version"] = envelope.version;
  json["algorithm"] = envelope.algorithm;
  json["providerKey"] = envelope.provider_key;
  json["purpose"] = envelope.purpose;
  json["contextId"] = envelope.context_id;
  json["senderPublicKey"] = envelope.sender_public_key;
  json["salt"] = envelope.salt;
  json["nonce"] = envelope.nonce;
  json["ciphertext"] = envelope.ciphertext;
}

// The reader collects faults while the fields are read and reports them at finish(), so the
// envelope may be used only after that call has succeeded.
std::expected<SealedCredentialEnvelope, std::string> read_ipc_argument(
    const nlohmann::json& value, std::type_identity<SealedCredentialEnvelope>) {
  if (!value.is_object()) return std::unexpected("expected a sealed credential envelope object");
  SealedCredentialEnvelope envelope;
  platform::JsonRecordReader reader(value);
  // The bound of 255 keeps the cast from cutting off bits. Version 2 is accepted here and refused
  // later by validate_envelope.
  envelope.version = static_cast<std::uint8_t>(reader.required_uint("version", 255));
  envelope.algorithm = reader.required_string("algorithm", kUnbounded);
  envelope.provider_key = reader.required_string("providerKey", kUnbounded);
  envelope.purpose = reader.required_string("purpose", kUnbounded);
  envelope.context_id = reader.required_string("contextId", kUnbounded);
  envelope.sender_public_key = reader.required_string("senderPublicKey", kUnbounded);
  envelope.salt = reader.required_string("salt", kUnbounded);
  envelope.nonce = reader.required_string("nonce", kUnbounded);
  envelope.ciphertext = reader.required_string("ciphertext", kUnbounded);
  // The reason names the kind of fault only: the envelope's values stay out of every refusal text.
  if (auto done = reader.finish(); !done) {
    switch (done.error()) {
      case platform::JsonError::Missing:
        return std::unexpected("sealed credential envelope: a key is missing");
      case platform::JsonError::UnknownKey:
        return std::unexpected("sealed credential envelope: unknown key");
      default:
        return std::unexpected("sealed credential envelope: a value has the wrong type");
    }
  }
  return envelope;
}

std::string encode_envelope_bytes(std::span<const std::uint8_t> bytes) {
  return platform::base64_encode(bytes, platform::Base64Variant::UrlUnpadded);
}

// 43 characters carry 258 bits, which is 32 bytes and two spare bits; 44 characters would give 33
// bytes and be refused. The size check must precede the copy, because the array has room for
// exactly 32.
std::expected<std::array<std::uint8_t, 32>, Code> decode_array(std::string_view text) {
  auto bytes = decode(text);
  if (!bytes || bytes->size() != 32) return envelope_invalid();
  std::array<std::uint8_t, 32> out{};
  std::ranges::copy(*bytes, out.begin());
  return out;
}

std::expected<void, Code> validate_envelope(const SealedCredentialEnvelope& envelope,
                                            std::string_view provider_key,
                                            std::string_view expected_purpose) {
  // The ciphertext limit counts Base64 characters before anything is decoded: 1,500,000 of them
  // stand for 1,125,000 bytes, tag included.
  if (envelope.version != 1 || envelope.algorithm != kEnvelopeAlgorithm ||
      envelope.provider_key != provider_key || envelope.purpose != expected_purpose ||
      !platform::parse_uuid(envelope.context_id) ||
      envelope.ciphertext.size() > kMaximumCiphertextCharacters) {
    return envelope_invalid();
  }
  return {};
}

// Provider "crm", purpose "refresh-request" and context C give
// "vir-evazove.oauth-seal.v1:crm/refresh-request/C".
std::string envelope_info(std::string_view provider_key, std::string_view purpose,
                          std::string_view context_id) {
  // The prefix runs straight into the provider key; only the variable pieces are separated.
  return joined(kEnvelopeInfoPrefix, kEnvelopeInfoSeparator, provider_key, purpose, context_id, false);
}

// Provider "crm", purpose "refresh-request" and context C give
// "X25519-HKDF-SHA256-AES-256-GCM|crm|refresh-request|C". These labels travel in the open; the GCM
// tag covers them through this text.
std::string envelope_aad(std::string_view provider_key, std::string_view purpose,
                         std::string_view context_id) {
  return joined(kEnvelopeAlgorithm, kEnvelopeAadSeparator, provider_key, purpose, context_id, true);
}

// The sealer passes its secret with the receiver's public key, the opener its secret with the
// sender's public key; X25519 gives both the same shared secret. The same salt and info then lead
// to the same key.
std::expected<platform::SecretBytes, Code> derive_key(const platform::SecretBytes& own_secret,
                                                      std::span<const std::uint8_t> peer_public_key,
                                                      std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> info) {
  // The span carries no fixed length, so the size is checked here for every caller.
  if (salt.size() != kSaltBytes) return envelope_invalid();
  // The shared secret is wiped when it goes out of scope; the platform refuses an all-zero one.
  auto shared = platform::x25519_shared_secret(own_secret, peer_public_key);
  if (!shared) return envelope_invalid();
  // The info enters here, so another provider, purpose or context yields a different key even from
  // the same key pairs and salt.
  auto key = platform::hkdf_sha256(salt, *shared, info, platform::kAesGcmKeyBytes);
  if (!key) return envelope_invalid();
  return std::move(*key);
}

// Info and associated data are rebuilt from the envelope's own fields. Success therefore shows
// that the fields are those it was sealed with, not that they are the ones the caller wants:
// validate_envelope compares provider and purpose, and a caller expecting a certain context
// compares the id itself.
std::expected<platform::SecretBytes, Code> open_envelope(const platform::SecretBytes& secret,
                                                         const SealedCredentialEnvelope& envelope,
                                                         std::span<const std::uint8_t> expected_sender) {
  auto sender = decode_array(envelope.sender_public_key);
  if (!sender) return envelope_invalid();
  // Compares the decoded bytes, so `expected_sender` is the raw key and not its Base64 text.
  if (!platform::constant_time_equal(*sender, expected_sender)) return envelope_invalid();
  auto salt = decode_array(envelope.salt);
  if (!salt) return envelope_invalid();
  auto nonce = decode(envelope.nonce);
  // decode_array accepts only 32 bytes, so the shorter nonce is decoded and measured separately.
  if (!nonce || nonce->size() != platform::kAesGcmNonceBytes) return envelope_invalid();
  auto ciphertext = decode(envelope.ciphertext);
  if (!ciphertext) return envelope_invalid();
  const std::string info = envelope_info(envelope.provider_key, envelope.purpose, envelope.context_id);
  auto key = derive_key(secret, *sender, *salt, platform::byte_span(info));
  if (!key) return envelope_invalid();
  const std::string aad = envelope_aad(envelope.provider_key, envelope.purpose, envelope.context_id);
  auto plaintext = platform::aes_gcm_open(*key, *nonce, *ciphertext, platform::byte_span(aad));
  if (!plaintext) return envelope_invalid();
  return std::move(*plaintext);
}

// `own_public_key` must belong to `own_secret`. It is only copied into the envelope, so a mismatch
// goes unnoticed here and the receiver derives a different key. The labels are not checked either:
// a context id that is no UUID is sealed, yet validate_envelope refuses it at the other end.
std::expected<SealedCredentialEnvelope, Code> seal_envelope(
    std::string_view provider_key, std::string_view purpose, std::string_view context_id,
    const platform::SecretBytes& own_secret, const platform::X25519PublicKey& own_public_key,
    std::span<const std::uint8_t> peer_public_key, std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  // A fresh salt gives each envelope its own key even between the same two key pairs. If the
  // random source fails, nothing is sealed, since the array would still hold its zeros.
  if (!platform::random_bytes(salt)) return envelope_invalid();
  const std::string info = envelope_info(provider_key, purpose, context_id);
  auto key = derive_key(own_secret, peer_public_key, salt, platform::byte_span(info));
  if (!key) return envelope_invalid();
  const std::string aad = envelope_aad(provider_key, purpose, context_id);
  // The platform draws the nonce from the random source for every seal.
  auto sealed = platform::aes_gcm_seal(*key, plaintext, platform::byte_span(aad));
  if (!sealed) return envelope_invalid();
  SealedCredentialEnvelope envelope;
  envelope.version = 1;
  envelope.algorithm = std::string(kEnvelopeAlgorithm);
  // These must be the very texts used for info and associated data above, because the opener
  // rebuilds both from them.
  envelope.provider_key = std::string(provider_key);
  envelope.purpose = std::string(purpose);
  envelope.context_id = std::string(context_id);
  envelope.sender_public_key = encode_envelope_bytes(own_public_key);
  envelope.salt = encode_envelope_bytes(salt);
  envelope.nonce = encode_envelope_bytes(sealed->nonce);
  envelope.ciphertext = encode_envelope_bytes(sealed->ciphertext_and_tag);
  return envelope;
}

}  // namespace vir::business_oauth
