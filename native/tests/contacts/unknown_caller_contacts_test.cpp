// The local contact book, through its commands as the windows call them, over a temporary home and an
// in-memory keychain. One unit: every case is of the one fixture LocalContactBook and proves the book's
// file, key and commands, which change together in unknown_caller_contacts.cpp.

#include "contacts/unknown_caller_contacts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "contacts/contact_destination.h"
#include "platform/codec.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "support/contacts_harness.h"
#include "support/kill_loop.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using platform::KeychainError;
using platform::KeychainOperation;
using Projection = LocalContactProjection;
using Outcome = HistoryContactSaveProjection::Outcome;

// Saves, looks up, searches and purges contacts in one encrypted file, then compares the command's
// answer with what is left on disk and in the keychain. A save makes the key if there is none and
// seals the whole book under it; a lookup or search opens the book again with that key. Cases that
// need a broken or very large book take the key from a first save and put their own file in place.
// restart() puts a new program over the same home and keychain, so only what was stored outlives
// it.
std::unexpected<Code> failed(Code code) { return std::unexpected(code); }

using Lookup = CommandResult<std::optional<Projection>>;
// A lookup has three outcomes: an error code, success without a contact, and success with one.
// Keeping the last two apart from the first matters here, since a missing contact is not a
// failure.
Lookup found(std::string phone, std::string name) {
  return std::optional<Projection>(Projection{std::move(phone), std::move(name)});
}
Lookup nothing() { return std::optional<Projection>(); }

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string b64(std::span<const std::uint8_t> bytes,
                platform::Base64Variant variant = platform::Base64Variant::StandardUnpadded) {
  return platform::base64_encode(bytes, variant);
}

// value() throws on text that is not unpadded standard Base64, so a wrongly encoded field ends the
// case instead of going on with wrong bytes.
std::vector<std::uint8_t> unb64(std::string_view text) {
  return platform::base64_decode(text, platform::Base64Variant::StandardUnpadded).value();
}

// An envelope of `plaintext` sealed as the book is, or under another label.
std::string sealed_envelope(const platform::SecretBytes& key, std::string_view plaintext,
                            std::string_view label = unknown_caller_contacts::kBookLabel) {
  // The label is authenticated together with the plaintext. A book sealed with the right key but
  // another label therefore fails to open, which one of the damaged-book cases relies on.
  auto sealed =
      platform::aes_gcm_seal(key, platform::byte_span(plaintext), platform::byte_span(label)).value();
  return R"({"version":1,"nonce":")" + b64(sealed.nonce) + R"(","ciphertext":")" +
         b64(sealed.ciphertext_and_tag) + R"("})";
}

class LocalContactBook : public ContactsTest {
 protected:
  // The book key, made by a first save.
  platform::SecretBytes make_key() {
    // EXPECT rather than ASSERT, because an ASSERT macro cannot return from a function that has a
    // result. The save also leaves the contact "Erster" in the book until a case replaces the
    // file.
    EXPECT_TRUE(program->upsert("+4930999999", "Erster"));
    return stored_book_key(keychain).value();
  }

  // Names the whole directory and not just the book, so a temporary file left behind by a save
  // shows up in the comparison.
  std::vector<std::string> data_dir_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(book_path(home).parent_path()))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(LocalContactBook, WithoutABookNothingAsksTheKeychainAndTheFirstSaveMakesKeyAndFile) {
  EXPECT_EQ(program->lookup("+4930123456"), nothing());
  auto none = program->search("Anna");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->results.empty());
  EXPECT_FALSE(none->truncated);
  // Reading without a book must leave the keychain as it was: a key is made by a save, not by a
  // lookup or a search.
  EXPECT_FALSE(keychain.stored(kContactsService, kContactBookKeyAccount));

  EXPECT_EQ(program->upsert("+4930123456", "  Anna Muster \t"), (Projection{"+4930123456", "Anna Muster"}));
  auto item = keychain.stored(kContactsService, kContactBookKeyAccount);
  ASSERT_TRUE(item);
  // Ten groups of three bytes give 40 characters, and the two bytes left over give 3 more.
  EXPECT_EQ(item->size(), 43u);  // 32 bytes, unpadded Base64
  EXPECT_EQ(file_mode(book_path(home)), 0600u);
  EXPECT_EQ(data_dir_names(), std::vector<std::string>{std::string(kContactBookFileName)});

  // The envelope, compact and in key order, its Base64 without padding.
  const std::string envelope = read_text(book_path(home));
  auto json = platform::parse_json(envelope, 1 << 20).value();
  EXPECT_TRUE(envelope.starts_with(R"({"version":1,"nonce":")")) << envelope;
  // 16 characters of Base64 are 12 bytes, the nonce length the book uses; 12 divides by three, so
  // this field would need no padding in either form.
  EXPECT_EQ(json["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(envelope.find('='), std::string::npos);
  // The file is opened with the key from the keychain, not with anything the program holds, and
  // the plaintext is compared byte for byte. That fixes the field names, their order and the time
  // in milliseconds as the stored format.
  auto opened = unknown_caller_contacts::decrypt(stored_book_key(keychain).value(),
                                                 unb64(json["nonce"].get<std::string>()),
                                                 unb64(json["ciphertext"].get<std::string>()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()),
            R"({"version":1,"contacts":[{"phoneNumber":"+4930123456","displayName":"Anna Muster",)"
            R"("updatedAtEpochMs":1800000000000}]})");

  // A new process reads the key from the keychain.
  restart();
  EXPECT_EQ(program->lookup("+4930123456"), found("+4930123456", "Anna Muster"));
}

TEST_F(LocalContactBook, NamesAreTrimmedAndCheckedInUtf16UnitsWithoutControlCharacters) {
  const std::string grin = "\xF0\x9F\x98\x80";  // outside the Basic Multilingual Plane: 2 units
  struct Case {
    const char* why;
    std::string name;
    std::optional<std::string> stored;  // none: refused
  };
  // The limit is 160 UTF-16 units after trimming. Eighty emoji of 2 units each make exactly 160
  // and pass; a hundred make 200 and fail, although they are only 100 characters. Trimming covers
  // Unicode blanks at the ends, while a no-break space inside the name stays.
  const Case cases[] = {
      {"trimmed at both ends", "\xC2\xA0 Anna \xE2\x80\x83", "Anna"},
      {"160 characters", std::string(160, 'a'), std::string(160, 'a')},
      {"161 characters", std::string(161, 'a'), std::nullopt},
      {"a tab inside", "An\tna", std::nullopt},
      {"U+0085 inside", "An\xC2\x85na", std::nullopt},
      {"DEL inside", "An\x7Fna", std::nullopt},
      {"a no-break space inside", "An\xC2\xA0na", "An\xC2\xA0na"},
      {"spaces only", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"80 supplementary characters, 160 units", repeat(grin, 80), repeat(grin, 80)},
      // As the web UI counts, so that no stored name fails the web UI's check.
      {"100 supplementary characters, 200 units", repeat(grin, 100), std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A number of its own for each case, so that after a refused name the lookup must find nothing
    // and cannot hit a contact saved by an earlier case.
    const std::string phone = numbered_phone(static_cast<std::size_t>(++n));
    auto saved = program->upsert(phone, c.name);
    if (c.stored) {
      EXPECT_EQ(saved, (Projection{phone, *c.stored}));
      EXPECT_EQ(program->lookup(phone), found(phone, *c.stored));
    } else {
      EXPECT_EQ(saved, failed(kLocalContactNameInvalid));
      EXPECT_EQ(program->lookup(phone), nothing());
    }
  }
}

TEST_F(LocalContactBook, NumbersFollowTheInternationalFormByteForByte) {
  struct Case {
    const char* number;
    bool valid;
  };
  // The form is a plus sign, a first digit other than 0, and 7 to 15 digits in all with nothing
  // between them. The cases sit on both edges: 7 and 15 digits pass, 6 and 16 fail.
  const Case cases[] = {
      {"+1234567", true},           {"+123456789012345", true}, {"+0123456", false},
      {"+49 30 123456", false},     {"004930123456", false},    {"+123456", false},
      {"+1234567890123456", false}, {"+49301234a", false},      {"4930123456", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    if (c.valid) {
      EXPECT_EQ(program->upsert(c.number, "Anna"), (Projection{c.number, "Anna"}));
      EXPECT_EQ(program->lookup(c.number), found(c.number, "Anna"));
    } else {
      EXPECT_EQ(program->upsert(c.number, "Anna"), failed(kLocalContactPhoneInvalid));
      // A malformed number is an error for a lookup too, not an empty answer, so a caller can tell
      // a bad number from an unknown one.
      EXPECT_EQ(program->lookup(c.number), failed(kLocalContactPhoneInvalid));
    }
  }
  // Never normalised: the same digits without the leading "+4" are another number.
  EXPECT_EQ(program->lookup("+1234568"), nothing());
}

TEST_F(LocalContactBook, ASavedNumberIsRenamedInPlaceAndKeepsItsSearchReference) {
  ASSERT_TRUE(program->upsert("+4930100001", "Anna Alt"));
  ASSERT_TRUE(program->upsert("+4930100002", "Bernd"));
  ASSERT_TRUE(program->upsert("+4930100003", "Carla Alt"));
  ASSERT_TRUE(program->upsert("+4930100002", "Bernd Neu"));

  EXPECT_EQ(program->lookup("+4930100002"), found("+4930100002", "Bernd Neu"));
  auto hits = program->search("neu");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->results.size(), 1u);
  // Bernd was saved second and so has position 1, counted from 0. Had the rename removed him and
  // added him again at the end, the reference would be local-2.
  EXPECT_EQ(hits->results[0], (SearchContact{"local-1", "Bernd Neu", {"+4930100002"}}));

  // The reference counts every stored contact, matching or not.
  hits = program->search("carla");
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->results.at(0).record_reference, "local-2");
}

// Lookups answer from the book read last while its file has been still for a while; saves, a file
// put in its place and a removed file are all seen by the next lookup.
TEST_F(LocalContactBook, ABookReadEarlierIsNeverAnsweredOnceItsFileChanged) {
  const platform::SecretBytes key = make_key();
  // The first time, that of access, is left alone and the second, that of modification, is set
  // back. Without this the file would be too fresh to be kept in memory, each lookup would read it
  // again, and the case would prove nothing about an outdated copy.
  const auto settle = [&] {
    // An hour old: old enough to be kept in memory.
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, book_path(home).c_str(), times, 0), 0);
  };
  ASSERT_TRUE(program->upsert("+4930100001", "Anna"));
  settle();
  EXPECT_EQ(program->lookup("+4930100001"), found("+4930100001", "Anna"));

  ASSERT_TRUE(program->upsert("+4930100001", "Anne"));
  settle();
  EXPECT_EQ(program->lookup("+4930100001"), found("+4930100001", "Anne"));
  EXPECT_EQ(program->search("anne")->results.size(), 1u);

  // Another book of the same size renamed over it, with the same modification time.
  const fs::path next = book_path(home).string() + ".other";
  // Written past the program's own commands but under the same key, so the program gets no hint
  // from a save of its own and has to notice the change from the file.
  write_text(next, sealed_envelope(key, R"({"version":1,"contacts":[{"phoneNumber":"+4930100001",)"
                                        R"("displayName":"Anja","updatedAtEpochMs":1800000000000}]})"));
  fs::rename(next, book_path(home));
  settle();
  EXPECT_EQ(program->lookup("+4930100001"), found("+4930100001", "Anja"));
  EXPECT_TRUE(program->search("anne")->results.empty());

  fs::remove(book_path(home));
  // The missing file decides, even though the program has just answered from this book: a removed
  // book must not live on in memory.
  EXPECT_EQ(program->lookup("+4930100001"), nothing());
}

TEST_F(LocalContactBook, SearchMatchesDigitsAgainstNumbersAndTextAgainstLowerCasedNames) {
  ASSERT_TRUE(program->upsert("+4930123456", "Ärztehaus Mitte"));
  ASSERT_TRUE(program->upsert("+4989300000", "Praxis 030"));
  auto references = [&](std::string query) {
    std::vector<std::string> out;
    auto hits = program->search(std::move(query));
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().text);
    if (hits)
      for (const auto& hit : hits->results) out.push_back(hit.record_reference);
    return out;
  };
  // Lower-casing reaches beyond ASCII, since the capital umlaut in the query finds the stored
  // name. Nothing is transliterated, though, so the spelling with "ae" in the next check finds
  // none.
  EXPECT_EQ(references("ÄRZTEHAUS"), std::vector<std::string>{"local-0"});
  EXPECT_EQ(references("aerztehaus"), std::vector<std::string>{});
  // "030" looks like a number: digits "30", matched against numbers only, never the name.
  EXPECT_EQ(references("030"), (std::vector<std::string>{"local-0", "local-1"}));
  // Brackets, blank and leading zero fall away, which leaves 89300. That run of digits is part of
  // 4989300000 but not of 4930123456.
  EXPECT_EQ(references("(089) 300"), std::vector<std::string>{"local-1"});
  EXPECT_EQ(program->search(" x "), failed(kContactSearchInvalid));
}

TEST_F(LocalContactBook, SearchAnswersAtMostTwentyHitsAndSaysWhenThereWereMore) {
  const platform::SecretBytes key = make_key();
  // One contact more than an answer holds. The hits run from local-0 to local-19, and the 21st
  // shows only as truncated.
  write_book(home, key, 21);
  auto hits = program->search("kontakt");
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->results.size(), 20u);
  EXPECT_TRUE(hits->truncated);
  EXPECT_EQ(hits->results.back().record_reference, "local-19");

  // Exactly 20 matches fill the answer without cutting anything off, so a full list alone must not
  // set the flag.
  write_book(home, key, 20);
  hits = program->search("kontakt");
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->results.size(), 20u);
  EXPECT_FALSE(hits->truncated);
}

TEST_F(LocalContactBook, AtTenThousandContactsOnlyStoredNumbersAreWritten) {
  const platform::SecretBytes key = make_key();
  // Two journal entries for the full book to come: the first has a number that will be in it, the
  // second a number that will not.
  const auto stored_journal = program->journal_record(numbered_phone(7), 1);
  const auto new_journal = program->journal_record("+4989000000", 2);
  // Positions count from 0, so a full book holds the numbers 0 to 9999 and the next lookup asks
  // for the very last one.
  write_book(home, key, kMaxContacts);

  EXPECT_EQ(program->lookup(numbered_phone(9999)), found(numbered_phone(9999), "Kontakt 9999"));
  // A rename does not make the book longer, so it is still allowed at the limit, and the contact
  // keeps position 5000.
  EXPECT_EQ(program->upsert(numbered_phone(5000), "Neu"), (Projection{numbered_phone(5000), "Neu"}));
  auto hits = program->search("neu");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->results.size(), 1u);
  EXPECT_EQ(hits->results[0].record_reference, "local-5000");

  EXPECT_EQ(program->upsert("+4989000000", "Neu"), failed(kLocalContactLimitReached));
  EXPECT_EQ(program->save_history(new_journal, "Neu"), failed(kLocalContactLimitReached));
  // A number already stored is answered as existing before the limit matters, and the other name
  // is dropped, as the lookup below shows.
  EXPECT_EQ(program->save_history(stored_journal, "Anderer Name"),
            (HistoryContactSaveProjection{Outcome::Existing}));
  EXPECT_EQ(program->lookup(numbered_phone(7)), found(numbered_phone(7), "Kontakt 7"));

  // The limit holds for reading as well. With one contact too many the whole book is refused, even
  // for a number that is in it.
  write_book(home, key, kMaxContacts + 1);
  EXPECT_EQ(program->lookup(numbered_phone(1)), failed(kLocalContactDataInvalid));
  EXPECT_EQ(program->upsert(numbered_phone(1), "Neu"), failed(kLocalContactDataInvalid));
}

TEST_F(LocalContactBook, ABookThatIsNotExactlyAsWrittenIsRefusedAsAWhole) {
  const platform::SecretBytes key = make_key();
  const std::string good = read_text(book_path(home));
  auto envelope = platform::parse_json(good, 1 << 20).value();
  const std::string nonce = envelope["nonce"];
  std::vector<std::uint8_t> ciphertext = unb64(envelope["ciphertext"].get<std::string>());
  // Puts the given texts into an otherwise correct envelope, so that a refusal can be traced to
  // the one field that was changed.
  const auto with = [&](std::string_view nonce_text, std::string_view ciphertext_text) {
    return R"({"version":1,"nonce":")" + std::string(nonce_text) + R"(","ciphertext":")" +
           std::string(ciphertext_text) + R"("})";
  };
  std::vector<std::uint8_t> flipped = ciphertext;
  // A single flipped bit leaves the Base64 and the JSON valid, so only the authentication of the
  // ciphertext can notice it.
  flipped[3] ^= 0x01;
  // One byte more makes a length whose padded form ends in "=": refused for the padding before any
  // decryption, where the unpadded form of the same bytes fails authentication.
  std::vector<std::uint8_t> longer = ciphertext;
  longer.push_back(0);
  // Base64 pads only when the length is not a multiple of 3. If 32 bytes grew to 33 there would be
  // no padding to test, so one more byte makes 34.
  if (longer.size() % 3 == 0) longer.push_back(0);
  std::vector<std::uint8_t> sixteen(16, 7);
  // A valid contact with the very number that is looked up below. When a second, bad contact
  // stands beside it, the refusal shows that one bad entry spoils the whole book.
  const std::string contact = R"({"phoneNumber":"+4930123456","displayName":"Anna","updatedAtEpochMs":1})";

  struct Case {
    const char* why;
    std::string file;
    std::optional<Code> code;  // none: read
  };
  // Format errors and failed authentication have different codes, and the cases keep them apart.
  // The URL-safe case works out its own expectation: the two alphabets differ only in two
  // characters, and a ciphertext that happens to contain neither is the same text in both and must
  // be read. Arrays are accepted with their fields in order.
  const Case cases[] = {
      {"as written", good, std::nullopt},
      {"one ciphertext byte flipped", with(nonce, b64(flipped)), kLocalContactIntegrityFailed},
      {"padded ciphertext", with(nonce, b64(longer, platform::Base64Variant::Standard)),
       kLocalContactDataInvalid},
      {"the same bytes unpadded", with(nonce, b64(longer)), kLocalContactIntegrityFailed},
      {"a 16-byte nonce", with(b64(sixteen), b64(ciphertext)), kLocalContactDataInvalid},
      {"URL-safe Base64", with(nonce, b64(ciphertext, platform::Base64Variant::UrlUnpadded)),
       b64(ciphertext) == b64(ciphertext, platform::Base64Variant::UrlUnpadded)
           ? std::optional<Code>()
           : std::optional<Code>(kLocalContactDataInvalid)},
      {"an unknown key in the envelope",
       R"({"version":1,"nonce":")" + nonce + R"(","ciphertext":")" + b64(ciphertext) + R"(","extra":1})",
       kLocalContactDataInvalid},
      {"a repeated key in the envelope",
       R"({"version":1,"version":1,"nonce":")" + nonce + R"(","ciphertext":")" + b64(ciphertext) + R"("})",
       kLocalContactDataInvalid},
      {"envelope version 2",
       R"({"version":2,"nonce":")" + nonce + R"(","ciphertext":")" + b64(ciphertext) + R"("})",
       kLocalContactDataInvalid},
      {"the envelope as an array", R"([1,")" + nonce + R"(",")" + b64(ciphertext) + R"("])", std::nullopt},
      {"not JSON", "{", kLocalContactDataInvalid},
      {"another label",
       sealed_envelope(key, R"({"version":1,"contacts":[]})", "another file format label 38 bytes.."),
       kLocalContactIntegrityFailed},
      {"book version 2", sealed_envelope(key, R"({"version":2,"contacts":[]})"), kLocalContactDataInvalid},
      {"the book and its contacts as arrays", sealed_envelope(key, R"([1,[["+4930123456","Anna",1]]])"),
       std::nullopt},
      {"an unknown key in a contact",
       sealed_envelope(key, R"({"version":1,"contacts":[{"phoneNumber":"+4930123456","displayName":"Anna",)"
                            R"("updatedAtEpochMs":1,"note":"x"}]})"),
       kLocalContactDataInvalid},
      {"a contact without its time",
       sealed_envelope(key,
                       R"({"version":1,"contacts":[{"phoneNumber":"+4930123456","displayName":"Anna"}]})"),
       kLocalContactDataInvalid},
      {"a stored number breaking the phone rule",
       sealed_envelope(key, R"({"version":1,"contacts":[)" + contact +
                                R"(,{"phoneNumber":"+49 30","displayName":"Bernd","updatedAtEpochMs":1}]})"),
       kLocalContactPhoneInvalid},
      {"a stored name breaking the name rule",
       sealed_envelope(
           key, R"({"version":1,"contacts":[)" + contact +
                    R"(,{"phoneNumber":"+4930654321","displayName":"Bernd\tX","updatedAtEpochMs":1}]})"),
       kLocalContactNameInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_text(book_path(home), c.file);
    auto lookup = program->lookup("+4930123456");
    if (c.code) {
      EXPECT_EQ(lookup, failed(*c.code));
      // Nothing repairs it: a write refuses it as well and leaves it in place.
      EXPECT_EQ(program->upsert("+4930123456", "Neu"), failed(*c.code));
      EXPECT_EQ(read_text(book_path(home)), c.file);
    } else {
      // Only success is asked for, not a contact: the book as written holds just the number from
      // make_key(), so this lookup may rightly find nothing.
      EXPECT_TRUE(lookup) << lookup.error().text;
    }
  }
}

TEST_F(LocalContactBook, AKeyItemThatIsNotThirtyTwoBytesIsRefusedAndKept) {
  // The three texts fail in different ways: the first decodes to 31 bytes, the second to the right
  // 32 bytes but carries padding, and the third does not decode.
  const std::vector<std::uint8_t> short_key(31, 5);
  const std::vector<std::uint8_t> right_key(32, 5);
  const std::string texts[] = {b64(short_key), b64(right_key, platform::Base64Variant::Standard),
                               "not base64!"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    keychain.put(kContactsService, kContactBookKeyAccount,
                 platform::secret_bytes_from(platform::byte_span(text)));
    // A new program for each text, so that the item just put is the one read and no state from the
    // round before plays a part.
    restart();
    enable_capture();
    EXPECT_EQ(program->upsert("+4930123456", "Anna"), failed(kLocalContactKeyInvalid));
    // There is no book here that a new key could make unreadable, and still the bad item is
    // neither replaced nor worked around.
    EXPECT_FALSE(fs::exists(book_path(home)));
    auto kept = keychain.stored(kContactsService, kContactBookKeyAccount);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept->data()), kept->size()), text);
  }
}

TEST_F(LocalContactBook, ABookWhoseKeyItemIsGoneIsNeverGivenANewKey) {
  ASSERT_TRUE(program->upsert("+4930123456", "Anna"));
  const auto journal_id = program->journal_record("+4930654321");
  const std::string book = read_text(book_path(home));
  // The restart comes before the removal so that the program cannot go on with a key it loaded for
  // the save above.
  restart();
  ASSERT_TRUE(keychain.remove(kContactsService, kContactBookKeyAccount));

  EXPECT_EQ(program->lookup("+4930123456"), failed(kLocalContactKeyInvalid));
  EXPECT_EQ(program->search("anna"), failed(kLocalContactKeyInvalid));
  EXPECT_EQ(program->upsert("+4930123456", "Anna"), failed(kLocalContactKeyInvalid));
  EXPECT_EQ(program->save_history(journal_id, "Bernd"), failed(kLocalContactKeyInvalid));
  // A fresh key could not open the existing book. Leaving both the gap and the file alone means
  // the contacts can be read again should the old item come back.
  EXPECT_FALSE(keychain.stored(kContactsService, kContactBookKeyAccount));
  EXPECT_EQ(read_text(book_path(home)), book);

  // The account purge is the way out: the next save starts a new book under a new key.
  ASSERT_TRUE(program->purge());
  EXPECT_EQ(program->upsert("+4930123456", "Anna"), (Projection{"+4930123456", "Anna"}));
}

TEST_F(LocalContactBook, AKeyItemThatIsNotTextIsAnInvalidKeyAndStays) {
  // The byte 0xff cannot occur in UTF-8, so this item fails as text before there is any Base64 to
  // decode.
  keychain.put(kContactsService, kContactBookKeyAccount,
               platform::SecretBytes(std::vector<std::uint8_t>{0xff, 0xfe}));
  EXPECT_EQ(program->upsert("+4930123456", "Anna"), failed(kLocalContactKeyInvalid));
  EXPECT_EQ(keychain.stored(kContactsService, kContactBookKeyAccount)->size(), 2u);
}

TEST_F(LocalContactBook, AKeychainFailureOtherThanAMissingItemMakesNoKey) {
  // Only the answer that the item does not exist allows a new key. A locked keychain may well hold
  // one, and making another would put the existing key at risk.
  keychain.fail_next(KeychainOperation::Read, KeychainError::Locked);
  EXPECT_EQ(program->upsert("+4930123456", "Anna"), failed(kLocalContactVaultReadFailed));
  EXPECT_FALSE(keychain.stored(kContactsService, kContactBookKeyAccount));
  // Now the read finds no item, a key is made, and storing it fails. The book must not be written
  // at that point, because it would be sealed under a key that nobody kept.
  keychain.fail_next(KeychainOperation::Add, KeychainError::Denied);
  EXPECT_EQ(program->upsert("+4930123456", "Anna"), failed(kLocalContactVaultWriteFailed));
  EXPECT_FALSE(fs::exists(book_path(home)));
  // Both failures were set for one call each and are used up, so the same save goes through and no
  // earlier failure sticks.
  EXPECT_TRUE(program->upsert("+4930123456", "Anna"));
}

TEST_F(LocalContactBook, AKeyThePurgeCouldNotDeleteIsNeverUsedAgainNotEvenAfterARestart) {
  ASSERT_TRUE(program->upsert("+4930123456", "Anna"));
  const platform::SecretBytes old_key = stored_book_key(keychain).value();
  const auto journal_id = program->journal_record("+4930654321");
  keychain.fail_always(KeychainOperation::Remove, KeychainError::Locked);

  // The purge still counts as done, since the book itself is gone. The key that stayed behind is
  // put under quarantine instead.
  EXPECT_TRUE(program->purge());
  EXPECT_FALSE(fs::exists(book_path(home)));
  EXPECT_EQ(program->book().system_vault_quarantined(), true);
  // The mark lies in a file beside the book because the refusal has to outlast the process; the
  // restart below finds it again.
  EXPECT_TRUE(fs::exists(book_path(home).parent_path() / kContactBookQuarantineMarkName));
  // Without a book there is nothing to open, so a lookup needs no key and does not run into the
  // quarantine, unlike the saves after it.
  EXPECT_EQ(program->lookup("+4930123456"), nothing());
  EXPECT_EQ(program->upsert("+4930123456", "Anna"), failed(kLocalContactVaultQuarantined));
  EXPECT_EQ(program->save_history(journal_id, "Bernd"), failed(kLocalContactVaultQuarantined));

  restart();
  enable_capture();
  EXPECT_EQ(program->book().system_vault_quarantined(), true);
  EXPECT_EQ(program->upsert("+4930123456", "Anna"), failed(kLocalContactVaultQuarantined));
  EXPECT_EQ(stored_book_key(keychain), old_key);

  // Once the old item can go, the next key load deletes it and starts over with a new key.
  keychain.clear_failures();
  restart();
  enable_capture();
  // One save does it all in order: it removes the old item, makes and stores a new key, and writes
  // the book. The checks below confirm that the mark went too and that the key really differs.
  EXPECT_EQ(program->upsert("+4930123456", "Anna"), (Projection{"+4930123456", "Anna"}));
  EXPECT_EQ(program->book().system_vault_quarantined(), false);
  EXPECT_NE(stored_book_key(keychain), old_key);
  EXPECT_FALSE(fs::exists(book_path(home).parent_path() / kContactBookQuarantineMarkName));
}

TEST_F(LocalContactBook, APurgeDeletesBookAndKeyAndTreatsMissingOnesAsDone) {
  ASSERT_TRUE(program->upsert("+4930123456", "Anna"));
  ASSERT_TRUE(program->purge());
  EXPECT_FALSE(fs::exists(book_path(home)));
  EXPECT_FALSE(keychain.stored(kContactsService, kContactBookKeyAccount));
  EXPECT_EQ(program->book().system_vault_quarantined(), false);
  EXPECT_TRUE(program->purge());
  // The capture switches stay.
  EXPECT_EQ(program->business_switch().current(), true);
}

// An upsert from the pop-up racing the account purge on a worker: whichever goes first, the old
// account's contacts never survive under a key that is gone.
TEST_F(LocalContactBook, AnUpsertRacingThePurgeNeverLeavesABookWithoutItsKey) {
  // Which side wins is up to the scheduler, so the race is run many times to meet both orders. The
  // contact saved at the start of each round stands for the old account.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(program->upsert("+4930100001", "Alter Account"));
    std::atomic<bool> go{false};
    std::expected<void, Code> purged;
    std::thread purge([&] {
      while (!go.load()) std::this_thread::yield();
      purged = program->purge();
    });
    // The worker spins until this flag is set, so the purge and the save below start as close
    // together as possible.
    go = true;
    auto saved = program->upsert("+4930100002", "Neuer Account");
    // After the join the worker can no longer write to purged, so it can be read here without a
    // lock.
    purge.join();
    ASSERT_TRUE(purged);
    // The save has to succeed in either order. If it comes first, the purge deletes it with the
    // rest; if it comes second, it starts a new book under a new key.
    ASSERT_TRUE(saved) << saved.error().text;

    EXPECT_EQ(program->lookup("+4930100001"), nothing());
    auto after = program->lookup("+4930100002");
    ASSERT_TRUE(after) << after.error().text;
    // Both results are right: no contact if the purge came last, the new one if the save did. An
    // error would mean a book was left whose key is gone.
    if (*after) {
      EXPECT_EQ((*after)->display_name, "Neuer Account");
    }
  }
}

// A writer killed with SIGKILL at any moment leaves the old book or the new one, never a mix.
TEST_F(LocalContactBook, AWriteKilledAtAnyMomentLeavesTheOldOrTheNewBook) {
  const platform::SecretBytes key = make_key();
  write_book(home, key, 2000);  // writes of about 200 KB
  // The name from write_book belongs in the set too, since a kill can come before any write has
  // finished.
  const std::set<std::string> names = {"Kontakt 0", "Erster Name", "Zweiter Name"};
  std::mt19937 random(std::random_device{}());
  // Delays of up to 20 milliseconds spread the kill over the stages of a write, and a new seed for
  // each run tries other moments.
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 30; ++round) {
    // The writer alternates between two names, so each save changes the book. It clears its own
    // mask, which leaves the mode of the file entirely to the code that creates it.
    ASSERT_TRUE(kill_during(
        [&](unsigned long n) {
          ::umask(0);
          return program->upsert(numbered_phone(0), n % 2 == 0 ? "Erster Name" : "Zweiter Name").has_value();
        },
        2, std::chrono::microseconds(delay_us(random))));

    auto read = program->lookup(numbered_phone(0));
    // A book that was half written would fail to parse or to authenticate, so a readable contact
    // already shows that the file is whole.
    ASSERT_TRUE(read && *read) << "round " << round;
    EXPECT_TRUE(names.contains((*read)->display_name)) << (*read)->display_name;
    EXPECT_EQ(file_mode(book_path(home)), 0600u);
  }
  for (const std::string& name : data_dir_names()) {
    if (name == kContactBookFileName) continue;
    // The one leftover a kill may cause is the temporary next to the book, and it holds contact
    // data as well, so its mode counts as much as that of the book.
    EXPECT_EQ(name, std::string(kContactBookFileName) + ".next");
    EXPECT_EQ(file_mode(book_path(home).parent_path() / name), 0600u) << name;
  }
  // The next run opens the book without the leftover.
  restart();
  EXPECT_EQ(data_dir_names(), std::vector<std::string>{std::string(kContactBookFileName)});
}

TEST_F(LocalContactBook, ABookThatCannotBeExaminedIsNeverReplaced) {
  ASSERT_TRUE(program->upsert("+4930123456", "Anna"));
  const auto journal_id = program->journal_record("+4930654321");
  // A symbolic link to itself: the metadata query fails with something other than "not found".
  fs::remove(book_path(home));
  // The target is the link's own name, so following it never ends and the system reports a loop.
  // Something is at the path, but what it is cannot be told.
  fs::create_symlink(book_path(home).filename(), book_path(home));

  // Treating this like a missing book would let the save put a new file over something that may be
  // a book, so a write needs a clear "not found" before it starts one.
  EXPECT_EQ(program->upsert("+4930123456", "Anna"), failed(kLocalContactReadFailed));
  EXPECT_EQ(program->save_history(journal_id, "Bernd"), failed(kLocalContactReadFailed));
  EXPECT_TRUE(fs::is_symlink(book_path(home)));
  // Reading answers as for no book.
  EXPECT_EQ(program->lookup("+4930123456"), nothing());
  EXPECT_EQ(program->search("anna")->results.size(), 0u);
}

TEST_F(LocalContactBook, TheBookAndItsTemporaryAreOwnerOnlyFromTheirFirstByte) {
  ASSERT_TRUE(program->upsert("+4930123456", "Anna"));
  // A leftover temporary, readable by others, is not written into but replaced.
  const fs::path next = book_path(home).string() + ".next";
  write_text(next, "left behind");
  ::chmod(next.c_str(), 0644);
  // The mode given on creation applies only to a new file. Writing into the old temporary would
  // keep its 0644, and the rename would carry that over to the book.
  const mode_t old_mask = ::umask(0);
  auto saved = program->upsert("+4930123456", "Bernd");
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(file_mode(book_path(home)), 0600u);
  EXPECT_FALSE(fs::exists(next));
}

TEST_F(LocalContactBook, SavesFromThePopUpFollowTheSwitchesAndTheDestination) {
  const auto journal_id = program->journal_record("+4930654321");
  const fs::path destination = config_path(home, contact_destination::kFileName);
  struct Case {
    const char* why;
    bool local, business;
    std::optional<std::string> destination_file;
    std::optional<Code> code;
  };
  // A save needs one switch on and a destination that is local or not set at all. A destination
  // file that cannot be read blocks the save with its own code instead of counting as not set.
  const Case cases[] = {
      {"business switch, automatic", false, true, std::nullopt, std::nullopt},
      {"local switch, destination local", true, false, R"({"specVersion":"1.0","mode":"local"})",
       std::nullopt},
      {"both off", false, false, std::nullopt, kLocalContactCaptureDisabled},
      {"both on", true, true, std::nullopt, std::nullopt},
      {"a business destination", false, true,
       R"({"specVersion":"1.0","mode":"business","providerKey":"hubspot"})", kContactDestinationForbidden},
      {"a damaged destination", false, true, "{", kContactDestinationInvalid},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string record = R"({"version":1,"enabled":)";
    // Written by hand because the commands would never leave both switches on. The restart below
    // is needed for the program to read these files.
    write_text(config_path(home, "unknown-caller-capture-v1.json"), record + (c.local ? "true}" : "false}"));
    write_text(config_path(home, "unknown-caller-business-capture-v1.json"),
               record + (c.business ? "true}" : "false}"));
    // Takes away the destination of the case before, so that a case without one really runs
    // without a file.
    fs::remove(destination);
    if (c.destination_file) write_text(destination, *c.destination_file);
    restart();
    const std::string phone = numbered_phone(static_cast<std::size_t>(++n));
    auto saved = program->upsert(phone, "Anna");
    if (c.code) {
      EXPECT_EQ(saved, failed(*c.code));
    } else {
      EXPECT_EQ(saved, (Projection{phone, "Anna"}));
    }
    // Both on: the business switch wins, the local one is switched off before the save.
    if (c.local && c.business) {
      EXPECT_EQ(read_text(config_path(home, "unknown-caller-capture-v1.json")),
                R"({"version":1,"enabled":false})");
      EXPECT_EQ(program->local_switch().current(), false);
    }
  }
  // The history save does not depend on the switches, only on the destination.
  write_text(destination, R"({"specVersion":"1.0","mode":"business","providerKey":"hubspot"})");
  // The destination changes here without a restart and the next save follows it, so it is read for
  // each save, unlike the switches, which are kept from the first read.
  EXPECT_EQ(program->save_history(journal_id, "Bernd"), failed(kContactDestinationForbidden));
  write_text(destination, R"({"specVersion":"1.0","mode":"local"})");
  EXPECT_EQ(program->save_history(journal_id, "Bernd"), (HistoryContactSaveProjection{Outcome::Created}));
}

TEST_F(LocalContactBook, TheHistorySaveAddsAnUnknownNumberOnceAndNeverRenames) {
  const auto journal_id = program->journal_record("+4930654321");
  // The caller passes only the id of a journal entry; the number saved is the one recorded there.
  // The name is trimmed as in a normal save.
  EXPECT_EQ(program->save_history(journal_id, "  Bernd  "), (HistoryContactSaveProjection{Outcome::Created}));
  EXPECT_EQ(program->lookup("+4930654321"), found("+4930654321", "Bernd"));
  EXPECT_EQ(program->save_history(journal_id, "Anderer"), (HistoryContactSaveProjection{Outcome::Existing}));
  EXPECT_EQ(program->lookup("+4930654321"), found("+4930654321", "Bernd"));
  // The name is checked although the number is already stored and no name would be written: a lone
  // tab is trimmed to nothing and refused.
  EXPECT_EQ(program->save_history(journal_id, "\t"), failed(kLocalContactNameInvalid));
  // A journal failure is the answer unchanged.
  EXPECT_EQ(program->save_history(platform::make_uuid_v4().value(), "Bernd"),
            failed(kCallJournalRecordUnavailable));
}

TEST_F(LocalContactBook, OnlyTheCurrentAccountScopeIsAccepted) {
  ASSERT_TRUE(program->upsert("+4930123456", "Anna"));
  const auto journal_id = program->journal_record("+4930654321");
  // A fresh random id stands for a window that still belongs to an earlier account.
  const platform::Uuid stale = platform::make_uuid_v4().value();
  // The contact does exist, so the refusal shows that the scope is checked before the book may
  // answer.
  EXPECT_EQ(program->lookup("+4930123456", stale), failed(kBusinessConnectorAccountChanged));
  EXPECT_EQ(program->lookup("+4930123456", program->journal().current_scope()), found("+4930123456", "Anna"));
  // The scope may be left out, and then nothing is compared; the check applies only when a caller
  // names one.
  EXPECT_EQ(program->lookup("+4930123456"), found("+4930123456", "Anna"));
  EXPECT_EQ(unknown_caller_contacts::search_local_contacts(program->app(), program->book(),
                                                           program->journal().scope(), "anna", stale),
            failed(kBusinessConnectorAccountChanged));
  // The journal entry and the name are both valid, so the stale scope is the only thing left that
  // can refuse this save.
  EXPECT_EQ(unknown_caller_contacts::save_history_local_contact(
                program->app(), program->book(), program->journal().scope(), program->journal().keys(),
                program->journal().preference(), HistoryContactSaveInput{journal_id, "Bernd", stale},
                program->journal().clock()),
            failed(kBusinessConnectorAccountChanged));
}

}  // namespace
}  // namespace vir::test
