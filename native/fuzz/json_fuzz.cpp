// The strict JSON reader and the record reader. What parse_json accepts must write back (compact, then
// as the wiping writer does) to text that a second parse reads as the same value; what a record reader
// accepts must write back to a record that reads as the same fields.

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/json.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using vir::platform::ArrayForm;
using vir::platform::JsonRecordReader;
using vir::platform::UnknownKeys;

struct Inner {
  std::string name;
  std::optional<std::int64_t> rank;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One record with a field of every kind the reader offers, in key order.
struct Record {
  std::string id;
  std::optional<std::string> label;
  std::int64_t count = 0;
  std::optional<std::int64_t> offset;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> byte;
  bool on = false;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> aliases;
  Inner inner;
  std::optional<Inner> extra;
  std::vector<Inner> items;
  std::optional<json> any;
  friend bool operator==(const Record&, const Record&) = default;
};

void read_inner(JsonRecordReader& r, Inner& inner) {
  inner.name = r.required_string("name", 16);
  inner.rank = r.optional_int("rank");
}

std::optional<Record> read_record(const json& value, UnknownKeys unknown, ArrayForm array_form) {
  Record record;
  JsonRecordReader r(value, unknown, array_form);
  record.id = r.required_string("id", 32);
  record.label = r.optional_string("label", 8);
  record.count = r.required_int("count");
  record.offset = r.optional_int("offset");
  record.size = r.required_uint("size");
  record.byte = r.optional_uint("byte", 255);
  record.on = r.required_bool("on");
  record.flag = r.optional_bool("flag");
  record.tags = r.required_string_array("tags", 4, 8);
  record.aliases = r.optional_string_array("aliases", 2, 4);
  r.required_record("inner", [&](JsonRecordReader& nested) { read_inner(nested, record.inner); });
  Inner extra;
  if (r.optional_record("extra", [&](JsonRecordReader& nested) { read_inner(nested, extra); }))
    record.extra = extra;
  r.required_records("items", 3, [&](JsonRecordReader& nested) {
    Inner item;
    read_inner(nested, item);
    record.items.push_back(item);
  });
  if (const json* any = r.optional_value("any")) record.any = *any;
  if (!r.finish()) return std::nullopt;
  return record;
}

ordered_json write_inner(const Inner& inner) {
  ordered_json out;
  out["name"] = inner.name;
  if (inner.rank) out["rank"] = *inner.rank;
  return out;
}

ordered_json write_record(const Record& record) {
  ordered_json out;
  out["id"] = record.id;
  if (record.label) out["label"] = *record.label;
  out["count"] = record.count;
  if (record.offset) out["offset"] = *record.offset;
  out["size"] = record.size;
  if (record.byte) out["byte"] = *record.byte;
  out["on"] = record.on;
  if (record.flag) out["flag"] = *record.flag;
  out["tags"] = record.tags;
  if (record.aliases) out["aliases"] = *record.aliases;
  out["inner"] = write_inner(record.inner);
  if (record.extra) out["extra"] = write_inner(*record.extra);
  out["items"] = ordered_json::array();
  for (const Inner& item : record.items) out["items"].push_back(write_inner(item));
  if (record.any) out["any"] = ordered_json::parse(record.any->dump());
  return out;
}

// Equal values of equal kinds: nlohmann's == holds the unsigned 1 and the signed 1 equal.
bool identical(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
      if (it.key() != other.key() || !identical(it.value(), other.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!identical(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size bound and the record reader's modes.
  const std::uint8_t mode = data[0];
  std::string_view text = vir::fuzz::as_text(data + 1, size - 1);
  const std::size_t max_bytes = (mode & 1) != 0 ? 64 : 1 << 20;

  auto parsed = vir::platform::parse_json(text, max_bytes);
  // The fast path answers exactly as the reference reader, number kinds included.
  auto reference = vir::platform::parse_json_reference(text, max_bytes);
  VIR_FUZZ_CHECK(parsed.has_value() == reference.has_value());
  VIR_FUZZ_CHECK(parsed ? identical(*parsed, *reference) : parsed.error() == reference.error());
  // Read where it lies, as an IPC body with the padding spare is, the answer is the same.
  std::string body(text);
  body.reserve(body.size() + vir::platform::kJsonReadPadding);
  auto in_place = vir::platform::parse_json_padded(body, max_bytes);
  VIR_FUZZ_CHECK(in_place.has_value() == reference.has_value());
  VIR_FUZZ_CHECK(in_place ? identical(*in_place, *reference) : in_place.error() == reference.error());
  // The lenient fast reader answers nlohmann's own value (a repeated key's last one) or leaves it to it.
  if (auto fast = vir::platform::read_json_fast(text, (mode & 2) != 0 ? 3 : 512)) {
    const json library = json::parse(text.begin(), text.end(), nullptr, false);
    VIR_FUZZ_CHECK(!library.is_discarded());
    VIR_FUZZ_CHECK(identical(*fast, library));
  }
  // A settled text is one nlohmann reads; an object's members, written back together, read as it does.
  const std::size_t bound = (mode & 2) != 0 ? 3 : 512;
  if (vir::platform::json_text_settled(text, bound)) {
    VIR_FUZZ_CHECK(!json::parse(text.begin(), text.end(), nullptr, false).is_discarded());
  }
  if (auto members = vir::platform::json_object_members(text, bound)) {
    std::string joined = "{";
    for (const vir::platform::JsonMemberText& member : *members) {
      if (joined.size() > 1) joined.push_back(',');
      joined += json(member.key).dump() + ":" + std::string(member.text);
      if (member.is_array) VIR_FUZZ_CHECK(json::parse(member.text).size() == member.array_length);
    }
    joined.push_back('}');
    VIR_FUZZ_CHECK(identical(json::parse(joined), json::parse(text.begin(), text.end())));
  }
  if (!parsed) {
    VIR_FUZZ_CHECK(parsed.error() != vir::platform::JsonError::TooLarge || text.size() > max_bytes);
    return 0;
  }
  VIR_FUZZ_CHECK(text.size() <= max_bytes);
  // Whatever strict parsing accepts, the library's own parser accepts as the same value.
  VIR_FUZZ_CHECK(json::accept(text.begin(), text.end()));
  VIR_FUZZ_CHECK(json::parse(text.begin(), text.end()) == *parsed);

  auto compact = vir::platform::write_json(ordered_json::parse(parsed->dump()));
  VIR_FUZZ_CHECK(compact.has_value());
  auto again = vir::platform::parse_json(*compact, std::numeric_limits<std::size_t>::max());
  VIR_FUZZ_CHECK(again.has_value());
  VIR_FUZZ_CHECK(*again == *parsed);
  auto wiped = vir::platform::write_json_wiping(ordered_json::parse(parsed->dump()));
  VIR_FUZZ_CHECK(wiped.has_value());
  VIR_FUZZ_CHECK(wiped->value() == *compact);

  const UnknownKeys unknown = (mode & 2) != 0 ? UnknownKeys::Skip : UnknownKeys::Refuse;
  const ArrayForm array_form = (mode & 4) != 0 ? ArrayForm::Accept : ArrayForm::Refuse;
  auto record = read_record(*parsed, unknown, array_form);
  if (!record) return 0;
  auto written = vir::platform::write_json(write_record(*record));
  VIR_FUZZ_CHECK(written.has_value());
  auto reread = vir::platform::parse_json(*written, std::numeric_limits<std::size_t>::max());
  VIR_FUZZ_CHECK(reread.has_value());
  auto second = read_record(*reread, UnknownKeys::Refuse, ArrayForm::Refuse);
  VIR_FUZZ_CHECK(second.has_value());
  VIR_FUZZ_CHECK(*second == *record);
  return 0;
}
