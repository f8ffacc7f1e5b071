// The strict parser and the fast reader's checks of a text as nlohmann would read it; the record reader
// and the writers are json_record_reader.cpp and json_writer.cpp.

#include "platform/json.h"

#include <openssl/crypto.h>
#include <simdjson.h>

#include <cmath>
#include <limits>
#include <utility>

namespace vir::platform {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM parser, but stops at the first key that repeats within
// one object: the library would silently keep the last value.
class StrictDomBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit StrictDomBuilder(json& root) : root_(root) {}

  std::optional<JsonError> error() const { return error_; }

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }

  bool start_object(std::size_t) override {
    json* object = add(json::object());
    if (object == nullptr) return false;
    stack_.push_back(object);
    return true;
  }
  bool key(string_t& name) override {
    json& object = *stack_.back();
    if (object.contains(name)) {
      error_ = JsonError::DuplicateKey;
      return false;
    }
    slot_ = &object[std::move(name)];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* array = add(json::array());
    if (array == nullptr) return false;
    stack_.push_back(array);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    error_ = JsonError::Syntax;
    return false;
  }

 private:
  template <typename Value>
  json* add(Value&& value) {
    if (stack_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<Value>(value));
      return &parent.back();
    }
    *slot_ = json(std::forward<Value>(value));
    return slot_;
  }

  json& root_;
  // Open containers, innermost last. Pointers stay valid: a container only grows while it is innermost.
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::optional<JsonError> error_;
};

std::unexpected<JsonError> failure(JsonError error) { return std::unexpected(error); }

// What the fast reader cannot settle exactly as nlohmann's reader would; that reader then decides.
struct Undecided {};

// How a document is copied: a repeated key refused (our strict reader) or the last one kept
// (nlohmann's own), strings wiped from simdjson's buffer once copied, and how many arrays and objects
// may enclose a value before the copier gives the decision back.
struct CopyRules {
  bool refuse_repeated_keys = true;
  bool wipe_strings = true;
  std::size_t max_enclosing = std::numeric_limits<std::size_t>::max();
};

// Copies a simdjson document into nlohmann's, with nlohmann's number kinds (a non-negative integer is
// unsigned). By default each string's bytes in simdjson's buffer are wiped once copied: the text may
// be a user's file.
class DocumentCopier {
 public:
  DocumentCopier(std::string_view text, CopyRules rules)
      : rules_(rules), may_hold_minus_zero_(text.find("-0") != std::string_view::npos) {}

  std::expected<json, JsonError> copy(simdjson::dom::element element, std::size_t enclosing = 0) {
    using Type = simdjson::dom::element_type;
    if (enclosing > rules_.max_enclosing) throw Undecided{};
    switch (element.type()) {
      case Type::OBJECT: {
        json object = json::object();
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
          std::string key = take(field.key);
          auto value = copy(field.value, enclosing + 1);
          if (!value) return value;
          if (!rules_.refuse_repeated_keys)
            object[std::move(key)] = std::move(*value);
          else if (!object.emplace(std::move(key), std::move(*value)).second)
            return failure(JsonError::DuplicateKey);
        }
        return object;
      }
      case Type::ARRAY: {
        json array = json::array();
        for (simdjson::dom::element item : simdjson::dom::array(element)) {
          auto value = copy(item, enclosing + 1);
          if (!value) return value;
          array.push_back(std::move(*value));
        }
        return array;
      }
      case Type::STRING:
        return json(take(element.get_string().value_unsafe()));
      case Type::INT64: {
        const std::int64_t value = element.get_int64().value_unsafe();
        // "-0" is the signed 0 to nlohmann, and simdjson reads it as the 0 of "0".
        if (value == 0 && may_hold_minus_zero_) throw Undecided{};
        if (value >= 0) return json(static_cast<std::uint64_t>(value));
        return json(value);
      }
      case Type::UINT64:
        return json(element.get_uint64().value_unsafe());
      case Type::DOUBLE: {
        const double value = element.get_double().value_unsafe();
        if (value == 0 && std::signbit(value)) throw Undecided{};
        return json(value);
      }
      case Type::BOOL:
        return json(element.get_bool().value_unsafe());
      case Type::NULL_VALUE:
        return json(nullptr);
    }
    throw Undecided{};
  }

 private:
  CopyRules rules_;
  bool may_hold_minus_zero_;

  // simdjson writes the code points of a lone "\udc00" escape as they come; nlohmann refuses it.
  std::string take(std::string_view text) const {
    if (!simdjson::validate_utf8(text.data(), text.size())) throw Undecided{};
    std::string copy(text);
    if (rules_.wipe_strings) OPENSSL_cleanse(const_cast<char*>(text.data()), text.size());
    return copy;
  }
};

// What both readers refuse before reading: an oversized text, a byte-order mark.
std::optional<JsonError> refused_unread(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return JsonError::TooLarge;
  if (text.starts_with("\xEF\xBB\xBF")) return JsonError::Syntax;
  return std::nullopt;
}

std::expected<json, JsonError> parse_json_by_sax(std::string_view text) {
  json root;
  StrictDomBuilder builder(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const json::exception&) {
    ok = false;
  }
  if (!ok) return failure(builder.error().value_or(JsonError::Syntax));
  return root;
}

}  // namespace

static_assert(kJsonReadPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// `text` must be followed by SIMDJSON_PADDING readable bytes.
std::expected<json, JsonError> parse_json_fast(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), false).get(root) != simdjson::SUCCESS)
    return parse_json_by_sax(text);
  try {
    return DocumentCopier(text, CopyRules{}).copy(root);
  } catch (const Undecided&) {
    return parse_json_by_sax(text);
  }
}

}  // namespace

std::expected<json, JsonError> parse_json(std::string_view text, std::size_t max_bytes) {
  if (auto refused = refused_unread(text, max_bytes)) return failure(*refused);
  // simdjson reads a large body (a contact list of megabytes) a hundred times faster than nlohmann's
  // lexer; on any error, or where the two could differ, nlohmann's reader gives the answer.
  simdjson::padded_string padded(text.data(), text.size());
  auto parsed = parse_json_fast(std::string_view(padded.data(), text.size()));
  OPENSSL_cleanse(padded.data(), padded.size());
  return parsed;
}

std::expected<json, JsonError> parse_json_padded(const std::string& text, std::size_t max_bytes) {
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) return parse_json(text, max_bytes);
  if (auto refused = refused_unread(text, max_bytes)) return failure(*refused);
  return parse_json_fast(text);
}

std::expected<json, JsonError> parse_json_reference(std::string_view text, std::size_t max_bytes) {
  if (auto refused = refused_unread(text, max_bytes)) return failure(*refused);
  return parse_json_by_sax(text);
}

bool escapes_a_surrogate(std::string_view text) {
  for (auto at = text.find('\\'); at != std::string_view::npos && at + 3 < text.size();
       at = text.find('\\', at + 1)) {
    if (text[at + 1] == 'u' && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos)
      return true;
  }
  return false;
}

namespace {

// Every key and string of valid UTF-8 once unescaped (simdjson lets a lone surrogate escape through,
// nlohmann refuses it), and nothing deeper than the bound. Only a text escaping a surrogate needs its
// strings checked one by one.
bool settled_element(simdjson::dom::element element, std::size_t enclosing, std::size_t max_enclosing,
                     bool check_strings) {
  using Type = simdjson::dom::element_type;
  if (enclosing > max_enclosing) return false;
  switch (element.type()) {
    case Type::OBJECT:
      for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
        if ((check_strings && !simdjson::validate_utf8(field.key.data(), field.key.size())) ||
            !settled_element(field.value, enclosing + 1, max_enclosing, check_strings))
          return false;
      }
      return true;
    case Type::ARRAY:
      for (simdjson::dom::element item : simdjson::dom::array(element)) {
        if (!settled_element(item, enclosing + 1, max_enclosing, check_strings)) return false;
      }
      return true;
    case Type::STRING: {
      if (!check_strings) return true;
      const std::string_view text = element.get_string().value_unsafe();
      return simdjson::validate_utf8(text.data(), text.size());
    }
    default:
      return true;
  }
}

// The readers of answers keep their buffers on their thread between calls: a fresh parser maps buffers
// many times the text's size, faults them in and hands them back with a TLB flush each time, which cost
// more than the reading. Past this size of text a call reads with fresh ones, freed after it.
constexpr std::size_t kKeptReaderBytes = 512 * 1024;

struct AnswerReaders {
  std::string padded;  // the text, with simdjson's padding after it
  simdjson::dom::parser checker;
  simdjson::ondemand::parser members;
};

class BorrowedReaders {
 public:
  // A read inside another one on the same thread gets fresh readers.
  explicit BorrowedReaders(std::string_view text)
      : keeps_(text.size() <= kKeptReaderBytes && !kept_in_use()),
        readers_(keeps_ ? kept() : fresh_.emplace()) {
    if (keeps_) kept_in_use() = true;
    readers_.padded.assign(text);
    readers_.padded.append(simdjson::SIMDJSON_PADDING, '\0');
  }
  ~BorrowedReaders() {
    readers_.padded.clear();
    if (keeps_) kept_in_use() = false;
  }
  BorrowedReaders(const BorrowedReaders&) = delete;
  BorrowedReaders& operator=(const BorrowedReaders&) = delete;

  AnswerReaders* operator->() const { return &readers_; }
  std::size_t size() const { return readers_.padded.size() - simdjson::SIMDJSON_PADDING; }
  simdjson::padded_string_view view() const {
    return simdjson::padded_string_view(readers_.padded.data(), size(), readers_.padded.size());
  }

 private:
  static AnswerReaders& kept() {
    thread_local AnswerReaders readers;
    return readers;
  }
  static bool& kept_in_use() {
    thread_local bool in_use = false;
    return in_use;
  }
  bool keeps_;
  std::optional<AnswerReaders> fresh_;
  AnswerReaders& readers_;
};

// A byte-order mark: nlohmann's reader skips it, a browser's JSON.parse refuses it.
bool settled_root(const BorrowedReaders& readers, std::size_t max_enclosing, simdjson::dom::element& root) {
  const std::string_view text(readers->padded.data(), readers.size());
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  return readers->checker.parse(readers->padded.data(), readers.size(), false).get(root) ==
             simdjson::SUCCESS &&
         settled_element(root, 0, max_enclosing, escapes_a_surrogate(text));
}

}  // namespace

std::optional<json> read_json_fast(std::string_view text, std::size_t max_enclosing) {
  BorrowedReaders readers(text);
  simdjson::dom::element root;
  if (readers->checker.parse(readers->padded.data(), readers.size(), false).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  try {
    auto copied = DocumentCopier(std::string_view(readers->padded.data(), readers.size()),
                                 CopyRules{false, false, max_enclosing})
                      .copy(root);
    if (copied) return std::move(*copied);
    return std::nullopt;
  } catch (const Undecided&) {
    return std::nullopt;
  }
}

bool json_text_settled(std::string_view text, std::size_t max_enclosing) {
  BorrowedReaders readers(text);
  simdjson::dom::element root;
  return settled_root(readers, max_enclosing, root);
}

std::optional<std::vector<JsonMemberText>> json_object_members(std::string_view text,
                                                               std::size_t max_enclosing) {
  BorrowedReaders readers(text);
  simdjson::dom::element root;
  if (!settled_root(readers, max_enclosing, root) || !root.is_object()) return std::nullopt;
  // The checked document gives the keys as read and the arrays' lengths; a second, lazy pass over the
  // same bytes gives where each value is written, which the first does not keep.
  simdjson::ondemand::document document;
  simdjson::ondemand::object fields;
  if (readers->members.iterate(readers.view()).get(document) != simdjson::SUCCESS ||
      document.get_object().get(fields) != simdjson::SUCCESS)
    return std::nullopt;
  const char* const start = readers->padded.data();
  const simdjson::dom::object checked(root);
  auto next_checked = checked.begin();
  std::vector<JsonMemberText> members;
  for (auto field : fields) {
    simdjson::ondemand::value value;
    simdjson::ondemand::json_type type;
    if (next_checked == checked.end() || field.value().get(value) != simdjson::SUCCESS ||
        value.type().get(type) != simdjson::SUCCESS)
      return std::nullopt;
    std::string_view written;
    simdjson::ondemand::array array;
    simdjson::ondemand::object object;
    if (type == simdjson::ondemand::json_type::array) {
      if (value.get_array().get(array) != simdjson::SUCCESS ||
          array.raw_json().get(written) != simdjson::SUCCESS)
        return std::nullopt;
    } else if (type == simdjson::ondemand::json_type::object) {
      if (value.get_object().get(object) != simdjson::SUCCESS ||
          object.raw_json().get(written) != simdjson::SUCCESS)
        return std::nullopt;
    } else {
      written = value.raw_json_token();
    }
    while (!written.empty() && (written.back() == ' ' || written.back() == '\t' || written.back() == '\n' ||
                                written.back() == '\r'))
      written.remove_suffix(1);
    const simdjson::dom::key_value_pair pair = *next_checked;
    JsonMemberText member{std::string(pair.key),
                          text.substr(static_cast<std::size_t>(written.data() - start), written.size())};
    if (pair.value.is_array()) {
      member.is_array = true;
      member.array_length = simdjson::dom::array(pair.value).size();
    }
    members.push_back(std::move(member));
    ++next_checked;
  }
  if (next_checked != checked.end()) return std::nullopt;
  return members;
}

}  // namespace vir::platform
