#pragma once

// Strict JSON records over nlohmann-json: a parser that refuses repeated keys and oversized input,
// a declarative record reader that refuses unknown keys, wrong types and over-long values, and
// compact writers for records whose key order is fixed (nlohmann::ordered_json).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret.h"

namespace vir::platform {

// A bound that bounds nothing, for a value whose size an outer bound already holds.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class JsonError {
  Syntax,        // not one well-formed JSON value of valid UTF-8, or text after it other than white space
  DuplicateKey,  // a key repeated within one object, at any depth
  UnknownKey,    // a key (or array element) the record does not have
  WrongType,     // a value of another JSON type, or an integer out of the field's range
  TooLong,       // a string longer than its byte bound, or an array with more items than its bound
  Missing,       // a required field is absent
  TooLarge,      // the input text is longer than its byte bound
};

// Parses exactly one JSON value. Refuses input over `max_bytes`, a repeated key in any object and a
// leading byte-order mark; white space around the value is allowed.
std::expected<nlohmann::json, JsonError> parse_json(std::string_view text, std::size_t max_bytes);

// JSON's white space between tokens.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Spare capacity after a text that lets the fast reader read it where it lies.
inline constexpr std::size_t kJsonReadPadding = 64;
// The same reader for a text kept with kJsonReadPadding bytes of spare capacity (an IPC body, which may
// hold a file of megabytes): read where it lies instead of through a padded copy. Without that
// capacity it reads as parse_json does.
std::expected<nlohmann::json, JsonError> parse_json_padded(const std::string& text, std::size_t max_bytes);
// The same reader without the fast path, which parse_json must always agree with (the fuzz target
// compares the two).
std::expected<nlohmann::json, JsonError> parse_json_reference(std::string_view text, std::size_t max_bytes);

// nlohmann's own reading of `text` (a repeated key: the last one counts), through the fast reader;
// nullopt wherever that reader cannot settle the value exactly as nlohmann's would (any error included)
// or a value lies inside more than `max_enclosing` arrays and objects: nlohmann's reader decides then.
std::optional<nlohmann::json> read_json_fast(std::string_view text, std::size_t max_enclosing);

// Whether the fast reader reads `text` exactly as nlohmann's reader would (a repeated key: the last one
// counts), with no value inside more than `max_enclosing` arrays and objects: then the text may be
// passed on as it is, and any reader of its kind reads the same value. False leaves it to nlohmann's.
bool json_text_settled(std::string_view text, std::size_t max_enclosing);

// Whether the text escapes a UTF-16 surrogate (a backslash, "u", then D800 to DFFF in hex): the only
// way to a key or string that is not valid UTF-8 once unescaped, as the parsers check the text itself.
// simdjson lets a lone one through where nlohmann refuses it.
bool escapes_a_surrogate(std::string_view text);

// One member of a JSON object as written: its key as read and its value's text (a view into the text it
// came from); an array's length beside.
struct JsonMemberText {
  std::string key;
  std::string_view text;
  bool is_array = false;
  std::size_t array_length = 0;
};
// The members of the object `text` holds, in order (a repeated key each time), without reading their
// values; nullopt unless the text is settled (json_text_settled) and an object.
std::optional<std::vector<JsonMemberText>> json_object_members(std::string_view text,
                                                               std::size_t max_enclosing);

enum class UnknownKeys { Refuse, Skip };
// Some records may also be written as a JSON array of their values in field order.
enum class ArrayForm { Refuse, Accept };

// Reads one record field by field. The first failure is kept and every later call answers a default
// value, so a reader is written as a straight list of fields followed by one check of finish():
//
//   JsonRecordReader r(value);
//   auto id = r.required_string("id", 64);
//   auto count = r.optional_int("count");
//   if (auto done = r.finish(); !done) return std::unexpected(map(done.error()));
//
// String bounds count UTF-8 bytes. An optional field that is null counts as absent. In the array form
// the fields are taken by position in the order they are read, so read them in the record's key order;
// a null element is an absent optional field, and trailing optional fields may be left off.
class JsonRecordReader {
 public:
  explicit JsonRecordReader(const nlohmann::json& record, UnknownKeys unknown_keys = UnknownKeys::Refuse,
                            ArrayForm array_form = ArrayForm::Refuse);
  // The reader keeps a reference to the record, so it must outlive the reader.
  JsonRecordReader(nlohmann::json&&, UnknownKeys = UnknownKeys::Refuse,
                   ArrayForm = ArrayForm::Refuse) = delete;

  std::string required_string(std::string_view key, std::size_t max_bytes);
  std::optional<std::string> optional_string(std::string_view key, std::size_t max_bytes);

  std::int64_t required_int(std::string_view key);
  std::optional<std::int64_t> optional_int(std::string_view key);

  // Non-negative integers up to `max` (for example 255 for an 8-bit field).
  std::uint64_t required_uint(std::string_view key,
                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  std::optional<std::uint64_t> optional_uint(std::string_view key,
                                             std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

  bool required_bool(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);

  std::vector<std::string> required_string_array(std::string_view key, std::size_t max_items,
                                                 std::size_t max_bytes);
  std::optional<std::vector<std::string>> optional_string_array(std::string_view key, std::size_t max_items,
                                                                std::size_t max_bytes);

  // A nested record, read by `read` with a reader of the same modes; its failures become this reader's.
  using RecordFn = std::function<void(JsonRecordReader&)>;
  void required_record(std::string_view key, const RecordFn& read);
  // Answers whether the record was present (and not null).
  bool optional_record(std::string_view key, const RecordFn& read);
  // An array of nested records, each read by `read`.
  void required_records(std::string_view key, std::size_t max_items, const RecordFn& read);

  // Any JSON value, handed over unread. The pointer is into the record and lives as long as it does;
  // null on failure (required) or when absent or null (optional).
  const nlohmann::json* required_value(std::string_view key);
  const nlohmann::json* optional_value(std::string_view key);

  // The first failure so far, or success once every key (or element) of the record was read
  // (unknown keys refused) or at least every field was asked for (unknown keys skipped).
  std::expected<void, JsonError> finish();

 private:
  // The field's value as it stands (null included), or nullptr when absent; records the key as read.
  const nlohmann::json* lookup(std::string_view key);
  // The field's value, or nullptr when absent or null (a failure when required).
  const nlohmann::json* take(std::string_view key, bool required);
  template <typename T, typename Convert>
  std::optional<T> field(std::string_view key, bool required, const Convert& convert);
  void read_nested(const nlohmann::json& value, const RecordFn& read);
  void fail(JsonError error);

  const nlohmann::json& record_;
  UnknownKeys unknown_keys_;
  ArrayForm array_form_;
  std::optional<JsonError> error_;
  std::vector<std::string> read_keys_;
  std::size_t next_index_ = 0;
};

// Compact JSON (no white space), keys in the order the value holds them. Fails on invalid UTF-8.
std::expected<std::string, JsonError> write_json(const nlohmann::ordered_json& value);
// The same into a buffer that is wiped when dropped, with no unwiped copy left behind while it grows;
// for plaintexts that are about to be encrypted.
std::expected<SecretString, JsonError> write_json_wiping(const nlohmann::ordered_json& value);

// Wipes and empties every string value of a parsed document at any depth (wipe_text on each); its keys,
// numbers and shape stay. For a document that held a secret once its fields are read.
void wipe_json_strings(nlohmann::json& value) noexcept;

// Wipes the document's strings when the scope ends, on every way out of it.
class JsonWipeOnExit {
 public:
  explicit JsonWipeOnExit(nlohmann::json& value) : value_(value) {}
  JsonWipeOnExit(const JsonWipeOnExit&) = delete;
  JsonWipeOnExit& operator=(const JsonWipeOnExit&) = delete;
  ~JsonWipeOnExit() { wipe_json_strings(value_); }

 private:
  nlohmann::json& value_;
};

}  // namespace vir::platform
