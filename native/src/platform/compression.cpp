#include "platform/compression.h"

#include <libdeflate.h>

#include <memory>

namespace vir::platform {

std::optional<std::string> gzip_smaller(std::string_view text) {
  // Level 1: the answers are JSON, which even the fastest level shrinks several times over.
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(1), &libdeflate_free_compressor);
  if (!compressor || text.empty()) return std::nullopt;
  std::string out(text.size(), '\0');
  const std::size_t written =
      libdeflate_gzip_compress(compressor.get(), text.data(), text.size(), out.data(), out.size() - 1);
  if (written == 0) return std::nullopt;  // would not fit below the text's own size
  out.resize(written);
  return out;
}

}  // namespace vir::platform
