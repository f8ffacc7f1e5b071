/*
 * Holds the crypto wrappers to published answers where the output is fixed, and to round trips and
 * refusals where it is random. Sealing draws its own nonce, so sealed text is checked by opening
 * it again, mostly through the one-shot aes_gcm_open, which serves as the reference for the
 * in-place, piecewise and prepared-key paths and is itself pinned by a fixed vector. The helpers
 * at the top turn hex, text and repeated bytes into the vectors and SecretBytes that the calls
 * take. The tests share no state, so they can run in any order.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/codec.h"

namespace vir::platform {
namespace {

// Takes two digits at a time, so "0aff" gives the bytes 10 and 255. The condition i + 1 <
// hex.size() also covers empty input and leaves out a last digit that has no partner.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) {
  return std::vector<std::uint8_t>(count, byte);
}

// Copies the bytes into a vector of its own, so the result stays valid after the viewed text is
// gone.
std::vector<std::uint8_t> text_bytes(std::string_view text) {
  const auto bytes = byte_span(text);
  return {bytes.begin(), bytes.end()};
}

SecretBytes secret(const std::vector<std::uint8_t>& bytes) { return secret_bytes_from(bytes); }

SecretBytes fresh_key() {
  // The vector gets its full length first, because random_bytes fills the buffer it is handed and
  // does not grow it.
  SecretBytes key{std::vector<std::uint8_t>(kAesGcmKeyBytes)};
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
  // in a function that returns the key.
  EXPECT_TRUE(random_bytes(key.mutable_value()));
  return key;
}

std::string as_text(const SecretBytes& bytes) { return {bytes.value().begin(), bytes.value().end()}; }

// --- AES-256-GCM ---------------------------------------------------------------------------------

TEST(AesGcm, SealedTextOpensWithTheSameKeyAndAad) {
  const SecretBytes key = fresh_key();
  // The lengths cover no data at all, a partial block, exactly one 16-byte block, and 1000 bytes,
  // which is 62 blocks and 8 bytes over.
  for (const std::string& plaintext :
       {std::string(), std::string("x"), std::string(16, 'b'), std::string(1000, 'c')}) {
    for (const std::string& aad : {std::string(), std::string("label")}) {
      auto sealed = aes_gcm_seal(key, byte_span(plaintext), byte_span(aad));
      ASSERT_TRUE(sealed);
      // GCM encrypts as a stream and adds no padding, so the body is as long as the text. Sealing
      // the empty string therefore yields a tag and nothing else.
      EXPECT_EQ(sealed->ciphertext_and_tag.size(), plaintext.size() + kAesGcmTagBytes);
      auto opened = aes_gcm_open(key, sealed->nonce, sealed->ciphertext_and_tag, byte_span(aad));
      ASSERT_TRUE(opened) << plaintext.size() << " bytes, aad " << aad;
      EXPECT_EQ(as_text(*opened), plaintext);
    }
  }
}

TEST(AesGcm, TextSealedInPlaceOpensAsTheSameRecord) {
  const SecretBytes key = fresh_key();
  // The last size is one MiB plus 7 bytes, so a large message also ends in a partial block.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{(1u << 20) + 7}}) {
    std::string plaintext(size, 'p');
    // A cycle of 26 letters is out of step with 16-byte blocks: the pattern lines up again only
    // after 208 bytes, or 13 blocks. Neighbouring blocks that were swapped or written twice would
    // therefore show in the comparison.
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>('a' + i % 26);
    std::string text = plaintext;
    // The span points into text's own storage, so sealing overwrites text itself. plaintext keeps
    // the original for comparison, and text must not be resized while the span is in use.
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    auto sealed = aes_gcm_seal_in_place(key, bytes, byte_span("label"));
    ASSERT_TRUE(sealed);
    // A short ciphertext may equal its plaintext by chance (a single byte once in 256 runs).
    if (size >= 16) {
      EXPECT_NE(text, plaintext);
    }
    // In-place sealing hands back the tag separately, while aes_gcm_open expects it directly
    // behind the ciphertext. Joining the two must give the same record that aes_gcm_seal would
    // have laid out.
    std::vector<std::uint8_t> record(bytes.begin(), bytes.end());
    record.insert(record.end(), sealed->tag.begin(), sealed->tag.end());
    auto opened = aes_gcm_open(key, sealed->nonce, record, byte_span("label"));
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(as_text(*opened), plaintext);
    EXPECT_FALSE(aes_gcm_open(key, sealed->nonce, record, byte_span("other"))) << size;

    // Opened where it lies; a refused record leaves no unauthenticated byte behind.
    auto opening = AesGcmKey::create(key);
    ASSERT_TRUE(opening);
    // Opening in place overwrites its buffer, so this attempt and the refused one below each work
    // on a copy of the record.
    std::vector<std::uint8_t> in_place = record;
    auto opened_size = opening->open_in_place(sealed->nonce, in_place, byte_span("label"));
    ASSERT_TRUE(opened_size) << size;
    // The buffer keeps the record's length, with room for the tag at its end, so just the first
    // *opened_size bytes are text. For a text of 1000 bytes the comparison must stop at 1000.
    EXPECT_EQ(std::string(in_place.begin(), in_place.begin() + static_cast<std::ptrdiff_t>(*opened_size)),
              plaintext);
    std::vector<std::uint8_t> refused = record;
    EXPECT_FALSE(opening->open_in_place(sealed->nonce, refused, byte_span("other"))) << size;
    // The check stops before the tag, whose bytes carry no plaintext. Decryption in place may have
    // produced readable text before the tag was found wrong, and that text has to be gone. For
    // size 0 the range is empty and the check holds trivially.
    EXPECT_TRUE(std::all_of(refused.begin(), refused.end() - kAesGcmTagBytes, [](std::uint8_t b) {
      return b == 0;
    })) << size;
  }
}

// A message sealed in pieces of any sizes is one record: it opens whole, and only with its own aad.
TEST(AesGcm, TextSealedInPiecesOpensAsOneRecord) {
  const SecretBytes key = fresh_key();
  auto prepared = AesGcmKey::create(key);
  ASSERT_TRUE(prepared);
  // The splits cover no update at all, empty updates alone and around real data, and pieces that
  // start inside a block: with 15, 16 and 17 bytes the second piece starts at offset 15 and the
  // third at 31. A cipher that restarted its key stream at each piece would fail there.
  const std::vector<std::vector<std::size_t>> splits = {
      {}, {0}, {1}, {0, 5, 0}, {15, 16, 17}, {3 * 16384, 1}, {100000}};
  for (const auto& pieces : splits) {
    std::string plaintext;
    for (std::size_t size : pieces)
      for (std::size_t i = 0; i < size; ++i)
        plaintext.push_back(static_cast<char>('a' + plaintext.size() % 26));
    std::string text = plaintext;
    // The calls have a fixed order: seal_begin takes the aad and yields the nonce, seal_update
    // encrypts the pieces in place, and seal_finish yields the tag over all of them. Nonce and tag
    // are both needed to open the record later.
    auto nonce = prepared->seal_begin(byte_span("label"));
    ASSERT_TRUE(nonce);
    std::size_t at = 0;
    for (std::size_t size : pieces) {
      // The span starts where the last piece ended, since pieces must be passed in text order. An
      // empty piece leaves the offset where it is.
      ASSERT_TRUE(prepared->seal_update(std::span(reinterpret_cast<std::uint8_t*>(text.data()) + at, size)));
      at += size;
    }
    auto tag = prepared->seal_finish();
    ASSERT_TRUE(tag);
    // A short ciphertext may equal its plaintext by chance (a single byte once in 256 runs).
    if (plaintext.size() >= 16) {
      EXPECT_NE(text, plaintext);
    }
    std::vector<std::uint8_t> record(text.begin(), text.end());
    record.insert(record.end(), tag->begin(), tag->end());
    auto opened = aes_gcm_open(key, *nonce, record, byte_span("label"));
    ASSERT_TRUE(opened) << plaintext.size();
    EXPECT_EQ(as_text(*opened), plaintext);
    // The aad was given before any text, so a piecewise seal that dropped it would still encrypt
    // correctly. Opening with the wrong label is what shows that it entered the tag.
    EXPECT_FALSE(aes_gcm_open(key, *nonce, record, byte_span("other")));
  }
  // A message begun and left unfinished does not spoil the next one.
  ASSERT_TRUE(prepared->seal_begin(byte_span("first")));
  std::string abandoned = "abandoned";
  ASSERT_TRUE(
      prepared->seal_update(std::span(reinterpret_cast<std::uint8_t*>(abandoned.data()), abandoned.size())));
  // The one-shot seal must start from a clean state on the same key object. If the aad "first" or
  // the bytes of "abandoned" still counted towards the tag, the open below would fail.
  auto sealed = prepared->seal(byte_span("whole"), byte_span("second"));
  ASSERT_TRUE(sealed);
  auto opened = aes_gcm_open(key, sealed->nonce, sealed->ciphertext_and_tag, byte_span("second"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), "whole");
}

TEST(AesGcm, EverySealDrawsAFreshNonce) {
  const SecretBytes key = fresh_key();
  // Key, text and aad are the same in both calls, so the nonce is the one thing that can make the
  // results differ. Two messages under one key and one nonce would share a key stream, and the XOR
  // of their ciphertexts would be the XOR of their texts.
  auto a = aes_gcm_seal(key, byte_span("same"));
  auto b = aes_gcm_seal(key, byte_span("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext_and_tag, b->ciphertext_and_tag);
}

// The 256-bit test case of the GCM specification (McGrew and Viega, test case 16), with AAD.
TEST(AesGcm, OpensTheKnownAnswerVector) {
  // A fixed vector can be checked by opening but not by sealing, because aes_gcm_seal accepts no
  // nonce from its caller. The text is 60 bytes long, so the last block is a partial one, and the
  // last literal of the sealed value is the 16-byte tag.
  const SecretBytes key =
      secret(from_hex("fef312da011a298e5a9f32d53636861ad4669669c93304e5672b857861f61647"));
  const auto nonce = from_hex("cafebabefacedbaddecaf888");
  const auto aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto sealed = from_hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
      "6393ba7a0a"
      "bcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = aes_gcm_open(key, nonce, sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(hex_encode(opened->value()),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
            "b16aedf5aa0de6"
            "57ba637b39");
}

TEST(AesGcm, AnyFlippedBitOfNonceBodyOrTagFailsToOpen) {
  const SecretBytes key = fresh_key();
  const std::string aad = "record-key";
  auto sealed = aes_gcm_seal(key, byte_span("a journal record of forty bytes or so.."), byte_span(aad));
  ASSERT_TRUE(sealed);
  // Lay the three parts out as one wire image and flip each bit of it in turn.
  std::vector<std::uint8_t> wire(sealed->nonce.begin(), sealed->nonce.end());
  wire.insert(wire.end(), sealed->ciphertext_and_tag.begin(), sealed->ciphertext_and_tag.end());
  // Cuts the image at kAesGcmNonceBytes: the nonce lies in front, ciphertext and tag behind it.
  // Damage at any position thus reaches the right argument.
  const auto open_wire = [&](const std::vector<std::uint8_t>& image) {
    return aes_gcm_open(key, std::span(image).first(kAesGcmNonceBytes),
                        std::span(image).subspan(kAesGcmNonceBytes), byte_span(aad));
  };
  // The undamaged image has to open first; otherwise the refusals below could come from a wrong
  // layout and would prove nothing.
  ASSERT_TRUE(open_wire(wire));
  // The image has 12 nonce bytes, 39 of text and 16 of tag, 67 bytes or 536 bits. Bit 100, for
  // example, is byte 12 with mask 0x10, in the first ciphertext byte.
  for (std::size_t bit = 0; bit < wire.size() * 8; ++bit) {
    auto damaged = wire;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto opened = open_wire(damaged);
    ASSERT_FALSE(opened) << "bit " << bit << " of " << wire.size() * 8;
    // The error is the same wherever the damage lies, so a caller cannot learn from it which part
    // was wrong.
    EXPECT_EQ(opened.error(), CryptoError::Failed);
  }
}

TEST(AesGcm, WrongKeyAadNonceOrLengthFailsToOpen) {
  const SecretBytes key = fresh_key();
  const std::string aad = "label";
  auto sealed = aes_gcm_seal(key, byte_span("secret text"), byte_span(aad));
  ASSERT_TRUE(sealed);
  // A reference into sealed, which must therefore outlive every use of body.
  const auto& body = sealed->ciphertext_and_tag;
  const std::vector<std::uint8_t> nonce(sealed->nonce.begin(), sealed->nonce.end());

  EXPECT_FALSE(aes_gcm_open(fresh_key(), nonce, body, byte_span(aad)));
  // Near misses of "label": nothing, another case, a trailing space and a missing letter. The aad
  // is compared byte for byte, with no trimming or case folding.
  for (const std::string& other_aad :
       {std::string(), std::string("Label"), std::string("label "), std::string("labe")}) {
    EXPECT_FALSE(aes_gcm_open(key, nonce, body, byte_span(other_aad))) << "aad '" << other_aad << "'";
  }
  // The record is 11 bytes of text and the tag. Short prefixes cannot even hold a tag, and must be
  // refused without the length of the text going below zero; longer ones end in bytes that are not
  // the right tag.
  for (std::size_t length = 0; length < body.size(); ++length) {
    EXPECT_FALSE(aes_gcm_open(key, nonce, std::span(body).first(length), byte_span(aad)))
        << length << " bytes";
  }
  auto short_nonce = nonce;
  short_nonce.pop_back();
  auto long_nonce = nonce;
  long_nonce.push_back(0);
  EXPECT_FALSE(aes_gcm_open(key, short_nonce, body, byte_span(aad)));
  EXPECT_FALSE(aes_gcm_open(key, long_nonce, body, byte_span(aad)));

  auto short_key = key;
  short_key.mutable_value().pop_back();
  EXPECT_FALSE(aes_gcm_open(short_key, nonce, body, byte_span(aad)));
  // Sealing has no tag to compare, so this refusal can come only from the key's length, here one
  // byte short.
  EXPECT_FALSE(aes_gcm_seal(short_key, byte_span("x")));
}

// --- Hashes and MACs -----------------------------------------------------------------------------

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string message;
    std::string digest;
  };
  // The 56-byte message is chosen for its padding: SHA-256 appends at least 9 bytes, and 56 + 9 =
  // 65 no longer fits one 64-byte block. The million letters fill exactly 15625 blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto digest = sha256(byte_span(c.message));
    ASSERT_TRUE(digest);
    // The expected digests are in lower case, so these comparisons also rely on hex_encode writing
    // lower-case digits. The substr keeps the million-letter message out of a failure report.
    EXPECT_EQ(hex_encode(*digest), c.digest) << c.message.substr(0, 20);
  }
}

TEST(Blake2b512, KnownAnswers) {
  auto abc = blake2b_512(byte_span("abc"));
  ASSERT_TRUE(abc);
  EXPECT_EQ(hex_encode(*abc),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
            "18d38aa8dbf1925a"
            "b92386edd4009923");
  // Empty input has a digest of its own and must not be treated as a missing argument.
  auto empty = blake2b_512({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex_encode(*empty),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b"
            "903a685b1448b755"
            "d56f701afe9be2ce");
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated MAC).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string mac;
  };
  std::vector<std::uint8_t> counting_key;
  // Gives the 25 key bytes 0x01 to 0x19.
  for (std::uint8_t b = 1; b <= 25; ++b) counting_key.push_back(b);
  // The keys of 131 bytes are longer than SHA-256's 64-byte block, so HMAC hashes them before use.
  // The shorter keys are used directly, padded with zeros to the block.
  const Case cases[] = {
      {repeated(0x0b, 20), text_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting_key, repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeated(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131),
       text_bytes("This is a test using a larger than block-size key and a larger than block-size data. The "
                  "key needs "
                  "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Not in the RFC: an empty key and message, which OpenSSL must not refuse.
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto mac = hmac_sha256(secret(cases[i].key), cases[i].data);
    ASSERT_TRUE(mac);
    EXPECT_EQ(hex_encode(*mac), cases[i].mac) << "case " << i;
  }
}

// A prepared key answers exactly what the one-shot functions answer, message after message, also
// after a message that failed to open.
TEST(PreparedKeys, ManyMessagesUnderOneKeyMatchTheOneShotFunctions) {
  const SecretBytes key = fresh_key();
  auto aes = AesGcmKey::create(key);
  auto mac = HmacSha256Key::create(key);
  ASSERT_TRUE(aes && mac);
  // Declared outside the loop on purpose: the same output buffer goes through successful and
  // refused opens, so stale content from an earlier round would show.
  SecretBytes opened;
  for (const std::string& plaintext : {std::string("first record"), std::string(), std::string(300, 'r')}) {
    auto sealed = aes->seal(byte_span(plaintext), byte_span("aad"));
    ASSERT_TRUE(sealed);
    // The prepared key seals and the one-shot function opens here. Further down the roles are
    // swapped, so both directions have to agree.
    auto one_shot = aes_gcm_open(key, sealed->nonce, sealed->ciphertext_and_tag, byte_span("aad"));
    ASSERT_TRUE(one_shot);
    EXPECT_EQ(as_text(*one_shot), plaintext);

    std::vector<std::uint8_t> altered = sealed->ciphertext_and_tag;
    // Flips one bit in the last byte, which belongs to the tag; the ciphertext itself stays
    // correct.
    altered.back() ^= 1;
    EXPECT_FALSE(aes->open(sealed->nonce, altered, byte_span("aad"), opened));
    // A refused open must also clear what the buffer held before. In the second round opened still
    // contains "first record" from the first, and a caller must not take that for the new message.
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(aes->open(sealed->nonce, sealed->ciphertext_and_tag, byte_span("other"), opened));
    auto again = aes_gcm_seal(key, byte_span(plaintext), byte_span("aad"));
    ASSERT_TRUE(again);
    ASSERT_TRUE(aes->open(again->nonce, again->ciphertext_and_tag, byte_span("aad"), opened));
    EXPECT_EQ(as_text(opened), plaintext);

    const std::string joined = plaintext + "|tail";
    auto whole = hmac_sha256(key, byte_span(joined));
    // The parts are hashed as one run of bytes with no mark between them, so the pieces "ab", "c"
    // and "a", "bc" would give the same MAC. A caller for whom the borders matter has to put in a
    // separator of its own, like the "|" here.
    auto parts = mac->mac({byte_span(plaintext), byte_span("|"), byte_span("tail")});
    ASSERT_TRUE(whole && parts);
    EXPECT_EQ(*parts, *whole);
    EXPECT_EQ(*mac->mac({byte_span(joined)}), *whole);
  }
  // Nonces are drawn in batches; none repeats across batches.
  std::set<AesGcmNonce> nonces;
  // The set drops duplicates, so a single repeated nonce would leave fewer than 50 entries.
  for (int n = 0; n < 50; ++n) nonces.insert(aes->seal(byte_span("x"))->nonce);
  EXPECT_EQ(nonces.size(), 50u);
  // Sixteen bytes would be a valid AES-128 key, but here the key must have the full 256 bits.
  EXPECT_FALSE(AesGcmKey::create(secret(repeated(1, 16))));
}

// RFC 5869 test cases 1 and 3 (the second with empty salt and info).
TEST(HkdfSha256, Rfc5869Vectors) {
  std::vector<std::uint8_t> salt;
  // The upper bounds stay below 0xff, so these 8-bit counters end. A bound of <= 0xff would hold
  // forever, since the counter wraps to 0.
  for (std::uint8_t b = 0x00; b <= 0x0c; ++b) salt.push_back(b);
  std::vector<std::uint8_t> info;
  for (std::uint8_t b = 0xf0; b <= 0xf9; ++b) info.push_back(b);
  const SecretBytes ikm = secret(repeated(0x0b, 22));

  // HKDF produces 32 bytes per round, so 42 bytes take one full block and 10 bytes of a second.
  // This checks both the chaining of blocks and the cut at the end.
  auto okm = hkdf_sha256(salt, ikm, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(okm->value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  auto unsalted = hkdf_sha256({}, ikm, {}, 42);
  ASSERT_TRUE(unsalted);
  EXPECT_EQ(hex_encode(unsalted->value()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  // HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8160 bytes in
  // all, are the most it can give. One byte more is refused, and so is a request for nothing.
  EXPECT_TRUE(hkdf_sha256(salt, ikm, info, 255 * 32));
  EXPECT_FALSE(hkdf_sha256(salt, ikm, info, 255 * 32 + 1));
  EXPECT_FALSE(hkdf_sha256(salt, ikm, info, 0));
}

// --- X25519 --------------------------------------------------------------------------------------

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748KeyAgreement) {
  const SecretBytes alice =
      secret(from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const SecretBytes bob =
      secret(from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  auto alice_public = x25519_public_key(alice);
  auto bob_public = x25519_public_key(bob);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(hex_encode(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's derived public key, and both must
  // reach the same published secret.
  auto at_alice = x25519_shared_secret(alice, *bob_public);
  auto at_bob = x25519_shared_secret(bob, *alice_public);
  ASSERT_TRUE(at_alice && at_bob);
  EXPECT_EQ(hex_encode(at_alice->value()), shared);
  EXPECT_EQ(hex_encode(at_bob->value()), shared);

  // RFC 7748 section 5.2: an unclamped scalar is clamped when used.
  auto single = x25519_shared_secret(
      secret(from_hex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec")),
      from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  // Clamping clears the low three bits of the first scalar byte, a5 to a0, and fixes the top two
  // bits of the last, c4 to 44. Without it the result would differ.
  ASSERT_TRUE(single);
  EXPECT_EQ(hex_encode(single->value()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, GeneratedPairsAgree) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  // The public key derived from the private one must equal the one delivered with it; a failed
  // derivation would not compare equal either.
  EXPECT_EQ(x25519_public_key(a->private_key), a->public_key);
  auto ab = x25519_shared_secret(a->private_key, b->public_key);
  auto ba = x25519_shared_secret(b->private_key, a->public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

// Points of small order give an all-zero shared secret for every private key; it must be refused.
TEST(X25519, SmallOrderPeerKeysAreRefused) {
  // Any private key will do, because clamping makes the scalar a multiple of 8, and that cancels a
  // point of small order.
  auto own = x25519_generate();
  ASSERT_TRUE(own);
  const char* small_order_points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
  };
  for (const char* point : small_order_points) {
    EXPECT_FALSE(x25519_shared_secret(own->private_key, from_hex(point))) << point;
  }
  // Both keys are 31 bytes, one short of what X25519 needs, and must be refused rather than
  // padded.
  EXPECT_FALSE(x25519_shared_secret(own->private_key, repeated(9, 31)));
  EXPECT_FALSE(x25519_public_key(secret(repeated(1, 31))));
}

// --- Ed25519 -------------------------------------------------------------------------------------

struct Ed25519Vector {
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> signature;
};

// RFC 8032 section 7.1, tests 1 (empty message) and 2.
std::vector<Ed25519Vector> rfc8032_vectors() {
  return {
      {from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
       {},
       from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
                "b46bd25bf5f0"
                "595bbe24655141438e7a100b")},
      {from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), from_hex("72"),
       from_hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
                "1d8c387b2eae"
                "b4302aeeb00d291612bb0c00")},
  };
}

TEST(Ed25519, Rfc8032SignaturesVerify) {
  // Key, signature and message have the same type in the struct, so mind the order of the
  // arguments: key, signature, message.
  for (const auto& v : rfc8032_vectors()) EXPECT_TRUE(ed25519_verify(v.public_key, v.signature, v.message));
}

TEST(Ed25519, TamperedSignatureMessageOrKeyIsRefused) {
  for (const auto& v : rfc8032_vectors()) {
    // A signature has 64 bytes, so 512 variants are tried per vector. The first half encodes a
    // curve point and the second half a number, and damage to either must be noticed.
    for (std::size_t bit = 0; bit < v.signature.size() * 8; ++bit) {
      auto signature = v.signature;
      signature[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      ASSERT_FALSE(ed25519_verify(v.public_key, signature, v.message)) << "bit " << bit;
    }
    auto message = v.message;
    // An added zero byte changes the message too: the empty message of the first vector becomes
    // one byte long.
    message.push_back(0);
    EXPECT_FALSE(ed25519_verify(v.public_key, v.signature, message));
    auto key = v.public_key;
    // The changed key may be another valid point or none at all; both must end in a refusal.
    key[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(key, v.signature, v.message));
    EXPECT_FALSE(ed25519_verify(std::span(v.public_key).first(31), v.signature, v.message));
    EXPECT_FALSE(ed25519_verify(v.public_key, std::span(v.signature).first(63), v.message));
  }
  const auto vectors = rfc8032_vectors();
  // Signature and message belong together and are valid, but under the other vector's key. Only
  // the pairing is wrong.
  EXPECT_FALSE(ed25519_verify(vectors[0].public_key, vectors[1].signature, vectors[1].message));
}

// --- Random source and comparison -----------------------------------------------------------------

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  // A buffer left partly unfilled would keep a run of zeros at its end.
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 16, a.end()), repeated(0, 16));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(byte_span(c.a), byte_span(c.b)), c.equal) << c.a << "/" << c.b;
  }
  // A prefix of the same buffer: only the length tells them apart.
  const std::vector<std::uint8_t> buffer = {1, 2, 3};
  EXPECT_FALSE(constant_time_equal(buffer, std::span(buffer).first(2)));
  // Asked in both orders because a comparison that ran over the length of one argument alone would
  // pass one of them: over two bytes, {1, 2} matches the start of {1, 2, 3}.
  EXPECT_FALSE(constant_time_equal(std::span(buffer).first(2), buffer));
}

}  // namespace
}  // namespace vir::platform
