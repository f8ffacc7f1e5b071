/*
 * Wraps OpenSSL for random bytes, digests, HMAC, HKDF, AES-256-GCM, X25519 and Ed25519, with each
 * failure reduced to one error value or to false. The one-shot AES and HMAC functions build a
 * prepared key object, use it for one message and drop it; code with many messages keeps the
 * object, whose OpenSSL contexts are keyed once and then restarted for each message. Sealing runs
 * begin, update, finish in that order on one context, and the whole-message functions go through
 * those same steps. Secrets travel in SecretBytes, and plaintext that fails authentication is
 * wiped before the error is returned.
 */
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace vir::platform {
namespace {

// These deleters let each OpenSSL object be freed on every early return, so the functions below
// need no clean-up code. A null handle is not passed to them, as unique_ptr skips it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// One value for every failure: a caller cannot tell a wrong length from a refused tag or an
// OpenSSL error.
std::unexpected<CryptoError> failed() { return std::unexpected(CryptoError::Failed); }

// OpenSSL's update calls take int lengths; feed longer inputs in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// A non-null pointer for empty spans: some OpenSSL calls refuse a null buffer even with length 0.
const unsigned char* data_or_empty(std::span<const std::uint8_t> bytes) {
  // Static, so the address stays valid after the return. The byte is never meant to be read, as
  // the length that goes with it is 0.
  static constexpr unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

// N must be the digest's own length, because the final call writes that many bytes into the array
// before the length is compared. Empty data skips the update loop and gives the digest of the
// empty message.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, CryptoError> digest(const EVP_MD* md,
                                                               std::span<const std::uint8_t> data) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return failed();
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    if (EVP_DigestUpdate(ctx.get(), data.data() + at, n) != 1) return failed();
  }
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != N) return failed();
  return out;
}

// Each piece must come out as long as it went in, which holds for GCM as it works like a stream
// cipher. Input and output therefore share one offset, and `out` may be the start of `in` itself.
// On failure the pieces already done stay in `out`.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out, bool encrypt) {
  for (std::size_t at = 0; at < in.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, in.size() - at));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + at, &written, in.data() + at, n)
                           : EVP_DecryptUpdate(ctx, out + at, &written, in.data() + at, n);
    if (ok != 1 || written != n) return false;
  }
  return true;
}

// A null output buffer is what marks the bytes as additional data for OpenSSL. They are
// authenticated but not encrypted, and must all go in before the first byte of text.
bool cipher_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
  for (std::size_t at = 0; at < aad.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, aad.size() - at));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data() + at, n)
                           : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data() + at, n);
    if (ok != 1) return false;
  }
  return true;
}

// The algorithms, fetched from the provider once: an implicit fetch on every call costs more than
// sealing a short record. Kept for the life of the process.
const EVP_CIPHER* aes_256_gcm() {
  // Initialised once, even when several threads arrive together. A failed fetch leaves a null that
  // is kept too, and the functions using the cipher then report failure.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

// The vector already has its full length, so OpenSSL can write straight into the secret's own
// memory and no second buffer needs wiping.
SecretBytes zeroed_secret(std::size_t size) { return SecretBytes(std::vector<std::uint8_t>(size)); }

// Null covers both a wrong length and a key OpenSSL refuses, so callers make one test for either.
Pkey raw_private_key(int type, const SecretBytes& private_key) {
  if (private_key.size() != kX25519KeyBytes) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, private_key.data(), private_key.size()));
}

}  // namespace

// An empty span succeeds without a draw. After a failure the front of a long span may already be
// filled, so `out` is not to be used then.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  for (std::size_t at = 0; at < out.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, out.size() - at));
    if (RAND_bytes(out.data() + at, n) != 1) return failed();
  }
  return {};
}

// Only the contents are compared in constant time; different lengths are answered at once, so the
// lengths themselves must not be secret. Two empty spans are equal and never reach the comparison
// with their possibly null pointers.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<Sha256Digest, CryptoError> sha256(std::span<const std::uint8_t> data) {
  return digest<kSha256Bytes>(EVP_sha256(), data);
}

std::expected<Blake2b512Digest, CryptoError> blake2b_512(std::span<const std::uint8_t> data) {
  return digest<kBlake2b512Bytes>(EVP_blake2b512(), data);
}

// Sets up a key for this one message. Code that authenticates many messages under one key does
// better to keep an HmacSha256Key.
std::expected<Sha256Digest, CryptoError> hmac_sha256(const SecretBytes& key,
                                                     std::span<const std::uint8_t> data) {
  auto prepared = HmacSha256Key::create(key);
  if (!prepared) return failed();
  return prepared->mac({data});
}

std::expected<SecretBytes, CryptoError> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                    const SecretBytes& input_key,
                                                    std::span<const std::uint8_t> info, std::size_t length) {
  // HKDF numbers its output blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8,160
  // bytes in all, are the most it can give.
  if (length == 0 || length > 255 * kSha256Bytes) return failed();
  Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return failed();
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return failed();
  // A local array because the parameter takes a mutable pointer. The parameters only point at it
  // and at the inputs, so all of these must live until the derive call returns.
  char digest_name[] = OSSL_DIGEST_NAME_SHA2_256;
  // OSSL_PARAM holds non-const pointers but the KDF only reads the inputs.
  auto octets = [](const char* name, std::span<const std::uint8_t> bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(data_or_empty(bytes)),
                                             bytes.size());
  };
  // No mode is given, so OpenSSL's default applies: extract with the salt, then expand with the
  // info. The end entry closes the list, as no count is passed.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
                               octets(OSSL_KDF_PARAM_KEY, std::span(input_key.value())),
                               octets(OSSL_KDF_PARAM_SALT, salt), octets(OSSL_KDF_PARAM_INFO, info),
                               OSSL_PARAM_construct_end()};
  SecretBytes out = zeroed_secret(length);
  if (EVP_KDF_derive(ctx.get(), out.mutable_value().data(), length, params) != 1) return failed();
  return out;
}

// Costs a context set-up and a whole batch of nonces for one message, so a caller sealing often
// should hold an AesGcmKey.
std::expected<AesGcmSealed, CryptoError> aes_gcm_seal(const SecretBytes& key,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::span<const std::uint8_t> aad) {
  auto prepared = AesGcmKey::create(key);
  if (!prepared) return failed();
  return prepared->seal(plaintext, aad);
}

std::expected<AesGcmSealedInPlace, CryptoError> aes_gcm_seal_in_place(const SecretBytes& key,
                                                                      std::span<std::uint8_t> text,
                                                                      std::span<const std::uint8_t> aad) {
  auto prepared = AesGcmKey::create(key);
  if (!prepared) return failed();
  return prepared->seal_in_place(text, aad);
}

std::expected<SecretBytes, CryptoError> aes_gcm_open(const SecretBytes& key,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<const std::uint8_t> ciphertext_and_tag,
                                                     std::span<const std::uint8_t> aad) {
  auto prepared = AesGcmKey::create(key);
  if (!prepared) return failed();
  // Stays local until the tag has been verified, so a failed call hands the caller no bytes at
  // all.
  SecretBytes plaintext;
  if (!prepared->open(nonce, ciphertext_and_tag, aad, plaintext)) return failed();
  return plaintext;
}

// Each context is keyed on its first use; the key bytes are kept (and wiped with the object) until
// both are.
//
// Nonces are drawn from the random generator a batch at a time: each is still 12 random bytes, but
// one draw serves several seals, as every draw costs a system call (the generator's fork check).
// The batch lives in this object, which one operation uses and no fork shares.
struct AesGcmKey::Contexts {
  // At 12 bytes each, one draw fetches 768 bytes.
  static constexpr std::size_t kNonceBatch = 64;
  SecretBytes key;
  CipherCtx encrypt;
  CipherCtx decrypt;
  std::array<std::uint8_t, kNonceBatch * kAesGcmNonceBytes> nonces{};
  // Starting at the full count marks the batch as used up, so the first call draws before it hands
  // anything out.
  std::size_t nonces_used = kNonceBatch;

  std::expected<AesGcmNonce, CryptoError> next_nonce() {
    if (nonces_used == kNonceBatch) {
      // The counter is reset only after a successful draw. When the draw fails, the batch still
      // counts as used up and the next call tries again instead of serving wiped bytes.
      if (!random_bytes(nonces)) return failed();
      nonces_used = 0;
    }
    AesGcmNonce nonce{};
    // With two nonces used, the third starts at 2 * 12 = byte 24.
    auto* at = nonces.data() + nonces_used * kAesGcmNonceBytes;
    std::copy(at, at + kAesGcmNonceBytes, nonce.begin());
    // A nonce handed out is never handed out again.
    OPENSSL_cleanse(at, kAesGcmNonceBytes);
    ++nonces_used;
    return nonce;
  }
};

// These members are defined here because Contexts is complete only from this point, and the
// unique_ptr needs its full type to delete it. A moved-from object holds no contexts: it may be
// assigned to or destroyed, but not used to seal or open.
AesGcmKey::AesGcmKey(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
AesGcmKey::AesGcmKey(AesGcmKey&& other) noexcept = default;
AesGcmKey& AesGcmKey::operator=(AesGcmKey&& other) noexcept = default;
AesGcmKey::~AesGcmKey() = default;

// Checks the length but makes no OpenSSL context yet. An object that only opens never builds the
// sealing context, and a fault in the cipher set-up shows at the first message, not here.
std::expected<AesGcmKey, CryptoError> AesGcmKey::create(const SecretBytes& key) {
  if (key.size() != kAesGcmKeyBytes) return failed();
  auto contexts = std::make_unique<Contexts>();
  contexts->key = key;
  return AesGcmKey(std::move(contexts));
}

namespace {

// A context with the cipher, the nonce length and the key set, ready for a nonce per message.
CipherCtx keyed_context(const SecretBytes& key, bool encrypt) {
  // The order matters: the cipher must be chosen before its nonce length can be set, and the
  // length must stand before the first nonce is given. Null arguments in the second initialisation
  // leave the cipher as it is and add only the key.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceBytes, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    return nullptr;
  return ctx;
}

}  // namespace

// Begins a message and must come before seal_update and seal_finish. The context is shared by all
// seals of this object, so a second begin drops a message still in progress. The nonce returned
// has to be stored with the ciphertext, as opening needs it.
std::expected<AesGcmNonce, CryptoError> AesGcmKey::seal_begin(std::span<const std::uint8_t> aad) {
  if (!contexts_->encrypt) contexts_->encrypt = keyed_context(contexts_->key, true);
  EVP_CIPHER_CTX* ctx = contexts_->encrypt.get();
  if (ctx == nullptr) return failed();
  // Drawn anew for each message, since two messages under one key and nonce would break GCM. A
  // nonce drawn for a message that then fails is spent and not put back.
  auto nonce = contexts_->next_nonce();
  if (!nonce) return failed();
  // Null cipher and key keep what keyed_context set; only the nonce changes, which also resets the
  // running tag.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce->data()) != 1 || !cipher_aad(ctx, aad, true))
    return failed();
  return *nonce;
}

// Encrypts over the text itself. Calls continue one stream, so a message may be cut at any byte:
// pieces of 5 and 11 bytes give the same ciphertext as one of 16.
std::expected<void, CryptoError> AesGcmKey::seal_update(std::span<std::uint8_t> text) {
  EVP_CIPHER_CTX* ctx = contexts_->encrypt.get();
  if (ctx == nullptr || !cipher_update(ctx, text, text.data(), true)) return failed();
  return {};
}

std::expected<std::array<std::uint8_t, kAesGcmTagBytes>, CryptoError> AesGcmKey::seal_finish() {
  EVP_CIPHER_CTX* ctx = contexts_->encrypt.get();
  std::array<std::uint8_t, kAesGcmTagBytes> tag{};
  // GCM writes nothing at the end; the block is only there for the call's contract.
  std::uint8_t final_block[16];
  int final_length = 0;
  // The tag exists only after the final call, so it is fetched second. A context that was never
  // made counts as failure.
  if (ctx == nullptr || EVP_EncryptFinal_ex(ctx, final_block, &final_length) != 1 || final_length != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kAesGcmTagBytes, tag.data()) != 1)
    return failed();
  return tag;
}

// One whole message through the three steps. `out` needs room for in.size() bytes and may be where
// `in` starts. On failure `out` can hold part of the ciphertext and `nonce` may already be set, so
// the caller must discard both.
std::expected<void, CryptoError> AesGcmKey::seal_to(std::span<const std::uint8_t> in, std::uint8_t* out,
                                                    AesGcmNonce& nonce, std::uint8_t* tag,
                                                    std::span<const std::uint8_t> aad) {
  auto drawn = seal_begin(aad);
  if (!drawn) return failed();
  nonce = *drawn;
  EVP_CIPHER_CTX* ctx = contexts_->encrypt.get();
  if (!cipher_update(ctx, in, out, true)) return failed();
  auto sealed_tag = seal_finish();
  if (!sealed_tag) return failed();
  std::ranges::copy(*sealed_tag, tag);
  return {};
}

// The tag follows the ciphertext directly: for 5 bytes of plaintext it starts at offset 5. open_to
// splits the buffer at the same place, counting from the end.
std::expected<AesGcmSealed, CryptoError> AesGcmKey::seal(std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> aad) {
  AesGcmSealed sealed;
  sealed.ciphertext_and_tag.resize(plaintext.size() + kAesGcmTagBytes);
  std::uint8_t* out = sealed.ciphertext_and_tag.data();
  if (!seal_to(plaintext, out, sealed.nonce, out + plaintext.size(), aad)) return failed();
  return sealed;
}

// The tag is returned apart because `text` has no room for it. After a failure `text` may be
// partly encrypted, so its old contents cannot be relied on.
std::expected<AesGcmSealedInPlace, CryptoError> AesGcmKey::seal_in_place(std::span<std::uint8_t> text,
                                                                         std::span<const std::uint8_t> aad) {
  AesGcmSealedInPlace sealed;
  if (!seal_to(text, text.data(), sealed.nonce, sealed.tag.data(), aad)) return failed();
  return sealed;
}

// Writes ciphertext_and_tag.size() - kAesGcmTagBytes bytes to `out`, which may be where the
// ciphertext starts. The tag is tested before the subtraction can wrap around; a message that is
// nothing but a tag is valid input and yields an empty plaintext.
std::expected<void, CryptoError> AesGcmKey::open_to(std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext_and_tag,
                                                    std::span<const std::uint8_t> aad, std::uint8_t* out) {
  if (nonce.size() != kAesGcmNonceBytes || ciphertext_and_tag.size() < kAesGcmTagBytes) return failed();
  // A context of its own, so opening a message does not disturb a seal that is between begin and
  // finish.
  if (!contexts_->decrypt) contexts_->decrypt = keyed_context(contexts_->key, false);
  EVP_CIPHER_CTX* ctx = contexts_->decrypt.get();
  if (ctx == nullptr) return failed();
  const auto body = ciphertext_and_tag.first(ciphertext_and_tag.size() - kAesGcmTagBytes);
  // The tag parameter takes a mutable buffer; give it a copy rather than casting away const.
  std::array<std::uint8_t, kAesGcmTagBytes> tag{};
  std::ranges::copy(ciphertext_and_tag.last(kAesGcmTagBytes), tag.begin());
  // The expected tag goes in with the nonce, which spares a provider round trip per message; it is
  // checked at the end all the same.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end()};
  // Cipher and key stay from keyed_context; the nonce and expected tag are replaced, so nothing
  // carries over from a message that failed earlier.
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), params) != 1) return failed();
  std::uint8_t final_block[16];
  int final_length = 0;
  // Additional data, then text, then the final call, which compares the tag. Until that last step
  // succeeds the bytes in `out` are unverified, though already decrypted.
  if (!cipher_aad(ctx, aad, false) || !cipher_update(ctx, body, out, false) ||
      EVP_DecryptFinal_ex(ctx, final_block, &final_length) != 1 || final_length != 0) {
    // Unauthenticated plaintext never leaves.
    OPENSSL_cleanse(out, body.size());
    return failed();
  }
  return {};
}

std::expected<void, CryptoError> AesGcmKey::open(std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> ciphertext_and_tag,
                                                 std::span<const std::uint8_t> aad, SecretBytes& plaintext) {
  // The caller may reuse one object for many messages; the previous plaintext is wiped first, so
  // it is gone even when this call fails.
  plaintext.wipe();
  // open_to makes this test too, but the size computed on the next line would wrap around before
  // it got there.
  if (ciphertext_and_tag.size() < kAesGcmTagBytes) return failed();
  plaintext.mutable_value().resize(ciphertext_and_tag.size() - kAesGcmTagBytes);
  if (!open_to(nonce, ciphertext_and_tag, aad, plaintext.mutable_value().data())) {
    plaintext.wipe();
    return failed();
  }
  return {};
}

// On success the plaintext fills the front of the buffer, its length is returned, and the old tag
// bytes remain behind it. When authentication fails the ciphertext has been overwritten and wiped,
// so the same buffer cannot be tried again with another key.
std::expected<std::size_t, CryptoError> AesGcmKey::open_in_place(std::span<const std::uint8_t> nonce,
                                                                 std::span<std::uint8_t> ciphertext_and_tag,
                                                                 std::span<const std::uint8_t> aad) {
  if (!open_to(nonce, ciphertext_and_tag, aad, ciphertext_and_tag.data())) return failed();
  return ciphertext_and_tag.size() - kAesGcmTagBytes;
}

// Keyed once; initialising it again without a key starts the next message from the key's pads.
struct HmacSha256Key::Context {
  MacCtx keyed;
};

// Out of line for the same reason as the members of AesGcmKey: Context is complete only here. A
// moved-from key must not be asked for a code.
HmacSha256Key::HmacSha256Key(std::unique_ptr<Context> context) : context_(std::move(context)) {}
HmacSha256Key::HmacSha256Key(HmacSha256Key&& other) noexcept = default;
HmacSha256Key& HmacSha256Key::operator=(HmacSha256Key&& other) noexcept = default;
HmacSha256Key::~HmacSha256Key() = default;

std::expected<HmacSha256Key, CryptoError> HmacSha256Key::create(const SecretBytes& key) {
  EVP_MAC* mac = hmac();
  if (mac == nullptr) return failed();
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return failed();
  char digest_name[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // The key may have any length, zero included. An empty key still needs a non-null pointer,
  // because OpenSSL takes null to mean that the key is to stay as it was.
  if (EVP_MAC_init(ctx.get(), data_or_empty(std::span(key.value())), key.size(), params) != 1)
    return failed();
  return HmacSha256Key(std::make_unique<Context>(Context{std::move(ctx)}));
}

// The parts are fed one after another with no mark between them, so {"ab", "c"} and {"a", "bc"}
// give the same code. Where the boundaries matter, the caller has to put lengths or separators
// into the parts. The context serves one message at a time.
std::expected<Sha256Digest, CryptoError> HmacSha256Key::mac(
    std::initializer_list<std::span<const std::uint8_t>> parts) {
  EVP_MAC_CTX* ctx = context_->keyed.get();
  // Restarting first also clears what a call that failed midway left in the context.
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) return failed();
  for (const auto& data : parts) {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, data.size() - at);
      if (EVP_MAC_update(ctx, data.data() + at, n) != 1) return failed();
    }
  }
  Sha256Digest out{};
  std::size_t length = 0;
  if (EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != out.size()) return failed();
  return out;
}

// Any 32 random bytes serve as a private key, as X25519 fixes the bits it needs when it uses the
// scalar. The public half is computed from the private one, so the two belong together.
std::expected<X25519KeyPair, CryptoError> x25519_generate() {
  X25519KeyPair pair{zeroed_secret(kX25519KeyBytes), {}};
  if (!random_bytes(pair.private_key.mutable_value())) return failed();
  auto public_key = x25519_public_key(pair.private_key);
  if (!public_key) return failed();
  pair.public_key = *public_key;
  return pair;
}

std::expected<X25519PublicKey, CryptoError> x25519_public_key(const SecretBytes& private_key) {
  Pkey key = raw_private_key(EVP_PKEY_X25519, private_key);
  if (!key) return failed();
  X25519PublicKey out{};
  // Goes in as the room available and comes back as the bytes written, hence the comparison after
  // the call.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size())
    return failed();
  return out;
}

// Both sides get the same value from their own private key and the other's public key. It is the
// raw curve result, to be put through a derivation such as hkdf_sha256 before it serves as a key.
std::expected<SecretBytes, CryptoError> x25519_shared_secret(const SecretBytes& private_key,
                                                             std::span<const std::uint8_t> peer_public_key) {
  if (peer_public_key.size() != kX25519KeyBytes) return failed();
  Pkey own = raw_private_key(EVP_PKEY_X25519, private_key);
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!own || !peer) return failed();
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  // The context must be initialised for derivation before it accepts a peer, and needs the peer
  // before it can derive.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return failed();
  }
  SecretBytes shared = zeroed_secret(kX25519KeyBytes);
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.mutable_value().data(), &length) != 1 || length != kX25519KeyBytes) {
    return failed();
  }
  // OpenSSL refuses this too; checked here so the guarantee does not rest on one library's choice.
  static constexpr std::array<std::uint8_t, kX25519KeyBytes> kZero{};
  // A peer value of small order gives zero whatever our private key is, so such a result holds no
  // secret of ours.
  if (constant_time_equal(shared.value(), kZero)) return failed();
  return shared;
}

// False covers a wrong length, a key OpenSSL refuses, a failed allocation and a signature that
// does not match.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself. It also has no update step, so
  // the whole message must be in memory at once.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Compared with 1 and not used as a truth value, since OpenSSL reports some errors as negative
  // numbers.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_or_empty(message),
                          message.size()) == 1;
}

}  // namespace vir::platform
