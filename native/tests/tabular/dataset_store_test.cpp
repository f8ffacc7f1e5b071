/*
 * Checks how a dataset is sealed to disk, read back, replaced and deleted, and which code each
 * failure gives. An import or persist takes the provider's key from the vault or makes one, seals
 * the dataset text with AES-GCM and writes the envelope to a sibling file that is renamed over the
 * old one. Load and hydrate go the other way: file, key, envelope, decryption, then the dataset
 * text. The tests break one of these steps at a time, by writing files by hand, changing the key
 * or replacing the write, sync and rename calls. Those replacements are shared by the process, so
 * they have to be taken back before the next test.
 */
#include "tabular/dataset_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/codec.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "support/tabular_harness.h"
#include "tabular/dataset_import.h"

namespace vir::test {
namespace {

using namespace local_tabular_connector;
namespace fs = std::filesystem;
using platform::Base64Variant;

// The two tables differ in name and number, so the first row's value, Anna or Bernd, tells which
// import is on disk.
const std::string kCsv = "Name;Telefon\nAnna;030 1234567\n";
const std::string kOtherCsv = "Name;Telefon\nBernd;040 7654321\n";

std::string b64(std::span<const std::uint8_t> bytes) {
  return platform::base64_encode(bytes, Base64Variant::StandardUnpadded);
}

// Creates the directory first, because some tests write before anything was imported. The stream
// is a temporary, so the file is flushed and closed when the statement ends and can be read at
// once.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Two hex digits of a character, for writing it as a \u escape.
std::string hex_of(char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A plain char may be signed, and a byte above 0x7F would then give a negative index. The letter
  // A, 0x41, gives "41".
  const auto byte = static_cast<unsigned char>(c);
  return {kHex[byte >> 4], kHex[byte & 0xf]};
}

// The mask keeps the permission and special bits and drops the file type. A missing file gives 0,
// which fails a comparison with 0600.
unsigned mode_of(const fs::path& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class DatasetStore : public ::testing::Test {
 protected:
  // The {1} names the Telefon column by its zero-based index. No country code is passed here,
  // unlike in the lookup tests' helper.
  void import(const std::string& csv = kCsv) {
    auto imported = harness.import(import_input(csv, {1}));
    ASSERT_TRUE(imported) << imported.error().text;
  }
  std::expected<StoredDataset, Code> load() { return load_dataset(harness.app(), harness.vault(), "csv"); }
  // Three outcomes share one string: the error's code, "none" when nothing is stored, or the
  // payload's JSON.
  std::string hydrated() {
    auto answer = hydrate(harness.app(), harness.vault(), "csv");
    if (!answer) return std::string(answer.error().text);
    return *answer ? (*answer)->dump() : "none";
  }
  // Needs a key in the vault, so call it after an import. It throws because the ASSERT macros work
  // only in functions that return void.
  platform::SecretBytes key() {
    auto decoded = decode_dataset_key(*harness.stored_key());
    if (!decoded) throw std::runtime_error("no key");
    return std::move(*decoded);
  }
  // An envelope sealed by hand: the plaintext under the key, with the associated data of `aad_key`.
  std::string sealed(std::string_view plaintext, const platform::SecretBytes& with,
                     std::string_view aad_key = "csv") {
    return sealed_envelope(plaintext, with, aad_key);
  }
  // Serialises the loaded dataset again, which gives a valid text to seal by hand in envelopes
  // that differ in one point.
  std::string plaintext_of_import() {
    auto dataset = load();
    if (!dataset) throw std::runtime_error("no dataset");
    return std::string(serialize_dataset(*dataset).value());
  }

  TabularHarness harness;
};

TEST_F(DatasetStore, TheFirstImportMakesTheKeyTheSecondReusesItUnderAFreshNonce) {
  import();
  EXPECT_EQ(harness.dataset_file().filename(), "business-local-dataset-csv-v1.enc");
  const auto key = harness.stored_key();
  ASSERT_TRUE(key);
  // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters without padding.
  EXPECT_EQ(key->size(), 43u);
  // The file may be read and written by its owner and by nobody else.
  EXPECT_EQ(mode_of(harness.dataset_file()), 0600u);
  const auto first = parse_envelope(*file_bytes(harness.dataset_file()));
  ASSERT_TRUE(first);
  // 16 characters stand for the 12 bytes of the nonce.
  EXPECT_EQ(first->nonce.size(), 16u);
  // Pins the written form to the byte: version first, then nonce, with no white space.
  EXPECT_EQ(file_bytes(harness.dataset_file())->substr(0, 22), R"({"version":2,"nonce":")");

  import(kOtherCsv);
  EXPECT_EQ(harness.stored_key(), key);
  const auto second = parse_envelope(*file_bytes(harness.dataset_file()));
  ASSERT_TRUE(second);
  // The key stays the same across imports, so the nonce has to change: AES-GCM loses its
  // protection when one key seals two texts under the same nonce.
  EXPECT_NE(second->nonce, first->nonce);
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rows[0].values, (RowValues{{"column.c0", "Bernd"}}));
  EXPECT_FALSE(fs::exists(harness.sibling_file()));
}

TEST_F(DatasetStore, SixStatesAnswerHydrateLoadAndPersistAsTheTableSays) {
  const std::string payload =
      R"({"columns":[{"id":"column.c0","label":"Name","presentation":"person"}],"fileName":"kontakte.csv",)"
      R"("importedAt":"2026-03-14T09:00:26.535Z","rowCount":1})";
  // This key is well formed, so it passes decoding and fails only when it is used to decrypt.
  const std::string foreign_key = b64(std::vector<std::uint8_t>(32, 7));
  // Each state is made from nothing and then put through hydrate, load and a second import, with
  // the outcome expected of each.
  struct State {
    std::string name;
    std::function<void()> make;
    std::string hydrate;
    std::string load;
    std::string persist;  // "stored" or the code
  };
  // An import does not need to open the old file, so it succeeds with a lost or foreign key and
  // replaces what could not be read. A malformed key stops it, as that key is neither used nor
  // overwritten. Without a file, hydrate and load do not get as far as the key, so even a
  // malformed one gives "none" and READ_FAILED.
  const std::vector<State> states = {
      {"empty", [] {}, "none", "LOCAL_TABULAR_READ_FAILED", "stored"},
      {"stored", [&] { import(); }, payload, "ok", "stored"},
      {"key only", [&] { harness.put_key(foreign_key); }, "none", "LOCAL_TABULAR_READ_FAILED", "stored"},
      {"file only",
       [&] {
         import();
         // An ASSERT inside a lambda returns from the lambda alone, and the loop goes on with the
         // checks.
         ASSERT_TRUE(harness.vault().remove("csv"));
       },
       "LOCAL_TABULAR_KEY_UNAVAILABLE", "LOCAL_TABULAR_KEY_UNAVAILABLE", "stored"},
      {"foreign key",
       [&] {
         import();
         harness.put_key(foreign_key);
       },
       "LOCAL_TABULAR_DECRYPTION_FAILED", "LOCAL_TABULAR_DECRYPTION_FAILED", "stored"},
      {"bad key with a file",
       [&] {
         import();
         harness.put_key(foreign_key + "=");
       },
       "LOCAL_TABULAR_KEY_INVALID", "LOCAL_TABULAR_KEY_INVALID", "LOCAL_TABULAR_KEY_INVALID"},
      {"bad key without a file", [&] { harness.put_key("short"); }, "none", "LOCAL_TABULAR_READ_FAILED",
       "LOCAL_TABULAR_KEY_INVALID"},
  };
  for (const State& state : states) {
    // The state before left a file or a key behind. Deleting the dataset keeps the key, so the
    // vault entry has to be removed separately.
    ASSERT_TRUE(delete_dataset(harness.app(), "csv"));
    ASSERT_TRUE(harness.vault().remove("csv"));
    state.make();
    EXPECT_EQ(hydrated(), state.hydrate) << state.name;
    auto loaded = load();
    EXPECT_EQ(loaded ? "ok" : std::string(loaded.error().text), state.load) << state.name;

    // Taken before the second import. It is empty if there is no file, so the comparison below
    // also catches a refused import that creates one.
    const auto before = file_bytes(harness.dataset_file());
    auto persisted = harness.import(import_input(kOtherCsv, {1}));
    EXPECT_EQ(persisted ? "stored" : std::string(persisted.error().text), state.persist) << state.name;
    if (persisted) {
      auto after = load();
      ASSERT_TRUE(after) << state.name;
      EXPECT_EQ(after->rows[0].values, (RowValues{{"column.c0", "Bernd"}})) << state.name;
    } else {
      EXPECT_EQ(file_bytes(harness.dataset_file()), before) << state.name;
    }
  }
}

TEST_F(DatasetStore, ReadsTheFileBeforeAskingTheVault) {
  // With every vault read failing, an answer other than a vault error proves that the vault was
  // not needed.
  harness.memory_keychain().fail_always(platform::KeychainOperation::Read, platform::KeychainError::Locked);
  EXPECT_EQ(load(), std::unexpected(kLocalTabularReadFailed));
  EXPECT_EQ(hydrated(), "none");
  EXPECT_TRUE(delete_dataset(harness.app(), "csv"));
  write_file(harness.dataset_file(), "{}");
  // The file now exists but is no valid envelope. The vault's error still comes first, so the key
  // is fetched before the envelope is judged.
  EXPECT_EQ(load(), std::unexpected(Code{"BUSINESS_CONNECTOR_VAULT_READ_FAILED"}));
}

TEST_F(DatasetStore, RefusesKeysThatAreNot32BytesOfStrictUnpaddedBase64) {
  const std::string good = b64(std::vector<std::uint8_t>(32, 1));
  EXPECT_TRUE(decode_dataset_key(good));
  // 31 and 33 bytes encode to 42 and 44 characters, so they are sound base64 of the wrong size.
  // The case ending in B has the right length, but 43 characters carry 258 bits and the two spare
  // ones must be zero: B is 000001, while the good key ends in E, 000100.
  for (const std::string& bad :
       {good + "=", b64(std::vector<std::uint8_t>(31, 1)), b64(std::vector<std::uint8_t>(33, 1)),
        good.substr(0, 42) + "*", good.substr(0, 42) + "B", std::string()})
    EXPECT_EQ(decode_dataset_key(bad), std::unexpected(kLocalTabularKeyInvalid)) << bad;
}

TEST_F(DatasetStore, RefusesEnvelopesThatAreNotExactlyTheRecord) {
  import();
  const platform::SecretBytes k = key();
  const std::string plaintext = plaintext_of_import();
  const std::string good = sealed(plaintext, k);
  auto envelope = *parse_envelope(good);
  // The parts go in unquoted and unescaped, so a case can pass a version as text, or an escape or
  // a raw line break inside a string.
  auto with = [&](std::string_view version, std::string_view nonce, std::string_view ciphertext) {
    return std::string(R"({"version":)") + std::string(version) + R"(,"nonce":")" + std::string(nonce) +
           R"(","ciphertext":")" + std::string(ciphertext) + R"("})";
  };
  auto ciphertext_bytes = *platform::base64_decode(envelope.ciphertext, Base64Variant::StandardUnpadded);
  auto flipped = ciphertext_bytes;
  // One changed bit leaves the base64 and the envelope valid, so it is the authentication tag that
  // fails.
  flipped[flipped.size() / 2] ^= 0x01;
  // One byte under and one over the 12 that a nonce must have.
  const std::vector<std::uint8_t> eleven(11, 3), thirteen(13, 3);
  // The code OK is the test's own mark for a successful load.
  struct Case {
    std::string name;
    std::string file;
    Code code;
  };
  // Two kinds of refusal are kept apart: DATASET_INVALID when the envelope is not the exact
  // record, DECRYPTION_FAILED when it is but does not open. Eight bytes of ciphertext are fewer
  // than the 16-byte tag and belong to the second kind. The repeated key is made by cutting the 13
  // characters of {"version":2, from the good text and putting two versions in front.
  const std::vector<Case> cases = {
      {"version 1 loads", with("1", envelope.nonce, envelope.ciphertext), Code{"OK"}},
      {"white space around", " \n" + good + " \t\n", Code{"OK"}},
      {"version 0", with("0", envelope.nonce, envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"version 3", with("3", envelope.nonce, envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"version 256", with("256", envelope.nonce, envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"version -1", with("-1", envelope.nonce, envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"version 2.0", with("2.0", envelope.nonce, envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"version as text", with("\"2\"", envelope.nonce, envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"extra key", good.substr(0, good.size() - 1) + R"(,"x":1})", kLocalTabularDatasetInvalid},
      {"repeated key", R"({"version":2,"version":2,)" + good.substr(13), kLocalTabularDatasetInvalid},
      {"missing key", R"({"version":2,"nonce":")" + envelope.nonce + R"("})", kLocalTabularDatasetInvalid},
      {"trailing text", good + "x", kLocalTabularDatasetInvalid},
      {"two records", good + good, kLocalTabularDatasetInvalid},
      {"byte-order mark", "\xEF\xBB\xBF" + good, kLocalTabularDatasetInvalid},
      {"padded nonce", with("2", envelope.nonce + "==", envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"nonce of 11", with("2", b64(eleven), envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"nonce of 13", with("2", b64(thirteen), envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"ciphertext off the alphabet", with("2", envelope.nonce, envelope.ciphertext + "!"),
       kLocalTabularDatasetInvalid},
      {"a flipped byte", with("2", envelope.nonce, b64(flipped)), kLocalTabularDecryptionFailed},
      {"shorter than the tag", with("2", envelope.nonce, b64(std::vector<std::uint8_t>(8, 1))),
       kLocalTabularDecryptionFailed},
      {"sealed for another provider", sealed(plaintext, k, "csv-2"), kLocalTabularDecryptionFailed},
      // Read by the reference reader: an escape stands for its character.
      {"an escaped ciphertext character",
       with("2", envelope.nonce, "\\u00" + hex_of(envelope.ciphertext[0]) + envelope.ciphertext.substr(1)),
       Code{"OK"}},
      {"an escaped nonce character",
       with("2", "\\u00" + hex_of(envelope.nonce[0]) + envelope.nonce.substr(1), envelope.ciphertext),
       Code{"OK"}},
      {"keys in another order",
       R"({"nonce":")" + envelope.nonce + R"(","version":2,"ciphertext":")" + envelope.ciphertext + R"("})",
       Code{"OK"}},
      {"version 02", with("02", envelope.nonce, envelope.ciphertext), kLocalTabularDatasetInvalid},
      {"a line break in the ciphertext",
       with("2", envelope.nonce, envelope.ciphertext.substr(0, 8) + "\n" + envelope.ciphertext.substr(8)),
       kLocalTabularDatasetInvalid},
      {"not JSON", "garbage", kLocalTabularDatasetInvalid},
      {"a number", "2", kLocalTabularDatasetInvalid},
      {"a text", R"("x")", kLocalTabularDatasetInvalid},
      {"nested", R"({"version":{"version":2}})", kLocalTabularDatasetInvalid},
  };
  // The key in the vault stays the same throughout, so the file's text alone decides the outcome.
  for (const Case& c : cases) {
    write_file(harness.dataset_file(), c.file);
    auto loaded = load();
    EXPECT_EQ(loaded ? Code{"OK"} : loaded.error(), c.code) << c.name;
  }
}

TEST_F(DatasetStore, ReadsTheDatasetStrictly) {
  import();
  const platform::SecretBytes k = key();
  // ROW is a placeholder and no JSON, so this text has to go through with_row before it is sealed.
  const std::string base =
      R"({"version":2,"providerKey":"csv","defaultCountryCode":null,"columns":[{"id":"column.c0","sourceIndex":0,)"
      R"("label":"Name","presentation":"person"}],"rows":[ROW],"summary":{"fileName":"a.csv","sourceRowCount":1,)"
      R"("importedRowCount":1,"invalidPhoneRows":0,"duplicatePhoneNumbers":0,"importedAt":"x"}})";
  auto with_row = [&](std::string_view row) {
    std::string text = base;
    text.replace(text.find("ROW"), 3, row);
    return text;
  };
  // Changes the first occurrence in a valid text. If the searched part is absent, find gives npos
  // and replace throws, so a case that would change nothing cannot pass unnoticed.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = with_row(R"({"sourceRowNumber":2,"values":{}})");
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string plaintext;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"no numbers", with_row(R"({"sourceRowNumber":2,"values":{}})"), true},
      {"single number", with_row(R"({"sourceRowNumber":2,"phoneNumber":"+4930","values":{}})"), true},
      {"null single number", with_row(R"({"sourceRowNumber":2,"phoneNumber":null,"values":{}})"), true},
      {"values in any order",
       with_row(R"({"sourceRowNumber":2,"values":{"column.c2":"b","column.c10":"a"}})"), true},
      {"version 1", replaced(R"("version":2)", R"("version":1)"), true},
      {"no country code key", replaced(R"("defaultCountryCode":null,)", ""), true},
      {"null numbers", with_row(R"({"sourceRowNumber":2,"phoneNumbers":null,"values":{}})"), false},
      {"a number not a text", with_row(R"({"sourceRowNumber":2,"phoneNumbers":[1],"values":{}})"), false},
      {"repeated value id", with_row(R"({"sourceRowNumber":2,"values":{"a":"1","a":"2"}})"), false},
      {"non-text value", with_row(R"({"sourceRowNumber":2,"values":{"a":1}})"), false},
      {"unknown row key", with_row(R"({"sourceRowNumber":2,"values":{},"x":1})"), false},
      {"repeated row key", with_row(R"({"sourceRowNumber":2,"sourceRowNumber":2,"values":{}})"), false},
      {"no values", with_row(R"({"sourceRowNumber":2})"), false},
      {"negative row number", with_row(R"({"sourceRowNumber":-2,"values":{}})"), false},
      {"row number over 64 bits", with_row(R"({"sourceRowNumber":18446744073709551616,"values":{}})"), false},
      {"row number 2^64-1", with_row(R"({"sourceRowNumber":18446744073709551615,"values":{}})"), true},
      {"other provider", replaced(R"("providerKey":"csv")", R"("providerKey":"csv2")"), false},
      {"version 3", replaced(R"("version":2)", R"("version":3)"), false},
      {"version 256", replaced(R"("version":2)", R"("version":256)"), false},
      {"column without label", replaced(R"("label":"Name",)", ""), false},
      {"summary without time", replaced(R"(,"importedAt":"x")", ""), false},
      {"unknown dataset key", replaced(R"("version":2,)", R"("version":2,"extra":true,)"), false},
      {"trailing text", with_row(R"({"sourceRowNumber":2,"values":{}})") + " x", false},
      {"trailing white space", with_row(R"({"sourceRowNumber":2,"values":{}})") + " \n", true},
      // Where simdjson and nlohmann could read a text apart, nlohmann's reading holds.
      {"row number -0", with_row(R"({"sourceRowNumber":-0,"values":{}})"), false},
      {"a value that reads like -0", with_row(R"({"sourceRowNumber":2,"values":{"a":"x:-0"}})"), true},
      {"a lone surrogate escaped", with_row(R"({"sourceRowNumber":2,"values":{"a":"\udc00"}})"), false},
      {"a surrogate pair escaped", with_row(R"({"sourceRowNumber":2,"values":{"a":"\ud83d\ude00"}})"), true},
      {"an escaped key", with_row(R"({"sourceRowNumber":2,"\u0076alues":{}})"), true},
      {"a raw tab in a value", with_row("{\"sourceRowNumber\":2,\"values\":{\"a\":\"x\ty\"}}"), false},
      {"rows before the head",
       R"({"rows":[],"summary":{"fileName":"a.csv","sourceRowCount":1,"importedRowCount":1,"invalidPhoneRows":0,)"
       R"("duplicatePhoneNumbers":0,"importedAt":"x"},"columns":[],"providerKey":"csv","version":2})",
       true},
      {"a text", R"("csv")", false},
      {"a number", "2", false},
      {"null", "null", false},
      {"an array", "[]", false},
  };
  for (const Case& c : cases) {
    // The text is sealed under the right key and provider, so the envelope opens and a refusal
    // must come from reading the dataset.
    write_file(harness.dataset_file(), sealed(c.plaintext, k));
    auto loaded = load();
    EXPECT_EQ(loaded.has_value(), c.valid) << c.name << (loaded ? "" : loaded.error().text);
    // The error is read only when there is one, as asking a successful result for its error is
    // undefined.
    if (!c.valid && !loaded) {
      EXPECT_EQ(loaded.error(), kLocalTabularDatasetInvalid) << c.name;
    }
  }
  write_file(harness.dataset_file(),
             sealed(with_row(R"({"sourceRowNumber":7,"phoneNumber":"+4930","values":{}})"), k));
  auto loaded = load();
  ASSERT_TRUE(loaded);
  // A null country code reads as none. The single number stays in its own field and is not moved
  // into the list.
  EXPECT_EQ(loaded->default_country_code, std::nullopt);
  EXPECT_EQ(loaded->rows[0].phone_number, "+4930");
  EXPECT_TRUE(loaded->rows[0].phone_numbers.empty());
}

TEST_F(DatasetStore, WritesWhatItReadsBackForEveryField) {
  StoredDataset dataset;
  dataset.provider_key = "csv";
  dataset.default_country_code = "+41";
  // The label has a quote, a backslash and a control character, and the row value a line break, a
  // tab and an emoji, so the writer must escape some and keep others whole.
  dataset.columns = {{"column.c1", 1, "Näme \"q\" \\ \x01", "person"}};
  dataset.rows = {{2, "+4930", {"+4930123", "+4930124"}, {{"column.c1", "x\ny\t\xF0\x9F\x98\x80"}}}};
  // The counts 3, 1, 2 and 0 differ from each other, so two fields swapped between writing and
  // reading would show.
  dataset.summary = {"ä.csv", 3, 1, 2, 0, "2026-03-14T09:00:26.535Z"};
  ASSERT_TRUE(persist_dataset(harness.app(), harness.vault(), "csv", dataset));
  EXPECT_EQ(load(), dataset);
  // The same round trip without envelope or file, which tells a fault in the text from one in the
  // sealing.
  EXPECT_EQ(parse_dataset(serialize_dataset(dataset).value()), dataset);
}

// The file is written in pieces; whatever length the text has against them, the envelope holds the
// whole text sealed as one record.
TEST_F(DatasetStore, ATextOfAnyLengthIsSealedAsOneRecord) {
  // A multiple of three bytes, so a full piece fills whole base64 groups: 49152 bytes give 65536
  // characters with no remainder.
  constexpr std::size_t kPiece = 3 * 16384;
  StoredDataset dataset;
  dataset.provider_key = "csv";
  dataset.columns = {{"column.c0", 0, "Name", "person"}};
  dataset.rows = {{2, std::nullopt, {"+4930123"}, {{"column.c0", ""}}}};
  dataset.summary = {"a.csv", 1, 1, 0, 0, "2026-03-14T09:00:26.535Z"};
  // The length with an empty value. Each v added below needs no escape and adds exactly one byte,
  // so any length from this one up can be reached.
  const std::size_t bare = serialize_dataset(dataset).size();
  // The lengths lie around the edge of one piece, one short, exact, one and two over, and then run
  // to several pieces with and without a rest.
  for (std::size_t length : {bare, kPiece - 1, kPiece, kPiece + 1, kPiece + 2, 2 * kPiece, 3 * kPiece + 1}) {
    dataset.rows[0].values[0].second = std::string(length - bare, 'v');
    const std::string text = serialize_dataset(dataset).value();
    ASSERT_EQ(text.size(), length);
    ASSERT_TRUE(persist_dataset(harness.app(), harness.vault(), "csv", dataset));
    const auto envelope = parse_envelope(*file_bytes(harness.dataset_file()));
    ASSERT_TRUE(envelope) << length;
    const auto nonce = platform::base64_decode(envelope->nonce, Base64Variant::StandardUnpadded);
    const auto record = platform::base64_decode(envelope->ciphertext, Base64Variant::StandardUnpadded);
    ASSERT_TRUE(nonce && record) << length;
    // The associated data is the label followed by the provider key, which ties a record to its
    // provider: the same bytes do not open under another one.
    const std::string aad = std::string(kDatasetLabel) + "csv";
    // One call opens the whole ciphertext with one nonce, which would fail if the pieces had been
    // sealed separately.
    auto opened = platform::aes_gcm_open(key(), *nonce, *record, platform::byte_span(aad));
    ASSERT_TRUE(opened) << length;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()), text)
        << length;
    EXPECT_EQ(load(), dataset) << length;
  }
}

TEST_F(DatasetStore, ProviderKeysOutsideTheNarrowRuleTouchNoFile) {
  import();
  // Empty, one character too long, upper case, a dot, an underscore, and a path that would lead
  // out of the directory.
  for (const std::string& key : {std::string(), std::string(81, 'a'), std::string("CSV"), std::string("c.v"),
                                 std::string("c_v"), std::string("../csv")}) {
    EXPECT_EQ(dataset_path(harness.app(), key), std::unexpected(kLocalTabularProviderInvalid)) << key;
    EXPECT_EQ(load_dataset(harness.app(), harness.vault(), key),
              std::unexpected(kLocalTabularProviderInvalid));
    EXPECT_EQ(hydrate(harness.app(), harness.vault(), key), std::unexpected(kLocalTabularProviderInvalid));
    EXPECT_EQ(delete_dataset(harness.app(), key), std::unexpected(kLocalTabularProviderInvalid));
    // The dataset is empty too, but the provider key is refused first.
    EXPECT_EQ(persist_dataset(harness.app(), harness.vault(), key, StoredDataset{}),
              std::unexpected(kLocalTabularProviderInvalid));
  }
  // 80 characters are the longest key accepted. The load after it shows that the refused calls
  // left the csv dataset intact.
  EXPECT_TRUE(dataset_path(harness.app(), std::string(80, 'a')));
  EXPECT_TRUE(load());
}

TEST_F(DatasetStore, AFailedReplacementLeavesTheOldDatasetByteForByte) {
  import();
  const auto before = file_bytes(harness.dataset_file());
  ASSERT_TRUE(before);

  // The sibling's name taken by a directory.
  fs::create_directories(harness.sibling_file() / "inside");
  // The directory holds another one, so it can neither be opened as a file nor removed by a plain
  // delete.
  EXPECT_EQ(harness.import(import_input(kOtherCsv, {1})), std::unexpected(kLocalTabularWriteFailed));
  EXPECT_EQ(file_bytes(harness.dataset_file()), before);
  // The sibling's name has to be free again, or the next import would fail before it reaches the
  // rename.
  fs::remove_all(harness.sibling_file());

  // A rename that fails at the file edge (mode bits would not stop root).
  platform::set_rename_edge_for_testing([](const char*, const char*) {
    // Acts like the system call, which returns -1 and leaves the reason in errno.
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(harness.import(import_input(kOtherCsv, {1})), std::unexpected(kLocalTabularWriteFailed));
  // Put back before anything else runs, since the replacement would make later renames fail as
  // well.
  platform::set_rename_edge_for_testing(nullptr);
  EXPECT_EQ(file_bytes(harness.dataset_file()), before);
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rows[0].values, (RowValues{{"column.c0", "Anna"}}));

  // A vault that refuses to store a new key leaves no file either.
  ASSERT_TRUE(delete_dataset(harness.app(), "csv"));
  // With the old key still there, the import would reuse it and never ask the vault to add one.
  ASSERT_TRUE(harness.vault().remove("csv"));
  harness.memory_keychain().fail_next(platform::KeychainOperation::Add, platform::KeychainError::Denied);
  EXPECT_EQ(harness.import(import_input(kCsv, {1})),
            std::unexpected(Code{"BUSINESS_CONNECTOR_VAULT_WRITE_FAILED"}));
  // The key is stored before the file is written. In the other order a refusal would leave a file
  // that no key opens.
  EXPECT_FALSE(fs::exists(harness.dataset_file()));
  EXPECT_FALSE(harness.stored_key());
}

// The file a write or sync goes to, by its descriptor.
std::string file_name_of(int fd) {
  // On Linux each entry in /proc/self/fd is a link to the open file. The error code keeps a failed
  // read from throwing and gives an empty name, which matches no sibling.
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).filename().string();
}

// The sibling the seal streams into, and how many of its writes have gone through.
std::string sealed_sibling_name;
// Counts attempts, the failing one included, and is set back to zero for each fault.
int sibling_writes = 0;

// A disk that fills up once the head of the sealed text is written, or a device whose flush fails:
// only for the sibling, so the steps before the seal run as always.
ssize_t write_failing_after_the_head(int fd, const void* bytes, std::size_t size) {
  // The name is compared first, so writes to other files are not counted. The first write to the
  // sibling sees 0 and goes through; the second sees 1 and fails as on a full disk.
  if (file_name_of(fd) == sealed_sibling_name && sibling_writes++ >= 1) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, bytes, size);
}
int sync_failing_for_the_sibling(int fd) {
  // Other files are really synced, so the failure is confined to the new dataset.
  if (file_name_of(fd) == sealed_sibling_name) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

TEST_F(DatasetStore, AStreamedSealThatCannotWriteOrSyncLeavesTheOldDatasetByteForByte) {
  import();
  const auto before = file_bytes(harness.dataset_file());
  ASSERT_TRUE(before);
  sealed_sibling_name = harness.sibling_file().filename().string();
  // Restores the real calls when the test ends, even if a failed ASSERT leaves it halfway through
  // a fault.
  struct RestoreEdges {
    ~RestoreEdges() {
      platform::set_write_edge_for_testing(nullptr);
      platform::set_sync_edge_for_testing(nullptr);
    }
  } restore;
  struct Fault {
    const char* name;
    std::function<void()> fail;
    // The sync fault leaves the write call alone, so nothing is counted and 0 is expected.
    int sibling_writes;  // the head, then the write that failed
  };
  const Fault faults[] = {
      {"write after the head", [] { platform::set_write_edge_for_testing(&write_failing_after_the_head); },
       2},
      {"sync before the rename", [] { platform::set_sync_edge_for_testing(&sync_failing_for_the_sibling); },
       0},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    sibling_writes = 0;
    fault.fail();
    EXPECT_EQ(harness.import(import_input(kOtherCsv, {1})), std::unexpected(kLocalTabularWriteFailed));
    // The real calls return before the checks, so what is read afterwards does not depend on the
    // fault.
    platform::set_write_edge_for_testing(nullptr);
    platform::set_sync_edge_for_testing(nullptr);
    EXPECT_EQ(sibling_writes, fault.sibling_writes);
    EXPECT_EQ(file_bytes(harness.dataset_file()), before);
    // A failed import removes its unfinished sibling itself and does not leave it to the next
    // hydration.
    EXPECT_FALSE(fs::exists(harness.sibling_file()));
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->rows[0].values, (RowValues{{"column.c0", "Anna"}}));
  }
}

TEST_F(DatasetStore, TheNextHydrationRemovesASiblingAKilledWriteLeftAndNeverTheDataset) {
  import();
  const std::string before = hydrated();
  // Stands for a process killed before the rename: the sibling holds an unfinished text next to an
  // intact dataset.
  write_file(harness.sibling_file(), "left over");
  EXPECT_EQ(hydrated(), before);
  EXPECT_FALSE(fs::exists(harness.sibling_file()));
  EXPECT_TRUE(fs::exists(harness.dataset_file()));
}

TEST_F(DatasetStore, DeletingLeavesTheSiblingAndTheKey) {
  // Deleting where nothing is stored succeeds, so a caller need not check first.
  EXPECT_TRUE(delete_dataset(harness.app(), "csv"));
  import();
  write_file(harness.sibling_file(), "left over");
  ASSERT_TRUE(delete_dataset(harness.app(), "csv"));
  EXPECT_FALSE(fs::exists(harness.dataset_file()));
  // Deletion takes the dataset file alone. The sibling is cleared by a later hydration or import,
  // and the key stays for the next one.
  EXPECT_TRUE(fs::exists(harness.sibling_file()));
  EXPECT_TRUE(harness.stored_key());
  EXPECT_EQ(hydrated(), "none");
  // The next import overwrites the leftover sibling and uses the key that stayed.
  const auto key = harness.stored_key();
  import();
  // The same key shows that the import after a deletion found the old one and made no new one.
  EXPECT_EQ(harness.stored_key(), key);
  EXPECT_FALSE(fs::exists(harness.sibling_file()));
}

}  // namespace
}  // namespace vir::test
