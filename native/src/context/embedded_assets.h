#pragma once

// The built web UI, compressed into the executable, and the way the shell's page protocol serves it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vir {

// One file of the built web UI: its absolute key ("/index.html", "/assets/index-AbC_12-x.js") and
// its bytes as one brotli stream.
struct EmbeddedAsset {
  std::string_view key;
  std::string_view compressed_body;
};

// The displacement pair of one bucket of the perfect-hash map.
struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

enum class CspDirective { kScriptSrc, kStyleSrc };

// A CSP hash source in full, quotes included: "'sha256-<44 characters of Base64>'".
struct CspHash {
  CspDirective directive;
  std::string_view source;
};

struct PageHashes {
  std::string_view page_key;
  std::span<const CspHash> hashes;  // the page's own inline scripts and styles
};

// Constant data made by the build step; the table only points at it and never changes it.
class EmbeddedAssetTable {
 public:
  struct Data {
    std::uint64_t hash_seed = 0;
    std::span<const EmbeddedAsset> assets;             // in slot order of the perfect-hash map
    std::span<const AssetDisplacement> displacements;  // one per bucket
    std::span<const CspHash> script_hashes;            // in the order the build met the scripts
    std::span<const PageHashes> page_hashes;
  };

  EmbeddedAssetTable() = default;
  explicit EmbeddedAssetTable(Data data) : data_(data) {}

  // The plain body, or nothing when the key is absent or its body does not decompress.
  // Decompresses anew on every call; nothing is cached.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

  // The script hashes, then the page's own hashes (none when the page has no entry).
  std::vector<CspHash> hashes_for(std::string_view page_key) const;

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::span<const EmbeddedAsset> assets() const { return data_.assets; }
  std::span<const CspHash> script_hashes() const { return data_.script_hashes; }

 private:
  const EmbeddedAsset* find(std::string_view key) const;

  Data data_;
};

// The table the build step generated from the web UI (defined in the generated source).
EmbeddedAssetTable compiled_embedded_asset_table();

// What the page protocol answers for one request.
struct ServedAsset {
  std::string key;        // the key that was served
  std::string mime_type;  // from the key's extension
  std::vector<std::uint8_t> body;
  // The policy to send with the response: only for ".html" keys when a policy is configured,
  // with the page's hashes added to "script-src" / "style-src".
  std::optional<std::string> content_security_policy;
};

// Serves exactly `key`, an asset key as the page protocol made it from the request path (decoded once,
// absolute): its body, the media type from the key's extension and, for a ".html" key when a policy is
// configured, that policy with the page's hashes. Nothing when the key is absent or its body does not
// decompress; the fall-backs to ".html", "/index.html" and the page are the protocol's.
std::optional<ServedAsset> serve_embedded_asset(const EmbeddedAssetTable& table, std::string_view key,
                                                std::optional<std::string_view> content_security_policy);

}  // namespace vir
