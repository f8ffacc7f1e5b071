/*
 * Seals small credential texts from a broker key pair to a device key pair and checks who can open
 * them and which altered envelopes are refused. The first tests build envelopes at run time,
 * change one part of a copy and compare the refusal as text through one helper. Others call the
 * header checks and the key derivation directly. A fixture then opens envelopes stored as JSON,
 * which pass through the IPC reader before they are opened. The last test covers that JSON form
 * alone: its keys, its value types, and that refusal messages repeat none of the values.
 */
#include "connectors/sealed_credential_envelope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec.h"
#include "platform/crypto.h"

namespace vir::business_oauth {
namespace {

// The code of a refusal, or "ok"; compared as text so that a failure prints readably.
template <typename T>
std::string_view outcome(const std::expected<T, Code>& result) {
  // A success reads as "ok", so an envelope that opens unexpectedly shows up as "ok" against the
  // expected refusal text.
  return result ? std::string_view("ok") : result.error().text;
}
// The refusals of opening, decoding, key derivation and header checks are all compared with this
// one text. A passing case therefore shows that the input was refused, not which check refused it,
// so each case must be wrong in one way only.
constexpr std::string_view kInvalid = kBusinessOAuthEnvelopeInvalid.text;

// Tests below repeat this id in upper case, in braces and without hyphens, and replace its first
// digit by "7". Change those together with it; an id that began with "7" would turn the one-digit
// case into no change.
constexpr std::string_view kContextId = "6f1c2b9e-8d4a-4c71-9b0e-2a6f5d8c1e47";
constexpr std::string_view kPlaintext = R"({"kind":"oauth2"})";

// Each object generates its own key pairs, so a second one serves as a set of unrelated parties.
struct Parties {
  platform::X25519KeyPair device = *platform::x25519_generate();
  platform::X25519KeyPair broker = *platform::x25519_generate();
};

// The broker is the sender here: its private and public key come first, then the public key of the
// receiving device.
SealedCredentialEnvelope handoff(const Parties& parties, std::string_view plaintext = kPlaintext) {
  return *seal_envelope("hubspot", kCredentialHandoffPurpose, kContextId, parties.broker.private_key,
                        parties.broker.public_key, parties.device.public_key, platform::byte_span(plaintext));
}

std::expected<std::string, Code> open_as_device(const Parties& parties,
                                                const SealedCredentialEnvelope& envelope) {
  // The expected sender is the broker's key from `parties`, not the key the envelope carries, so
  // an envelope sealed by another sender is refused even if the device could derive its key.
  auto plaintext = open_envelope(parties.device.private_key, envelope, parties.broker.public_key);
  if (!plaintext) return std::unexpected(plaintext.error());
  // Copies the opened bytes into a string so that tests can compare the result with plain text.
  return std::string(plaintext->value().begin(), plaintext->value().end());
}

// Replaces the character at `at` by another letter of the alphabet; never the last character, whose
// unused bits would make the text invalid rather than different.
std::string changed_at(std::string text, std::size_t at) {
  // The text differs whatever stood there: "Q" becomes "A", and "A" becomes "B". `at` must lie
  // inside the text.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

// Gives well-formed text for a chosen number of bytes, so that a case built from it is wrong in
// its length alone.
std::string encoded(std::size_t bytes, std::uint8_t fill = 0x5a) {
  return encode_envelope_bytes(std::vector<std::uint8_t>(bytes, fill));
}

TEST(SealedCredentialEnvelope, OpensForTheReceiverOnlyAndOnlyFromTheSenderItWasHandedWithIt) {
  Parties parties;
  const SealedCredentialEnvelope envelope = handoff(parties);
  EXPECT_EQ(open_as_device(parties, envelope), std::string(kPlaintext));
  // Without padding, 32 bytes are 256 bits at 6 bits a character, hence 43 characters with the
  // last one partly used. The nonce's 12 bytes are 96 bits and fill 16 characters exactly.
  EXPECT_EQ(envelope.sender_public_key.size(), 43u);
  EXPECT_EQ(envelope.salt.size(), 43u);
  EXPECT_EQ(envelope.nonce.size(), 16u);

  Parties strangers;
  // The expected sender is correct here, so what fails is the receiver: another private key leads
  // to another shared secret.
  EXPECT_EQ(outcome(open_envelope(strangers.device.private_key, envelope, parties.broker.public_key)),
            kInvalid);
  // Sealed by someone else to the device's public key: refused for not naming the broker's key.
  const SealedCredentialEnvelope foreign =
      *seal_envelope("hubspot", kCredentialHandoffPurpose, kContextId, strangers.broker.private_key,
                     strangers.broker.public_key, parties.device.public_key, platform::byte_span(kPlaintext));
  EXPECT_EQ(outcome(open_as_device(parties, foreign)), kInvalid);
}

TEST(SealedCredentialEnvelope, EveryChangeToABoundFieldTheSaltTheNonceOrTheCiphertextBreaksTheTag) {
  Parties parties;
  const SealedCredentialEnvelope sealed = handoff(parties);
  // The 17 plaintext bytes and a 16-byte GCM tag make 33 bytes, or 44 characters. Index 2 thus
  // falls in the encrypted text and index 41 in the tag, while 20 characters decode to 15 bytes,
  // fewer than a tag. The upper-case and braced ids name the same UUID and pass the header checks
  // further down; here they fail because the id is bound as the exact text that was sealed.
  const std::vector<std::pair<std::string, std::function<void(SealedCredentialEnvelope&)>>> changes = {
      {"provider key", [](auto& e) { e.provider_key = "hubspou"; }},
      {"purpose", [](auto& e) { e.purpose = std::string(kRefreshRequestPurpose); }},
      {"context id, one digit", [](auto& e) { e.context_id[0] = '7'; }},
      {"context id, upper case", [](auto& e) { e.context_id = "6F1C2B9E-8D4A-4C71-9B0E-2A6F5D8C1E47"; }},
      {"context id, braced", [](auto& e) { e.context_id = "{" + std::string(kContextId) + "}"; }},
      {"salt", [](auto& e) { e.salt = changed_at(e.salt, 0); }},
      {"nonce", [](auto& e) { e.nonce = changed_at(e.nonce, 3); }},
      {"ciphertext", [](auto& e) { e.ciphertext = changed_at(e.ciphertext, 2); }},
      {"tag", [](auto& e) { e.ciphertext = changed_at(e.ciphertext, e.ciphertext.size() - 3); }},
      {"ciphertext without its tag", [](auto& e) { e.ciphertext = e.ciphertext.substr(0, 20); }},
      {"empty ciphertext", [](auto& e) { e.ciphertext.clear(); }},
  };
  for (const auto& [name, change] : changes) {
    // Starts each case from the untouched envelope, so changes do not add up.
    SealedCredentialEnvelope envelope = sealed;
    change(envelope);
    EXPECT_EQ(outcome(open_as_device(parties, envelope)), kInvalid) << name;
  }
}

// Binary texts must be strict URL-safe Base64 without padding, keys and salt 32 bytes, the nonce 12.
TEST(SealedCredentialEnvelope, RefusesBinaryTextsOutsideTheStrictFormOrOfTheWrongLength) {
  Parties parties;
  const SealedCredentialEnvelope sealed = handoff(parties);
  // The broken texts start from the real sender key on purpose. A lenient decoder would turn the
  // padded form back into that very key and the envelope would open.
  const std::string key = sealed.sender_public_key;
  // 32 bytes leave 4 unused bits in the last character; "B" sets one of them.
  const std::string stray_bits = encoded(32, 0).substr(0, 42) + "B";
  // "+" and "/" belong to the standard Base64 alphabet, where the URL-safe one has "-" and "_".
  // The 31 and 33 byte texts are well-formed, with 42 and 44 characters, and fail only by length.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"padded", key + "="},
      {"non-zero unused bits", stray_bits},
      {"plus", "+" + key.substr(1)},
      {"slash", key.substr(0, 5) + "/" + key.substr(6)},
      {"white space", key.substr(0, 42) + " "},
      {"31 bytes", encoded(31)},
      {"33 bytes", encoded(33)},
      {"empty", ""},
  };
  for (const auto& [name, text] : texts) {
    // Decoding is checked by itself because opening gives the same code for a wrong sender or a
    // broken tag, and so could not show that the form was the cause.
    EXPECT_EQ(outcome(decode_array(text)), kInvalid) << name;
    // Puts the text into one field at a time, leaving the other valid.
    for (auto field : {&SealedCredentialEnvelope::sender_public_key, &SealedCredentialEnvelope::salt}) {
      SealedCredentialEnvelope envelope = sealed;
      envelope.*field = text;
      EXPECT_EQ(outcome(open_as_device(parties, envelope)), kInvalid) << name;
    }
  }
  // The unchanged key decodes, so the refusals above come from the edits.
  EXPECT_TRUE(decode_array(key));
  // The nonce has its own table because its length is 12 bytes, not 32. Its 16 characters are a
  // multiple of four, so not even padded Base64 would add a "=" to it.
  const std::vector<std::pair<std::string, std::string>> nonces = {
      {"11 bytes", encoded(11)},
      {"13 bytes", encoded(13)},
      {"padded", sealed.nonce + "="},
      {"plus", "+" + sealed.nonce.substr(1)},
  };
  for (const auto& [name, text] : nonces) {
    SealedCredentialEnvelope envelope = sealed;
    envelope.nonce = text;
    EXPECT_EQ(outcome(open_as_device(parties, envelope)), kInvalid) << name;
  }
  // The ciphertext has no fixed length to check, so its strict form is tested with a single
  // trailing "=".
  SealedCredentialEnvelope envelope = sealed;
  envelope.ciphertext += "=";
  EXPECT_EQ(outcome(open_as_device(parties, envelope)), kInvalid);
}

TEST(SealedCredentialEnvelope, AnAllZeroSharedSecretIsRefused) {
  Parties parties;
  // The identity point and a point of order 8: X25519 with either gives zero for every secret.
  for (std::string_view hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    std::vector<std::uint8_t> low_order;
    // Reads two hex digits at a time: "e0" becomes 224, and 64 digits give the 32 bytes of a
    // public key.
    for (std::size_t i = 0; i < hex.size(); i += 2)
      low_order.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    std::vector<std::uint8_t> salt(32, 1);
    // Calls the derivation directly, since open_envelope would already refuse such a point for not
    // being the broker's key. The salt has the regular length, which leaves the point as the
    // reason for the refusal.
    EXPECT_EQ(outcome(derive_key(parties.device.private_key, low_order, salt, platform::byte_span("info"))),
              kInvalid)
        << hex;
  }
}

TEST(SealedCredentialEnvelope, HeaderChecksAcceptEveryUuidFormAndTheLongestCiphertextOnly) {
  // The keys, the salt and the nonce stay unset and the version keeps its default. That this
  // passes shows that the header checks do not look at those binary fields and that the default
  // version is the accepted one.
  SealedCredentialEnvelope valid;
  valid.algorithm = std::string(kEnvelopeAlgorithm);
  valid.provider_key = "hubspot";
  valid.purpose = std::string(kCredentialHandoffPurpose);
  valid.context_id = std::string(kContextId);
  auto check = [](const SealedCredentialEnvelope& envelope) {
    // Provider and purpose are what the caller expects, so an envelope with another known purpose,
    // such as a refresh request, is refused as well.
    return validate_envelope(envelope, "hubspot", kCredentialHandoffPurpose);
  };
  // The id may take several spellings here because only its form is checked. The ciphertext limit
  // counts characters of text, not decoded bytes: 1,500,000 pass and 1,500,001 do not.
  const std::vector<std::pair<std::string, std::function<void(SealedCredentialEnvelope&)>>> passing = {
      {"as sealed", [](auto&) {}},
      {"upper case id", [](auto& e) { e.context_id = "6F1C2B9E-8D4A-4C71-9B0E-2A6F5D8C1E47"; }},
      {"id without hyphens", [](auto& e) { e.context_id = "6f1c2b9e8d4a4c719b0e2a6f5d8c1e47"; }},
      {"braced id", [](auto& e) { e.context_id = "{6f1c2b9e-8d4a-4c71-9b0e-2a6f5d8c1e47}"; }},
      {"URN id", [](auto& e) { e.context_id = "urn:uuid:6f1c2b9e-8d4a-4c71-9b0e-2a6f5d8c1e47"; }},
      {"longest ciphertext", [](auto& e) { e.ciphertext.assign(1'500'000, 'A'); }},
  };
  for (const auto& [name, change] : passing) {
    SealedCredentialEnvelope envelope = valid;
    change(envelope);
    EXPECT_TRUE(check(envelope)) << name;
  }
  const std::vector<std::pair<std::string, std::function<void(SealedCredentialEnvelope&)>>> refused = {
      {"version 0", [](auto& e) { e.version = 0; }},
      {"version 2", [](auto& e) { e.version = 2; }},
      {"algorithm in lower case", [](auto& e) { e.algorithm = "x25519-hkdf-sha256-aes-256-gcm"; }},
      {"other provider", [](auto& e) { e.provider_key = "microsoft-365"; }},
      {"refresh request", [](auto& e) { e.purpose = std::string(kRefreshRequestPurpose); }},
      {"id not a UUID", [](auto& e) { e.context_id = "6f1c2b9e-8d4a-4c71-9b0e-2a6f5d8c1e4"; }},
      {"ciphertext one too long", [](auto& e) { e.ciphertext.assign(1'500'001, 'A'); }},
  };
  for (const auto& [name, change] : refused) {
    SealedCredentialEnvelope envelope = valid;
    change(envelope);
    EXPECT_EQ(outcome(check(envelope)), kInvalid) << name;
  }
}

// Envelopes the broker double sealed with its own code from fixed keys (fixtures/, docs/values.md).
class BrokerDoubleVectors : public ::testing::Test {
 protected:
  // The path is built from the location of this source file at compile time, so the source tree
  // must be present when the tests run. If the file cannot be opened, the parse throws.
  static nlohmann::json vectors() {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "fixtures" /
                     "oauth-handoff-vectors.json");
    return nlohmann::json::parse(in);
  }
  static std::vector<std::uint8_t> bytes(const nlohmann::json& text) {
    return *platform::base64_decode(text.get<std::string>(), platform::Base64Variant::UrlUnpadded);
  }
  // Uses the same strict reader as the IPC test below, so a stored envelope needs exactly the nine
  // keys.
  static SealedCredentialEnvelope envelope(const nlohmann::json& value) {
    return *read_ipc_argument(value, std::type_identity<SealedCredentialEnvelope>{});
  }
  // The expected sender is a separate argument, which lets a test name either the broker's key or
  // the one inside the envelope.
  std::expected<std::string, Code> open(const nlohmann::json& value, const nlohmann::json& sender) {
    auto plaintext = open_envelope(device_secret, envelope(value), bytes(sender));
    if (!plaintext) return std::unexpected(plaintext.error());
    return std::string(plaintext->value().begin(), plaintext->value().end());
  }

  // Must stay declared before `device_secret`: members are initialised in declaration order, and
  // the secret is read from this object.
  nlohmann::json v = vectors();
  platform::SecretBytes device_secret{bytes(v["deviceSecret"])};
};

TEST_F(BrokerDoubleVectors, TheDeviceOpensWhatTheBrokerDoubleSealed) {
  // Confirms first that the stored device secret and public key belong together.
  EXPECT_EQ(platform::x25519_public_key(device_secret),
            *decode_array(v["devicePublicKey"].get<std::string>()));
  EXPECT_EQ(open(v["valid"], v["brokerPublicKey"]), v["plaintext"].get<std::string>());
}

TEST_F(BrokerDoubleVectors, AnyOtherLabelOnTheSealingSideBreaksTheTag) {
  // Guards the loop: with an empty or missing list it would run no check and the test would still
  // pass.
  ASSERT_EQ(v["labelVariants"].size(), 5u);
  for (const auto& variant : v["labelVariants"])
    EXPECT_EQ(outcome(open(variant["envelope"], v["brokerPublicKey"])), kInvalid) << variant["name"];
}

TEST_F(BrokerDoubleVectors, AForeignOrLowOrderSenderIsRefused) {
  EXPECT_EQ(outcome(open(v["foreignSender"], v["brokerPublicKey"])), kInvalid);
  // The same envelope opens once its own sender is expected, so the refusal above comes from the
  // sender comparison alone.
  EXPECT_TRUE(open(v["foreignSender"], v["foreignSender"]["senderPublicKey"]));
  EXPECT_EQ(outcome(open(v["lowOrderSender"], v["brokerPublicKey"])), kInvalid);
  // Expecting the envelope's own key gets past the sender comparison, which leaves the low-order
  // point itself to be refused.
  EXPECT_EQ(outcome(open(v["lowOrderSender"], v["lowOrderSender"]["senderPublicKey"])), kInvalid);
}

// The one-letter values are no usable keys or ids; reading checks keys and types, and leaves the
// content to the later checks.
nlohmann::json envelope_json() {
  return nlohmann::json::parse(R"({"ciphertext":"c","nonce":"n","salt":"s","senderPublicKey":"k",
      "contextId":"i","purpose":"p","providerKey":"hubspot","algorithm":"a","version":1})");
}

TEST(SealedCredentialEnvelope, IsReadWithExactlyItsNineKeysInAnyOrderAndWrittenInDeclarationOrder) {
  auto read = read_ipc_argument(envelope_json(), std::type_identity<SealedCredentialEnvelope>{});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->provider_key, "hubspot");
  // An ordered_json keeps the order in which keys are inserted. A plain json object would sort
  // them by name and hide the declaration order.
  nlohmann::ordered_json written = *read;
  EXPECT_EQ(written.dump(),
            R"({"version":1,"algorithm":"a","providerKey":"hubspot","purpose":"p","contextId":"i",)"
            R"("senderPublicKey":"k","salt":"s","nonce":"n","ciphertext":"c"})");

  // Unchecked conversion would let some of these through: 1.5 cut to an integer is the valid
  // version 1, and 256 stored in eight bits wraps to 0.
  const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> refused = {
      {"missing key", [](auto& j) { j.erase("salt"); }},
      {"unknown key", [](auto& j) { j["secret"] = "s3cr3t-value"; }},
      {"number as text", [](auto& j) { j["version"] = "1"; }},
      {"version 256", [](auto& j) { j["version"] = 256; }},
      {"negative version", [](auto& j) { j["version"] = -1; }},
      {"fractional version", [](auto& j) { j["version"] = 1.5; }},
      {"null ciphertext", [](auto& j) { j["ciphertext"] = nullptr; }},
      {"key as array", [](auto& j) { j["senderPublicKey"] = nlohmann::json::array({"s3cr3t-value"}); }},
  };
  for (const auto& [name, change] : refused) {
    nlohmann::json value = envelope_json();
    // Plants a recognisable value before the change is applied, so that the null case can still
    // overwrite it. The checks below require that no refusal message repeats it or the provider's
    // name.
    value["ciphertext"] = "s3cr3t-value";
    change(value);
    auto refusal = read_ipc_argument(value, std::type_identity<SealedCredentialEnvelope>{});
    ASSERT_FALSE(refusal) << name;
    EXPECT_EQ(refusal.error().find("s3cr3t"), std::string::npos) << refusal.error();
    EXPECT_EQ(refusal.error().find("hubspot"), std::string::npos) << refusal.error();
  }
  EXPECT_FALSE(read_ipc_argument(nlohmann::json::array(), std::type_identity<SealedCredentialEnvelope>{}));
}

}  // namespace
}  // namespace vir::business_oauth
