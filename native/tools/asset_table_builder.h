#pragma once

// Build-time half of the embedded asset table: reads the built web UI, compresses every file,
// hashes the script modules and lays the keys out in a perfect-hash map. The generator tool writes
// the result as C++ source; tests view it in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "context/embedded_assets.h"

namespace vir::assets {

struct BuiltAsset {
  std::string key;
  std::string compressed_body;
  std::size_t plain_size = 0;
};

struct BuiltHash {
  CspDirective directive;
  std::string source;
};

struct BuiltPage {
  std::string key;
  std::vector<BuiltHash> hashes;
};

struct BuiltAssetTable {
  std::uint64_t hash_seed = 0;
  std::vector<BuiltAsset> assets;  // in slot order
  std::vector<AssetDisplacement> displacements;
  std::vector<BuiltHash> script_hashes;
  std::vector<BuiltPage> pages;
};

// Fails with a message for the build log, e.g. when "<web_dir>/index.html" is missing.
std::expected<BuiltAssetTable, std::string> build_asset_table(const std::filesystem::path& web_dir);

// The C++ source that defines `vir::compiled_embedded_asset_table()`.
std::string render_asset_table_source(const BuiltAssetTable& table);

// "'sha256-<Base64>'" of the bytes.
std::string csp_sha256_source(std::string_view bytes);

// Keeps the views an in-memory EmbeddedAssetTable points at. `built` must outlive the view, and
// the view the tables it makes.
class BuiltAssetTableView {
 public:
  explicit BuiltAssetTableView(const BuiltAssetTable& built);
  BuiltAssetTableView(const BuiltAssetTableView&) = delete;
  BuiltAssetTableView& operator=(const BuiltAssetTableView&) = delete;

  EmbeddedAssetTable table() const;

 private:
  std::uint64_t seed_;
  std::vector<EmbeddedAsset> assets_;
  std::vector<AssetDisplacement> displacements_;
  std::vector<CspHash> script_hashes_;
  std::vector<std::vector<CspHash>> page_hash_lists_;
  std::vector<PageHashes> pages_;
};

}  // namespace vir::assets
