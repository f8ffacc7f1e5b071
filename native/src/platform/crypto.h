#pragma once

// Cryptographic primitives over OpenSSL 3. Every failure is the one value CryptoError::Failed:
// a wrong key, a changed byte and a short input are deliberately indistinguishable to the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/secret.h"

namespace vir::platform {

enum class CryptoError { Failed };

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;
inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kBlake2b512Bytes = 64;
inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;
using Blake2b512Digest = std::array<std::uint8_t, kBlake2b512Bytes>;
using AesGcmNonce = std::array<std::uint8_t, kAesGcmNonceBytes>;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeyBytes>;

// The bytes of a text, for hashing or sealing it without a copy.
inline std::span<const std::uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills `out` from the operating system's random source (through OpenSSL's seeded generator).
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);

// Compares two byte strings without an early exit on the first difference. Different lengths are unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

std::expected<Sha256Digest, CryptoError> sha256(std::span<const std::uint8_t> data);

// BLAKE2b with a 64-byte output, the pre-hash of minisign's "ED" signatures.
std::expected<Blake2b512Digest, CryptoError> blake2b_512(std::span<const std::uint8_t> data);

std::expected<Sha256Digest, CryptoError> hmac_sha256(const SecretBytes& key,
                                                     std::span<const std::uint8_t> data);

// HKDF-SHA-256, extract then expand. `length` is at most 255 * 32 bytes.
std::expected<SecretBytes, CryptoError> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                    const SecretBytes& input_key,
                                                    std::span<const std::uint8_t> info, std::size_t length);

// AES-256-GCM with a 32-byte key and a fresh random 12-byte nonce. The ciphertext carries the
// 16-byte tag at its end, which is how every stored and exchanged record of the program lays it out.
struct AesGcmSealed {
  AesGcmNonce nonce{};
  std::vector<std::uint8_t> ciphertext_and_tag;
};
std::expected<AesGcmSealed, CryptoError> aes_gcm_seal(const SecretBytes& key,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::span<const std::uint8_t> aad = {});

// The same, sealing `text` where it lies (a large plaintext needs no second buffer): on success it
// holds the ciphertext, with the nonce and tag answered apart.
struct AesGcmSealedInPlace {
  AesGcmNonce nonce{};
  std::array<std::uint8_t, kAesGcmTagBytes> tag{};
};
std::expected<AesGcmSealedInPlace, CryptoError> aes_gcm_seal_in_place(const SecretBytes& key,
                                                                      std::span<std::uint8_t> text,
                                                                      std::span<const std::uint8_t> aad = {});

// Authenticates and decrypts; any change to nonce, ciphertext, tag or associated data, a wrong key,
// a nonce that is not 12 bytes or an input shorter than the tag fails.
std::expected<SecretBytes, CryptoError> aes_gcm_open(const SecretBytes& key,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<const std::uint8_t> ciphertext_and_tag,
                                                     std::span<const std::uint8_t> aad = {});

// AES-256-GCM under one key whose schedule is set up once, for sealing or opening many records in a
// row: the free functions above set up the key for every call. Seal and open behave exactly as they
// do. One object is for one thread at a time; it holds its own OpenSSL contexts, which wipe the key
// schedule when they are freed.
class AesGcmKey {
 public:
  // Fails for a key that is not 32 bytes.
  static std::expected<AesGcmKey, CryptoError> create(const SecretBytes& key);
  AesGcmKey(AesGcmKey&& other) noexcept;
  AesGcmKey& operator=(AesGcmKey&& other) noexcept;
  ~AesGcmKey();

  std::expected<AesGcmSealed, CryptoError> seal(std::span<const std::uint8_t> plaintext,
                                                std::span<const std::uint8_t> aad = {});
  std::expected<AesGcmSealedInPlace, CryptoError> seal_in_place(std::span<std::uint8_t> text,
                                                                std::span<const std::uint8_t> aad = {});
  // One message sealed in pieces, for a plaintext too large to hold at once: seal_begin draws the
  // nonce and takes the associated data, each seal_update seals the next piece where it lies, and
  // seal_finish answers the tag. The result is what seal gives for the pieces joined. A new
  // seal_begin abandons a message left unfinished.
  std::expected<AesGcmNonce, CryptoError> seal_begin(std::span<const std::uint8_t> aad = {});
  std::expected<void, CryptoError> seal_update(std::span<std::uint8_t> text);
  std::expected<std::array<std::uint8_t, kAesGcmTagBytes>, CryptoError> seal_finish();
  // Into `plaintext`, whose earlier content is wiped; it is left empty on any failure.
  std::expected<void, CryptoError> open(std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> ciphertext_and_tag,
                                        std::span<const std::uint8_t> aad, SecretBytes& plaintext);
  // Where the ciphertext lies: on success its first bytes are the plaintext, whose length is answered;
  // on failure they are wiped.
  std::expected<std::size_t, CryptoError> open_in_place(std::span<const std::uint8_t> nonce,
                                                        std::span<std::uint8_t> ciphertext_and_tag,
                                                        std::span<const std::uint8_t> aad = {});

 private:
  struct Contexts;
  explicit AesGcmKey(std::unique_ptr<Contexts> contexts);
  // `in` and `out` are the same bytes or apart; `out` holds in.size() bytes.
  std::expected<void, CryptoError> seal_to(std::span<const std::uint8_t> in, std::uint8_t* out,
                                           AesGcmNonce& nonce, std::uint8_t* tag,
                                           std::span<const std::uint8_t> aad);
  // `out` holds the body's size and may be the ciphertext itself.
  std::expected<void, CryptoError> open_to(std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> ciphertext_and_tag,
                                           std::span<const std::uint8_t> aad, std::uint8_t* out);
  std::unique_ptr<Contexts> contexts_;
};

// HMAC-SHA-256 under one key, set up once for many messages; a message may come in parts, which
// are authenticated as their concatenation. One object is for one thread at a time.
class HmacSha256Key {
 public:
  static std::expected<HmacSha256Key, CryptoError> create(const SecretBytes& key);
  HmacSha256Key(HmacSha256Key&& other) noexcept;
  HmacSha256Key& operator=(HmacSha256Key&& other) noexcept;
  ~HmacSha256Key();

  std::expected<Sha256Digest, CryptoError> mac(std::initializer_list<std::span<const std::uint8_t>> parts);

 private:
  struct Context;
  explicit HmacSha256Key(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// X25519 key agreement. Private keys are 32 raw bytes (clamped when used).
struct X25519KeyPair {
  SecretBytes private_key;
  X25519PublicKey public_key{};
};
std::expected<X25519KeyPair, CryptoError> x25519_generate();
std::expected<X25519PublicKey, CryptoError> x25519_public_key(const SecretBytes& private_key);
// Refuses an all-zero result: it means the peer sent a small-order point and the secret is public.
std::expected<SecretBytes, CryptoError> x25519_shared_secret(const SecretBytes& private_key,
                                                             std::span<const std::uint8_t> peer_public_key);

// Ed25519 verification of `message` (pure Ed25519, no pre-hash inside). False on any size mismatch.
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t> public_key,
                                  std::span<const std::uint8_t> signature,
                                  std::span<const std::uint8_t> message);

}  // namespace vir::platform
