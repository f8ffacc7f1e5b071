/*
 * Turns an already parsed JSON value into typed fields, checking presence, type and size on the
 * way. A typed getter goes through field, which lets take find a non-null value and then hands it
 * to one of the as_ converters. All of them share one error slot: once it is set, lookups stop and
 * getters answer defaults, so results mean something only after finish has succeeded. Nested
 * records run through a reader of their own, whose outcome is folded into the outer one.
 */
#include <algorithm>
#include <limits>

#include "platform/json.h"

namespace vir::platform {

using nlohmann::json;

// A record of the wrong shape is not reported here but stored as the first failure, so later
// getters touch nothing and finish returns WrongType. This also means that lookup meets an array
// only when the array form was accepted.
JsonRecordReader::JsonRecordReader(const json& record, UnknownKeys unknown_keys, ArrayForm array_form)
    : record_(record), unknown_keys_(unknown_keys), array_form_(array_form) {
  if (!record.is_object() && !(array_form == ArrayForm::Accept && record.is_array()))
    fail(JsonError::WrongType);
}

// Keeps the earliest error, so a later failure cannot hide the cause.
void JsonRecordReader::fail(JsonError error) {
  if (!error_) error_ = error;
}

// In the array form the key is ignored and each call uses up one position, even past the end. With
// two elements, a third call sees index 2, gets nullptr and so counts as absent.
const json* JsonRecordReader::lookup(std::string_view key) {
  if (error_) return nullptr;
  if (record_.is_array()) {
    const std::size_t index = next_index_++;
    return index < record_.size() ? &record_[index] : nullptr;
  }
  // Noted before the search because finish compares the record's keys with this list; a key that
  // was asked for but is absent does no harm there.
  read_keys_.emplace_back(key);
  const auto found = record_.find(key);
  return found != record_.end() ? &*found : nullptr;
}

// A required field tells its two failures apart: absent gives Missing, null gives WrongType. An
// optional one treats both as absent without an error.
const json* JsonRecordReader::take(std::string_view key, bool required) {
  if (error_) return nullptr;
  const json* value = lookup(key);
  if (value == nullptr || value->is_null()) {
    if (required) fail(value == nullptr ? JsonError::Missing : JsonError::WrongType);
    return nullptr;
  }
  return value;
}

namespace {

std::expected<std::string, JsonError> as_string(const json& value, std::size_t max_bytes) {
  if (!value.is_string()) return std::unexpected(JsonError::WrongType);
  const auto& text = value.get_ref<const json::string_t&>();
  // The bound is inclusive and counts bytes: "é" has size 2, so it passes a bound of 2 and fails a
  // bound of 1.
  if (text.size() > max_bytes) return std::unexpected(JsonError::TooLong);
  return text;
}

std::expected<std::int64_t, JsonError> as_int(const json& value) {
  // Unsigned must be tested first, because is_number_integer is also true for unsigned values.
  // 9223372036854775807 still fits; one more falls through to WrongType, as does a floating-point
  // 1.0.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::unexpected(JsonError::WrongType);
}

std::expected<std::uint64_t, JsonError> as_uint(const json& value, std::uint64_t max) {
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    n = 0;  // "-0" arrives as a signed zero
  } else {
    return std::unexpected(JsonError::WrongType);
  }
  // Out of range counts as a wrong type: with max 255, 255 passes and 256 is refused.
  if (n > max) return std::unexpected(JsonError::WrongType);
  return n;
}

std::expected<bool, JsonError> as_bool(const json& value) {
  if (!value.is_boolean()) return std::unexpected(JsonError::WrongType);
  return value.get<bool>();
}

std::expected<std::vector<std::string>, JsonError> as_string_array(const json& value, std::size_t max_items,
                                                                   std::size_t max_bytes) {
  if (!value.is_array()) return std::unexpected(JsonError::WrongType);
  // Checked before reserve, so an over-long array costs no allocation. The byte bound further down
  // applies to each element, not to their sum.
  if (value.size() > max_items) return std::unexpected(JsonError::TooLong);
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const json& element : value) {
    auto text = as_string(element, max_bytes);
    if (!text) return std::unexpected(text.error());
    items.push_back(std::move(*text));
  }
  return items;
}

}  // namespace

// The converter sees only present, non-null values. Its error goes into the shared slot, so
// nullopt alone does not tell an absent optional field from a bad one; finish does.
template <typename T, typename Convert>
std::optional<T> JsonRecordReader::field(std::string_view key, bool required, const Convert& convert) {
  const json* value = take(key, required);
  if (value == nullptr) return std::nullopt;
  std::expected<T, JsonError> converted = convert(*value);
  if (!converted) {
    fail(converted.error());
    return std::nullopt;
  }
  return std::move(*converted);
}

// On failure the caller gets an empty string, which looks the same as a genuine empty value until
// finish is checked.
std::string JsonRecordReader::required_string(std::string_view key, std::size_t max_bytes) {
  return field<std::string>(key, true, [&](const json& v) { return as_string(v, max_bytes); }).value_or("");
}

std::optional<std::string> JsonRecordReader::optional_string(std::string_view key, std::size_t max_bytes) {
  return field<std::string>(key, false, [&](const json& v) { return as_string(v, max_bytes); });
}

std::int64_t JsonRecordReader::required_int(std::string_view key) {
  return field<std::int64_t>(key, true, as_int).value_or(0);
}

std::optional<std::int64_t> JsonRecordReader::optional_int(std::string_view key) {
  return field<std::int64_t>(key, false, as_int);
}

std::uint64_t JsonRecordReader::required_uint(std::string_view key, std::uint64_t max) {
  return field<std::uint64_t>(key, true, [&](const json& v) { return as_uint(v, max); }).value_or(0);
}

std::optional<std::uint64_t> JsonRecordReader::optional_uint(std::string_view key, std::uint64_t max) {
  return field<std::uint64_t>(key, false, [&](const json& v) { return as_uint(v, max); });
}

bool JsonRecordReader::required_bool(std::string_view key) {
  return field<bool>(key, true, as_bool).value_or(false);
}

std::optional<bool> JsonRecordReader::optional_bool(std::string_view key) {
  return field<bool>(key, false, as_bool);
}

std::vector<std::string> JsonRecordReader::required_string_array(std::string_view key, std::size_t max_items,
                                                                 std::size_t max_bytes) {
  return field<std::vector<std::string>>(
             key, true, [&](const json& v) { return as_string_array(v, max_items, max_bytes); })
      .value_or(std::vector<std::string>());
}

std::optional<std::vector<std::string>> JsonRecordReader::optional_string_array(std::string_view key,
                                                                                std::size_t max_items,
                                                                                std::size_t max_bytes) {
  return field<std::vector<std::string>>(
      key, false, [&](const json& v) { return as_string_array(v, max_items, max_bytes); });
}

// Calls finish on the nested reader itself, so the callback need not. The callback runs even when
// the value has the wrong shape, and then sees only defaults.
void JsonRecordReader::read_nested(const json& value, const RecordFn& read) {
  JsonRecordReader nested(value, unknown_keys_, array_form_);
  read(nested);
  if (auto done = nested.finish(); !done) fail(done.error());
}

void JsonRecordReader::required_record(std::string_view key, const RecordFn& read) {
  if (const json* value = take(key, true)) read_nested(*value, read);
}

// True means present, not valid: a nested record that failed still answers true, and the error
// shows in finish.
bool JsonRecordReader::optional_record(std::string_view key, const RecordFn& read) {
  const json* value = take(key, false);
  if (value == nullptr) return false;
  read_nested(*value, read);
  return true;
}

void JsonRecordReader::required_records(std::string_view key, std::size_t max_items, const RecordFn& read) {
  const json* value = take(key, true);
  if (value == nullptr) return;
  if (!value->is_array()) return fail(JsonError::WrongType);
  if (value->size() > max_items) return fail(JsonError::TooLong);
  for (const json& element : *value) {
    // Stops at the first bad element, so the callback is not run for those after it. An empty
    // array succeeds without calling it at all.
    if (error_) return;
    read_nested(element, read);
  }
}

const json* JsonRecordReader::required_value(std::string_view key) {
  if (error_) return nullptr;
  // Null is a value like any other here; only absence fails.
  const json* value = lookup(key);
  if (value == nullptr) fail(JsonError::Missing);
  return value;
}

const json* JsonRecordReader::optional_value(std::string_view key) { return take(key, false); }

std::expected<void, JsonError> JsonRecordReader::finish() {
  // An earlier field failure takes precedence over unknown keys.
  if (error_) return std::unexpected(*error_);
  if (record_.is_array()) {
    // Extra values have no field to go to, whatever the policy for unknown keys.
    if (next_index_ < record_.size()) return std::unexpected(JsonError::UnknownKey);
    return {};
  }
  if (unknown_keys_ == UnknownKeys::Refuse) {
    for (const auto& [key, value] : record_.items()) {
      // Works only if every field, optional ones included, was asked for before finish; a key the
      // caller skipped is reported as unknown.
      if (std::ranges::find(read_keys_, key) == read_keys_.end())
        return std::unexpected(JsonError::UnknownKey);
    }
  }
  return {};
}

}  // namespace vir::platform
