#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vir::platform {

// Wipes a plain string that held secret or personal text, and empties it.
inline void wipe_text(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// wipe_text for a buffer reused for texts of many lengths: a shorter text leaves a longer one's tail
// behind its end, so the whole capacity is overwritten.
inline void wipe_capacity(std::string& text) {
  text.resize(text.capacity());
  wipe_text(text);
}

// Bytes that hold a secret (key, token, credential). The memory is wiped when the value is dropped,
// moved from, or reassigned, so a secret never lingers in freed heap memory.
template <typename Container>
class Wiping {
 public:
  Wiping() = default;
  explicit Wiping(Container value) : value_(std::move(value)) {}
  Wiping(const Wiping& other) : value_(other.value_) {}
  Wiping(Wiping&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  Wiping& operator=(const Wiping& other) {
    if (this != &other) {
      wipe();
      value_ = other.value_;
    }
    return *this;
  }
  Wiping& operator=(Wiping&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~Wiping() { wipe(); }

  const Container& value() const { return value_; }
  // Mutable access for filling the buffer in place (for example a decryption target).
  Container& mutable_value() { return value_; }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  auto data() const { return value_.data(); }

  void wipe() {
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
    value_.clear();
  }

  friend bool operator==(const Wiping& a, const Wiping& b) {
    return a.value_.size() == b.value_.size() &&
           CRYPTO_memcmp(a.value_.data(), b.value_.data(), a.value_.size()) == 0;
  }

 private:
  Container value_;
};

using SecretBytes = Wiping<std::vector<std::uint8_t>>;
using SecretString = Wiping<std::string>;

inline SecretBytes secret_bytes_from(std::span<const std::uint8_t> bytes) {
  return SecretBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

inline SecretString secret_string_from(std::string_view text) { return SecretString(std::string(text)); }

}  // namespace vir::platform
