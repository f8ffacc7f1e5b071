#pragma once

// minisign public keys and signatures (Ed25519), as the minisign tool writes them:
//
//   public key file   untrusted comment: <text>
//                     Base64("Ed" || key id (8) || Ed25519 public key (32))
//   signature file    untrusted comment: <text>
//                     Base64(algorithm (2) || key id (8) || Ed25519 signature (64))
//                     trusted comment: <text>
//                     Base64(Ed25519 signature of (the signature above || trusted comment text))
//
// The algorithm "Ed" signs the message itself, "ED" its BLAKE2b-512 digest. A signature verifies only
// when its key id is the key's, the message signature holds and the trusted comment's signature holds.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto.h"

namespace vir::platform {

enum class MinisignError {
  MalformedKey,        // not a minisign public key file (or its Base64 form)
  MalformedSignature,  // not a minisign signature file (or its Base64 form)
  KeyMismatch,         // the signature names another key id
  BadSignature,        // the message or the trusted comment does not verify
};

inline constexpr std::size_t kMinisignKeyIdBytes = 8;
using MinisignKeyId = std::array<std::uint8_t, kMinisignKeyIdBytes>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, kEd25519PublicKeyBytes> key{};
};

enum class MinisignAlgorithm {
  Legacy,     // "Ed": the signature covers the message
  Prehashed,  // "ED": the signature covers BLAKE2b-512 of the message
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, kEd25519SignatureBytes> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, kEd25519SignatureBytes> global_signature{};
};

// The text of a public key file (lines end in "\n" or "\r\n"; a final line end is optional).
std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view file_text);
// The same file as standard Base64 of its text, the form the updater's configuration holds.
std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key_base64(std::string_view base64);

std::expected<MinisignSignature, MinisignError> parse_minisign_signature(std::string_view file_text);
// The same file as standard Base64 of its text, the form an update feed carries.
std::expected<MinisignSignature, MinisignError> parse_minisign_signature_base64(std::string_view base64);

// Upper-case hex of the key id as minisign prints it (the id read as a little-endian 64-bit number).
std::string format_minisign_key_id(const MinisignKeyId& key_id);

std::expected<void, MinisignError> minisign_verify(const MinisignPublicKey& key,
                                                   const MinisignSignature& signature,
                                                   std::span<const std::uint8_t> message);

}  // namespace vir::platform
