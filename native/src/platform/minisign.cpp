/*
 * Parses minisign public keys and signatures from untrusted text and checks a message against
 * them. Text given as Base64 is first decoded to the file's text, then takes the same path as
 * plain text: split into lines, check the line count and comment lines, decode the fixed-size
 * records and copy their fields out. Verification works on the parsed structs alone, so parsing
 * comes first. Failures come back as error values, and nothing is shared between calls.
 */
#include "platform/minisign.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/codec.h"
#include "platform/unicode.h"

namespace vir::platform {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Far above what the minisign tool writes (comments of at most 1 KiB and 8 KiB), and small enough
// that a hostile feed cannot make us hold much.
constexpr std::size_t kMaxFileBytes = 16 * 1024;
// Two algorithm bytes, then the key id, then the key: 2 + 8 + 32 = 42 bytes. The signature record
// has the same layout with 64 bytes at its end, 74 in all.
constexpr std::size_t kKeyRecordBytes = 2 + kMinisignKeyIdBytes + kEd25519PublicKeyBytes;
constexpr std::size_t kSignatureRecordBytes = 2 + kMinisignKeyIdBytes + kEd25519SignatureBytes;

// Splits into lines ending in "\n" (a "\r" before it is dropped); the last line may lack its end.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text) {
  // The lines are views into the caller's text, so that text must outlive them. Empty text gives
  // an empty list rather than nullopt; the callers' line counts refuse it.
  if (text.size() > kMaxFileBytes) return std::nullopt;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A final "\n" adds no empty line: "a\nb\n" gives two lines, but "a\nb\n\n" gives three and
    // fails a two-line count.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The minisign tool's rule for a comment line: any ASCII control but a tab refuses it; other bytes
// are the comment's own.
bool has_control_characters(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c != '\t' && is_ascii_control(c); });
}

std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t expected_bytes) {
  auto bytes = base64_decode(line, Base64Variant::Standard);
  // The exact size check is what lets callers index and copy from the record without further
  // bounds checks.
  if (!bytes || bytes->size() != expected_bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> decode_file_text(std::string_view base64) {
  // Bounds the input before decoding. Base64 turns 4 characters into 3 bytes, so 32768 characters
  // yield at most 24576 bytes; split_lines then applies the stricter 16384 limit to the text.
  if (base64.size() > kMaxFileBytes * 2) return std::nullopt;
  auto bytes = base64_decode(base64, Base64Variant::Standard);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view file_text) {
  const auto malformed = std::unexpected(MinisignError::MalformedKey);
  auto lines = split_lines(file_text);
  if (!lines || lines->size() != 2) return malformed;
  if (!(*lines)[0].starts_with(kUntrustedPrefix) || has_control_characters((*lines)[0])) return malformed;
  auto record = decode_line((*lines)[1], kKeyRecordBytes);
  // A key record is marked "Ed" even when its signatures use "ED"; only signature records carry
  // the choice of algorithm.
  if (!record || (*record)[0] != 'E' || (*record)[1] != 'd') return malformed;
  MinisignPublicKey key;
  std::copy_n(record->begin() + 2, kMinisignKeyIdBytes, key.key_id.begin());
  std::copy_n(record->begin() + 2 + kMinisignKeyIdBytes, kEd25519PublicKeyBytes, key.key.begin());
  return key;
}

std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key_base64(std::string_view base64) {
  auto text = decode_file_text(base64);
  if (!text) return std::unexpected(MinisignError::MalformedKey);
  return parse_minisign_public_key(*text);
}

std::expected<MinisignSignature, MinisignError> parse_minisign_signature(std::string_view file_text) {
  const auto malformed = std::unexpected(MinisignError::MalformedSignature);
  auto lines = split_lines(file_text);
  if (!lines || lines->size() != 4) return malformed;
  const auto& l = *lines;
  // The untrusted comment is checked for form and then dropped, as neither signature covers it.
  if (!l[0].starts_with(kUntrustedPrefix) || has_control_characters(l[0])) return malformed;
  if (!l[2].starts_with(kTrustedPrefix) || has_control_characters(l[2])) return malformed;

  auto record = decode_line(l[1], kSignatureRecordBytes);
  if (!record) return malformed;
  MinisignSignature signature;
  if ((*record)[0] == 'E' && (*record)[1] == 'd') {
    signature.algorithm = MinisignAlgorithm::Legacy;
  } else if ((*record)[0] == 'E' && (*record)[1] == 'D') {
    signature.algorithm = MinisignAlgorithm::Prehashed;
  } else {
    return malformed;
  }
  std::copy_n(record->begin() + 2, kMinisignKeyIdBytes, signature.key_id.begin());
  std::copy_n(record->begin() + 2 + kMinisignKeyIdBytes, kEd25519SignatureBytes, signature.signature.begin());

  // Copied, because the line is a view into text that may be gone once the parse returns. The
  // prefix is left out, since the signed bytes exclude it.
  signature.trusted_comment = std::string(l[2].substr(kTrustedPrefix.size()));
  auto global = decode_line(l[3], kEd25519SignatureBytes);
  if (!global) return malformed;
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

std::expected<MinisignSignature, MinisignError> parse_minisign_signature_base64(std::string_view base64) {
  auto text = decode_file_text(base64);
  if (!text) return std::unexpected(MinisignError::MalformedSignature);
  return parse_minisign_signature(*text);
}

std::string format_minisign_key_id(const MinisignKeyId& key_id) {
  std::string text;
  char digits[3];
  // Runs from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    text += digits;
  }
  return text;
}

std::expected<void, MinisignError> minisign_verify(const MinisignPublicKey& key,
                                                   const MinisignSignature& signature,
                                                   std::span<const std::uint8_t> message) {
  // Compared first, so a signature made with another key is reported as KeyMismatch and not as
  // BadSignature.
  if (!constant_time_equal(key.key_id, signature.key_id)) return std::unexpected(MinisignError::KeyMismatch);

  bool message_ok = false;
  if (signature.algorithm == MinisignAlgorithm::Legacy) {
    message_ok = ed25519_verify(key.key, signature.signature, message);
  } else {
    auto digest = blake2b_512(message);
    // A missing digest counts as a failed check, so it also ends in BadSignature.
    message_ok = digest && ed25519_verify(key.key, signature.signature, *digest);
  }
  if (!message_ok) return std::unexpected(MinisignError::BadSignature);

  // The trusted comment is bound to this very signature, so it cannot be moved to another file.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  const auto comment = byte_span(signature.trusted_comment);
  // The order must match what was signed: the 64 raw signature bytes, then the comment. A 20-byte
  // comment gives 84 bytes; the algorithm and key id are not part of it.
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global_message))
    return std::unexpected(MinisignError::BadSignature);
  return {};
}

}  // namespace vir::platform
