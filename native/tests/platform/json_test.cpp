/*
 * Checks how JSON text is parsed, read into records, written and wiped, largely through tables of
 * a text and its expected outcome. status_of drops the value from a result and describe turns the
 * rest into a word, so results of different types can be compared in one way. Record tests go
 * through read_sample: parse_json first refuses malformed text and repeated keys, then
 * JsonRecordReader takes the fields one by one, and finish gives the first failure. Other tests
 * hold two implementations side by side, the fast reader against the reference one and the wiping
 * writer against the plain one, and demand equal answers.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vir::platform {
namespace {

// In bytes. Passed as the size limit wherever a test is not about that limit.
constexpr std::size_t kMax = 4096;

std::string describe(const std::expected<void, JsonError>& result) {
  if (result) return "ok";
  // There is no default branch, so a compiler that warns about unhandled enumerators will point
  // here when JsonError gains one.
  switch (result.error()) {
    case JsonError::Syntax:
      return "Syntax";
    case JsonError::DuplicateKey:
      return "DuplicateKey";
    case JsonError::UnknownKey:
      return "UnknownKey";
    case JsonError::WrongType:
      return "WrongType";
    case JsonError::TooLong:
      return "TooLong";
    case JsonError::Missing:
      return "Missing";
    case JsonError::TooLarge:
      return "TooLarge";
  }
  // Reached only for a number that is none of the enumerators. It also gives the function a value
  // on every path.
  return "?";
}

template <typename T>
std::expected<void, JsonError> status_of(const std::expected<T, JsonError>& result) {
  // Keeps the error and discards the value, so a parsed document, a written text and a record all
  // become the same type for describe.
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<void, JsonError> parse_only(std::string_view text, std::size_t max_bytes = kMax) {
  return status_of(parse_json(text, max_bytes));
}

// --- Parsing ---------------------------------------------------------------------------------------

TEST(ParseJson, RefusesRepeatedKeysAtAnyDepthAndMalformedText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Keys have to be unique within one object, not in the whole text, so siblings may share one.
  // The nested cases place the repeat inside arrays and inner objects, where a check of the top
  // level alone would miss it.
  const Case cases[] = {
      {R"({"a":1,"b":2})", "ok"},
      {R"( {"a":[{"b":1},{"b":2}]} )", "ok"},  // the same key in sibling objects
      {"\n\t[1, 2]\r\n", "ok"},
      {R"({"a":1,"a":1})", "DuplicateKey"},
      {R"({"a":1,"b":{"c":1,"c":2}})", "DuplicateKey"},
      {R"({"a":[1,{"x":true,"y":null,"x":false}]})", "DuplicateKey"},
      {R"([[{"k":{"k":{"k":1,"k":2}}}]])", "DuplicateKey"},
      {R"({"a":1,"b":2,"a":3})", "DuplicateKey"},
      {"", "Syntax"},
      {"{", "Syntax"},
      {R"({"a":1} x)", "Syntax"},
      {"{}{}", "Syntax"},
      {R"({"a":1,})", "Syntax"},
      {"{'a':1}", "Syntax"},
      {"{\"a\":\"\xff\"}", "Syntax"},         // not UTF-8
      {"{\"a\":\"\xc3\"}", "Syntax"},         // truncated UTF-8 sequence
      {"{\"a\":\"line\nbreak\"}", "Syntax"},  // raw control character
      {"\xEF\xBB\xBF{}", "Syntax"},           // byte-order mark
      {R"({"a":1} /* note */)", "Syntax"},
  };
  // Streaming the text names the failing row, as all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(describe(parse_only(c.text)), c.expected) << c.text;
}

TEST(ParseJson, InputOverTheByteLimitIsTooLarge) {
  const std::string text = R"({"name":"0123456789"})";
  // The limit is inclusive: the text is 21 bytes long, so 21 is accepted and 20 is not.
  EXPECT_EQ(describe(parse_only(text, text.size())), "ok");
  EXPECT_EQ(describe(parse_only(text, text.size() - 1)), "TooLarge");
  // The limit is checked before anything is parsed, so even malformed oversized text is TooLarge.
  EXPECT_EQ(describe(parse_only(std::string(100, '['), 99)), "TooLarge");
}

TEST(ParseJson, KeepsValuesAndNumberKinds) {
  auto parsed = parse_json(
      R"({"s":"t\u00e4xt","n":-5,"u":18446744073709551615,"f":1.5,"b":true,"z":null,"a":[]})", kMax);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["s"], "t\xc3\xa4xt");
  EXPECT_TRUE((*parsed)["n"].is_number_integer());
  EXPECT_EQ((*parsed)["n"].get<std::int64_t>(), -5);
  EXPECT_EQ((*parsed)["u"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE((*parsed)["f"].is_number_float());
  EXPECT_TRUE((*parsed)["z"].is_null());
  EXPECT_TRUE((*parsed)["a"].is_array());
}

// The fast reader and the reference answer alike where simdjson and nlohmann part ways.
TEST(ParseJson, AnswersAsTheReferenceReaderWhereTheLibrariesDiffer) {
  // 3000 bytes, so within kMax, but 1500 levels deep. simdjson's default depth limit is 1024,
  // while nlohmann's parser has none.
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const std::string large = R"({"contents":")" + std::string(3 << 20, 'x') + R"(","n":[0,-1,1.0]})";
  // Grouped by risk: the sign of zero, lone surrogates, numbers beyond a double, and integers at
  // the edge of 64 bits. 9223372036854775808 is 2^63 and still fits an unsigned integer;
  // 18446744073709551616 is 2^64 and fits neither kind. Two texts hold both a lone surrogate and a
  // repeated key, in either order, so the readers must also agree on which error to report.
  const std::string cases[] = {
      "-0",
      "[-0, -0.0, 0, 0.0]",
      R"(["\udc00"])",
      R"(["\ud83d\ude00", "\ud800"])",
      "1e400",
      "-1e400",
      "123456789012345678901234567890",
      "-9223372036854775809",
      "9223372036854775808",
      "18446744073709551616",
      R"({"a":"\udc00","a":1})",
      R"({"a":1,"a":"\udc00"})",
      deep,
      large,
      R"({"a":1} x)",
      "  [1] ",
  };
  for (const std::string& text : cases) {
    auto fast = parse_json(text, kMax);
    auto reference = parse_json_reference(text, kMax);
    // Fatal, because the code below reads the value or the error of both results on the strength
    // of this check.
    ASSERT_EQ(fast.has_value(), reference.has_value()) << text.substr(0, 60);
    if (!fast) {
      EXPECT_EQ(fast.error(), reference.error()) << text.substr(0, 60);
      continue;
    }
    // Equal text is not enough: a signed and an unsigned 0 both print as 0, so the types are
    // compared as well. For a non-empty array the type of its first element is taken.
    EXPECT_EQ(fast->dump(), reference->dump()) << text.substr(0, 60);
    // Number kinds: "-0" is the signed integer 0, "0" the unsigned one.
    EXPECT_EQ(fast->is_array() && !fast->empty() ? (*fast)[0].type() : fast->type(),
              reference->is_array() && !reference->empty() ? (*reference)[0].type() : reference->type())
        << text.substr(0, 60);
  }
  // Read where it lies, with the padding spare or without it, the answer is the same.
  for (const std::string& text : cases) {
    std::string spare = text;
    // simdjson may read a few bytes past the end of its input. Here the string owns that room
    // already, so the text can be read in place.
    spare.reserve(text.size() + kJsonReadPadding);
    std::string tight = text;
    // Aims for the opposite case, with no room to spare. shrink_to_fit is only a request, so the
    // capacity left over is up to the library.
    tight.shrink_to_fit();
    auto reference = parse_json_reference(text, kMax);
    // Pointers, because a list of strings would copy both, and a copy need not keep the capacity
    // that sets them apart.
    for (const std::string* body : {&spare, &tight}) {
      auto padded = parse_json_padded(*body, kMax);
      ASSERT_EQ(padded.has_value(), reference.has_value()) << text.substr(0, 60);
      if (padded) {
        EXPECT_EQ(padded->dump(), reference->dump()) << text.substr(0, 60);
      } else {
        EXPECT_EQ(padded.error(), reference.error()) << text.substr(0, 60);
      }
    }
  }
  auto kinds = parse_json("[-0, 0, -1, 9223372036854775808]", kMax);
  ASSERT_TRUE(kinds);
  // nlohmann counts unsigned numbers as integers too, so is_number_integer alone cannot show that
  // a number is signed. The second half of the check does that.
  EXPECT_TRUE((*kinds)[0].is_number_integer() && !(*kinds)[0].is_number_unsigned());
  EXPECT_TRUE((*kinds)[1].is_number_unsigned());
  EXPECT_TRUE((*kinds)[2].is_number_integer() && !(*kinds)[2].is_number_unsigned());
  EXPECT_TRUE((*kinds)[3].is_number_unsigned());
}

// A text passed on as it is must read everywhere as nlohmann reads it: whatever the two readers might
// part on, and anything over the depth bound, is left to nlohmann's.
TEST(JsonText, SettledOnlyWhereEveryReaderReadsTheSameValue) {
  // Settled is not the same as accepted by parse_json. The first row repeats a key, which
  // parse_json refuses, yet it is settled. The byte-order mark is not, as nlohmann skips one where
  // parse_json reports Syntax.
  const struct {
    std::string text;
    bool settled;
  } cases[] = {
      {R"({"a":[1,"x\u00e9"],"a":2})", true},
      {"-0", true},
      {"\xEF\xBB\xBF{}", false},
      {R"(["\udc00"])", false},
      {R"({"\udc00":1})", false},
      {R"({"k":"\u00e9","\uD800x":1})", false},
      {R"(["\ud83d\ude00"])", true},
      {R"(["\\ud800"])", true},  // an escaped backslash, then letters
      {"[[[1]]]", false},        // over the bound of 2 below
      {"[[1]]", true},
      {"1e400", false},
      {R"({"a":1} x)", false},
      {"", false},
  };
  // The depth bound is 2 and inclusive: [[1]] has two levels and passes, [[[1]]] has three and
  // does not. An object counts as a level too, so the first row, an array within an object, just
  // fits.
  for (const auto& c : cases) EXPECT_EQ(json_text_settled(c.text, 2), c.settled) << c.text;
}

TEST(JsonText, MembersAreTheirKeysAsReadAndTheirValuesAsWritten) {
  // The first key is written as the escape for A and the last as a plain A, so they are equal once
  // read. Blanks and a tab surround the values to show where each text begins and ends.
  const std::string text =
      " { \"\\u0041\" : [ 1 , [2] ] , \"b\":{\"c\" : null},\"d\":\"x\\\"y\"\t,\"A\":3 } ";
  // The members refer to the characters of text, so text has to outlive them and stay unchanged.
  auto members = json_object_members(text, 512);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 4U);
  // Members keep the order of the text, and a repeated key gives two entries instead of one
  // replacing the other.
  const std::vector<std::string> keys = {"A", "b", "d", "A"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*members)[i].key, keys[i]);
    // Each text points into the text it came from.
    EXPECT_GE((*members)[i].text.data(), text.data());
    EXPECT_LE((*members)[i].text.data() + (*members)[i].text.size(), text.data() + text.size());
  }
  // Blanks inside the value stay as written; those around it are left out.
  EXPECT_EQ((*members)[0].text, "[ 1 , [2] ]");
  EXPECT_TRUE((*members)[0].is_array);
  // Counts the direct elements, 1 and [2], and not what is nested in them.
  EXPECT_EQ((*members)[0].array_length, 2U);
  EXPECT_EQ((*members)[1].text, R"({"c" : null})");
  EXPECT_FALSE((*members)[1].is_array);
  // The text still has its quotes and its escape, so it takes a parse to get the value. Keys, by
  // contrast, arrive decoded.
  EXPECT_EQ(nlohmann::json::parse((*members)[2].text), "x\"y");
  EXPECT_EQ(nlohmann::json::parse((*members)[3].text), 3);

  // Either the text is no object, or it is not settled within the bound of 1: a lone surrogate,
  // three levels of nesting, an object left open.
  for (const char* refused : {"[1]", "1", R"({"a":"\udc00"})", R"({"a":[[1]]})", "{"})
    EXPECT_FALSE(json_object_members(refused, 1)) << refused;
  // An empty object is a valid answer with no members, not a refusal.
  EXPECT_EQ(json_object_members("{}", 1)->size(), 0U);
}

// --- Record reading --------------------------------------------------------------------------------

struct Sample {
  std::string id;
  // In an optional field both null and an absent key end up as nullopt; the reader does not tell
  // them apart.
  std::optional<std::int64_t> count;
  std::uint64_t version = 0;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  // Flattened from the id of the nested "user" record.
  std::string user_id;
  std::optional<std::string> note;
};

// A record as a component would read it: a straight list of fields, key order = array order.
std::expected<Sample, JsonError> read_sample(std::string_view text, UnknownKeys unknown = UnknownKeys::Refuse,
                                             ArrayForm array_form = ArrayForm::Refuse) {
  auto parsed = parse_json(text, kMax);
  if (!parsed) return std::unexpected(parsed.error());
  Sample s;
  // The order of the calls below is part of the format: in array form the first call takes element
  // 0, the second element 1, and so on. Moving a line changes which array texts are valid, though
  // object texts read as before.
  JsonRecordReader r(*parsed, unknown, array_form);
  // String limits are in bytes of UTF-8, not characters: four letters of two bytes each fill this
  // one.
  s.id = r.required_string("id", 8);
  s.count = r.optional_int("count");
  // 255 is the largest value allowed, so 256 is a WrongType, just as -1 and 1.0 are.
  s.version = r.required_uint("version", 255);
  s.flag = r.optional_bool("flag");
  // At most 2 items of at most 4 bytes each; going over either limit is TooLong.
  s.tags = r.required_string_array("tags", 2, 4);
  // The inner reader follows the outer one's rules for unknown keys and array form, and its
  // failures surface in the outer finish.
  r.required_record("user", [&](JsonRecordReader& u) { s.user_id = u.required_string("id", 36); });
  s.note = r.optional_string("note", 16);
  // The field calls return plain values and report no failure themselves, so s may not be used
  // until finish has agreed. Keys that no call asked for are refused here as well, which is why
  // the calls must be complete by now.
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return s;
}

std::expected<void, JsonError> outcome(const std::expected<Sample, JsonError>& read) {
  return status_of(read);
}

TEST(JsonRecordReader, StrictRecordRules) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Several accepted rows sit exactly on a limit: version 255, an id of 8 bytes, two tags of 4
  // bytes. The refused rows go one step past it. A count of 9223372036854775808 is one more than a
  // signed 64-bit integer can hold.
  const Case cases[] = {
      {R"({"id":"a","version":1,"tags":[],"user":{"id":"u"}})", "ok"},
      {R"({"user":{"id":"u"},"tags":["ab"],"version":255,"id":"a","count":-3,"flag":true,"note":"n"})", "ok"},
      {R"({"id":"a","count":null,"version":1,"flag":null,"tags":[],"user":{"id":"u"},"note":null})", "ok"},
      {R"({"id":"12345678","version":1,"tags":["abcd","wxyz"],"user":{"id":"u"}})", "ok"},
      {R"({"id":"\u00e4\u00e4\u00e4\u00e4","version":1,"tags":[],"user":{"id":"u"}})", "ok"},  // 8 bytes
      // Unknown keys, at the top and inside the nested record.
      {R"({"id":"a","version":1,"tags":[],"user":{"id":"u"},"extra":0})", "UnknownKey"},
      {R"({"id":"a","version":1,"tags":[],"user":{"id":"u","role":"x"}})", "UnknownKey"},
      // Missing required fields.
      {R"({"version":1,"tags":[],"user":{"id":"u"}})", "Missing"},
      {R"({"id":"a","version":1,"tags":[],"user":{}})", "Missing"},
      {R"({"id":"a","version":1,"tags":[]})", "Missing"},
      // Wrong types, null for a required field, integers out of range or not integral.
      {R"({"id":5,"version":1,"tags":[],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":null,"version":1,"tags":[],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","version":256,"tags":[],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","version":-1,"tags":[],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","version":1.0,"tags":[],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","version":"1","tags":[],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","count":1.5,"version":1,"tags":[],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","count":9223372036854775808,"version":1,"tags":[],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","version":1,"flag":"true","tags":[],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","version":1,"tags":"ab","user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","version":1,"tags":[1],"user":{"id":"u"}})", "WrongType"},
      {R"({"id":"a","version":1,"tags":[],"user":["u"]})", "WrongType"},
      {R"(["a",null,1,null,[],{"id":"u"}])", "WrongType"},  // array form not allowed here
      {R"("a")", "WrongType"},
      // Over-long strings and arrays, counted in bytes and items.
      {R"({"id":"123456789","version":1,"tags":[],"user":{"id":"u"}})", "TooLong"},
      {R"({"id":"\u00e4\u00e4\u00e4\u00e4a","version":1,"tags":[],"user":{"id":"u"}})",
       "TooLong"},  // 9 bytes
      {R"({"id":"a","version":1,"tags":["a","b","c"],"user":{"id":"u"}})", "TooLong"},
      {R"({"id":"a","version":1,"tags":["abcde"],"user":{"id":"u"}})", "TooLong"},
      // The first failure is the one reported.
      {R"({"id":7,"version":1,"tags":[],"user":{"id":"u"},"extra":0})", "WrongType"},
      // Repeated keys never reach the reader.
      {R"({"id":"a","id":"b","version":1,"tags":[],"user":{"id":"u"}})", "DuplicateKey"},
  };
  // Uses the defaults of read_sample: unknown keys refused and array form refused.
  for (const auto& c : cases) EXPECT_EQ(describe(outcome(read_sample(c.text))), c.expected) << c.text;
}

TEST(JsonRecordReader, ReadsTheValues) {
  // Two adjacent literals that the compiler joins into one JSON text.
  auto s =
      read_sample(R"({"id":"a1","count":-9223372036854775808,"version":7,"flag":false,"tags":["x","yz"],)"
                  R"("user":{"id":"u-1"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "a1");
  // The smallest signed 64-bit value has no positive counterpart, so reading the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(s->count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s->version, 7u);
  // A false that was given is a value, not the nullopt of an absent flag.
  EXPECT_EQ(s->flag, false);
  EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "yz"}));
  EXPECT_EQ(s->user_id, "u-1");
  EXPECT_EQ(s->note, std::nullopt);
}

TEST(JsonRecordReader, LenientReaderSkipsUnknownKeysButKeepsTheOtherRules) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Skipping reaches into the nested record, where "role" is ignored along with its content. It
  // does not excuse a repeated key, even an unknown one, because parsing fails before the record
  // reader sees anything.
  const Case cases[] = {
      {R"({"id":"a","version":1,"tags":[],"user":{"id":"u","role":{"deep":[1]}},"extra":0,"more":"x"})",
       "ok"},
      {R"({"version":1,"tags":[],"user":{"id":"u"},"extra":0})", "Missing"},
      {R"({"id":1,"version":1,"tags":[],"user":{"id":"u"},"extra":0})", "WrongType"},
      {R"({"id":"123456789","version":1,"tags":[],"user":{"id":"u"}})", "TooLong"},
      {R"({"id":"a","version":1,"tags":[],"user":{"id":"u"},"extra":0,"extra":1})", "DuplicateKey"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(outcome(read_sample(c.text, UnknownKeys::Skip))), c.expected) << c.text;
  }
}

TEST(JsonRecordReader, ArrayFormTakesTheValuesInFieldOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Seven places: id, count, version, flag, tags, user, note. An optional field in the middle
  // needs a null to hold its place, while the last may simply be left off. An eighth element
  // matches no field and counts as an unknown key.
  const Case cases[] = {
      {R"(["a",4,1,true,["t"],{"id":"u"},"n"])", "ok"},
      {R"(["a",null,1,null,[],["u"],null])", "ok"},  // nested record in array form too
      {R"(["a",null,1,null,[],{"id":"u"}])", "ok"},  // a trailing optional field left off
      {R"(["a",null,1,null,[],{"id":"u"},null,"extra"])", "UnknownKey"},
      {R"(["a",null,1,null,[]])", "Missing"},
      {R"(["a","4",1,null,[],{"id":"u"}])", "WrongType"},
      {R"([null,null,1,null,[],{"id":"u"}])", "WrongType"},
      {R"(["123456789",null,1,null,[],{"id":"u"}])", "TooLong"},
      {R"({"id":"a","version":1,"tags":[],"user":{"id":"u"}})", "ok"},  // the object form still works
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(outcome(read_sample(c.text, UnknownKeys::Refuse, ArrayForm::Accept))), c.expected)
        << c.text;
  }
  // Reads values from the middle and the end of the array, so a shift by one place would show.
  auto s = read_sample(R"(["a",4,1,true,["t"],{"id":"u"},"n"])", UnknownKeys::Refuse, ArrayForm::Accept);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 4);
  EXPECT_EQ(s->user_id, "u");
  EXPECT_EQ(s->note, "n");
}

TEST(JsonRecordReader, ListsOfRecordsAndFreeValues) {
  auto parsed = parse_json(R"({"items":[{"n":"a"},{"n":"b"}],"body":{"any":[1,"x"]},"nothing":null})", kMax);
  ASSERT_TRUE(parsed);
  std::vector<std::string> names;
  JsonRecordReader r(*parsed);
  // Takes at most 2 items and calls the function once for each, with a reader for that item alone.
  r.required_records("items", 2,
                     [&](JsonRecordReader& item) { names.push_back(item.required_string("n", 4)); });
  // The pointers are used after finish, so parsed and r both have to be still in scope then.
  const nlohmann::json* body = r.required_value("body");
  const nlohmann::json* nothing = r.required_value("nothing");
  // A null pointer means the key is absent. A key that is present with the value null gives a
  // valid pointer to a JSON null, as "nothing" does.
  EXPECT_EQ(r.optional_value("absent"), nullptr);
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->dump(), R"({"any":[1,"x"]})");
  ASSERT_NE(nothing, nullptr);
  EXPECT_TRUE(nothing->is_null());

  // Repeats the item rules on other texts. A failure inside one item has to come out of the outer
  // reader's finish, even when the item before it was fine.
  const auto read_items = [](std::string_view text) {
    auto value = parse_json(text, kMax);
    JsonRecordReader reader(*value);
    reader.required_records("items", 2, [](JsonRecordReader& item) { item.required_string("n", 4); });
    return reader.finish();
  };
  EXPECT_EQ(describe(read_items(R"({"items":[{"n":"a"},{"n":"b"},{"n":"c"}]})")), "TooLong");
  EXPECT_EQ(describe(read_items(R"({"items":[{"n":"a"},{"n":"b","m":1}]})")), "UnknownKey");
  EXPECT_EQ(describe(read_items(R"({"items":[{"n":"a"},{}]})")), "Missing");
  EXPECT_EQ(describe(read_items(R"({"items":{"n":"a"}})")), "WrongType");

  // A second reader over the same document: reading leaves it unchanged. The document also holds
  // keys that this reader never asks for, but the missing one was noticed first and is what gets
  // reported.
  JsonRecordReader missing(*parsed);
  EXPECT_EQ(missing.required_value("absent"), nullptr);
  EXPECT_EQ(describe(missing.finish()), "Missing");
}

// --- Writing ---------------------------------------------------------------------------------------

TEST(WriteJson, CompactInTheGivenKeyOrder) {
  // ordered_json keeps the order of insertion, where the plain json type sorts its keys. "zeta"
  // before "alpha" shows that the order also holds in the nested object.
  nlohmann::ordered_json record;
  record["version"] = 1;
  record["mode"] = "session_only";
  record["entry"] = {{"zeta", 1}, {"alpha", nullptr}};
  const std::string expected = R"({"version":1,"mode":"session_only","entry":{"zeta":1,"alpha":null}})";
  EXPECT_EQ(write_json(record), expected);
  // The wiping writer returns its text inside an owner that is read through value(), and the bytes
  // must be the same as the plain writer's.
  auto wiping = write_json_wiping(record);
  ASSERT_TRUE(wiping);
  EXPECT_EQ(wiping->value(), expected);
}

TEST(WriteJson, WipingWriterMatchesThePlainWriterForLargeValues) {
  // Large enough that the wiping buffer grows many times.
  nlohmann::ordered_json book = nlohmann::ordered_json::array();
  // Each record takes about 50 bytes, so the whole text comes to roughly 100 KB. The name has a
  // two-byte character, so multi-byte text crosses the buffer as it grows.
  for (int i = 0; i < 2000; ++i)
    book.push_back({{"phoneNumber", "+4930" + std::to_string(i)}, {"displayName", "N\xc3\xa4me"}});
  auto plain = write_json(book);
  auto wiping = write_json_wiping(book);
  ASSERT_TRUE(plain && wiping);
  EXPECT_EQ(wiping->value(), *plain);
}

TEST(WriteJson, InvalidUtf8IsRefused) {
  nlohmann::ordered_json record;
  // 0xff occurs nowhere in valid UTF-8. The assignment accepts it; the check comes when the text
  // is written, where nlohmann throws by default, and both writers have to turn that into an error
  // result.
  record["name"] = "bad \xff byte";
  EXPECT_EQ(describe(status_of(write_json(record))), "Syntax");
  EXPECT_EQ(describe(status_of(write_json_wiping(record))), "Syntax");
}

// --- Wiping ----------------------------------------------------------------------------------------

TEST(WipeJson, EveryStringAtAnyDepthIsWipedAndTheRestStays) {
  auto parsed = parse_json(
      R"({"accessToken":"at-1","nested":{"refreshToken":"rt-1","scopes":["a",["b"]],"n":7},"flag":true,)"
      R"("none":null})",
      kMax);
  ASSERT_TRUE(parsed);
  // Keys and structure remain and each string value becomes empty. Numbers, booleans and null keep
  // their values.
  const nlohmann::json wiped = R"({"accessToken":"","nested":{"refreshToken":"","scopes":["",[""]],"n":7},)"
                               R"("flag":true,"none":null})"_json;
  {
    // Refers to the document instead of copying it and wipes when the block ends, so the document
    // has to outlive it. Until then the strings can be read as usual.
    JsonWipeOnExit wipe{*parsed};
    EXPECT_EQ((*parsed)["accessToken"], "at-1");
  }
  EXPECT_EQ(*parsed, wiped);

  nlohmann::json text = "secret";
  // The value itself is a string here, with no object or array around it, so a wipe that only
  // visited children would miss it.
  wipe_json_strings(text);
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace vir::platform
