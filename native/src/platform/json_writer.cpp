/*
 * Serialises ordered JSON values to compact text, either into a plain string or through a stream
 * buffer that fills a wipeable string, and clears the strings of parsed documents. The buffer
 * borrows its target, which must outlive it.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <ostream>
#include <streambuf>

#include "platform/json.h"

namespace vir::platform {
namespace {

// A stream buffer that appends into a SecretString and wipes every buffer it outgrows.
class WipingStringBuf final : public std::streambuf {
 public:
  explicit WipingStringBuf(SecretString& out) : out_(out) {}

 protected:
  // No put area is set, so single characters arrive here and blocks in xsputn; both end in append.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    append(&c, 1);
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  void append(const char* s, std::size_t n) {
    std::string& text = out_.mutable_value();
    // Growing is done by hand because the string's own reallocation would free the old buffer
    // unwiped. With capacity 30, size 28 and 5 more bytes, 33 exceeds 30, so 60 are reserved and
    // the final append cannot reallocate.
    if (text.size() + n > text.capacity()) {
      std::string bigger;
      bigger.reserve(std::max(text.capacity() * 2, text.size() + n));
      bigger.append(text);
      OPENSSL_cleanse(text.data(), text.size());
      text.swap(bigger);
    }
    text.append(s, n);
  }

  SecretString& out_;
};

}  // namespace

std::expected<std::string, JsonError> write_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(JsonError::Syntax);
  }
}

std::expected<SecretString, JsonError> write_json_wiping(const nlohmann::ordered_json& value) {
  SecretString out;
  WipingStringBuf buffer(out);
  std::ostream stream(&buffer);
  try {
    stream << value;
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(JsonError::Syntax);
  }
  // The stream turns an exception from the buffer, such as a failed allocation, into a bad state
  // instead of passing it on.
  if (!stream) return std::unexpected(JsonError::Syntax);
  return out;
}

void wipe_json_strings(nlohmann::json& value) noexcept {
  // get_ptr answers null for another type, so numbers, booleans and null fall through untouched.
  if (auto* text = value.get_ptr<nlohmann::json::string_t*>()) {
    wipe_text(*text);
  } else if (auto* array = value.get_ptr<nlohmann::json::array_t*>()) {
    for (auto& item : *array) wipe_json_strings(item);
  } else if (auto* object = value.get_ptr<nlohmann::json::object_t*>()) {
    for (auto& [key, item] : *object) wipe_json_strings(item);
  }
}

}  // namespace vir::platform
