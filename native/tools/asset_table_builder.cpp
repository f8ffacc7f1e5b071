#include "asset_table_builder.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <system_error>
#include <thread>

#include "context/asset_key_hash.h"
#include "platform/unicode.h"

namespace vir::assets {
namespace {

namespace fs = std::filesystem;

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return bytes;
}

bool is_text(std::string_view key) {
  return key.ends_with(".html") || key.ends_with(".js") || key.ends_with(".css") || key.ends_with(".map") ||
         key.ends_with(".json") || key.ends_with(".svg") || key.ends_with(".txt");
}

std::expected<std::string, std::string> compress(std::string_view key, std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  const BrotliEncoderMode mode = is_text(key) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected("cannot compress " + std::string(key));
  }
  out.resize(size);
  return out;
}

bool has_src_attribute(std::string_view attributes) {
  for (std::size_t at = attributes.find("src"); at != std::string_view::npos;
       at = attributes.find("src", at + 1)) {
    const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]));
    std::size_t after = at + 3;
    while (after < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[after]))) ++after;
    if (starts && after < attributes.size() && attributes[after] == '=') return true;
  }
  return false;
}

// Hashes of the page's inline scripts. Inline styles are covered by the policy's 'unsafe-inline'
// and get no hash: a hash in "style-src" would make the web view ignore 'unsafe-inline'.
std::vector<BuiltHash> inline_script_hashes(std::string_view html) {
  std::vector<BuiltHash> hashes;
  // The header's inline rule only: the build-time generator links none of the program's libraries.
  std::string lower(html);
  std::ranges::transform(lower, lower.begin(), platform::ascii_lower);
  std::size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    const std::size_t name_end = at + 7;
    if (name_end >= lower.size()) break;
    const char next = lower[name_end];
    if (!(std::isspace(static_cast<unsigned char>(next)) || next == '>' || next == '/')) {
      at = name_end;
      continue;
    }
    const std::size_t tag_end = lower.find('>', name_end);
    if (tag_end == std::string::npos) break;
    const std::size_t close = lower.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    const std::string_view attributes = std::string_view(lower).substr(name_end, tag_end - name_end);
    const std::string_view content = html.substr(tag_end + 1, close - tag_end - 1);
    if (!has_src_attribute(attributes) && !content.empty()) {
      hashes.push_back(BuiltHash{CspDirective::kScriptSrc, csp_sha256_source(content)});
    }
    at = close + 8;
  }
  return hashes;
}

// Hash-and-displace: buckets are placed largest first, each with the first displacement pair
// that puts all its keys into free slots. A seed that makes two keys collide is replaced.
std::expected<void, std::string> place_keys(BuiltAssetTable& table) {
  const auto size = static_cast<std::uint32_t>(table.assets.size());
  const std::uint32_t bucket_count = std::max<std::uint32_t>(1, (size + 4) / 5);
  for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
    std::vector<asset_key_hash::KeyHash> hashes;
    std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
    for (std::uint32_t i = 0; i < size; ++i) {
      hashes.push_back(asset_key_hash::split(asset_key_hash::hash(seed, table.assets[i].key), bucket_count));
      buckets[hashes.back().bucket].push_back(i);
    }
    std::vector<std::uint32_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    std::ranges::stable_sort(
        order, [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

    std::vector<AssetDisplacement> displacements(bucket_count, AssetDisplacement{0, 0});
    std::vector<std::int64_t> slot_of_asset(size, -1);
    std::vector<bool> taken(size, false);
    bool placed_all = true;
    for (const std::uint32_t bucket : order) {
      if (buckets[bucket].empty()) continue;
      bool placed = false;
      std::vector<std::uint32_t> slots;
      for (std::uint32_t d1 = 0; d1 < size && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < size && !placed; ++d2) {
          slots.clear();
          bool fits = true;
          for (const std::uint32_t asset : buckets[bucket]) {
            const std::uint32_t slot = asset_key_hash::slot(hashes[asset], d1, d2, size);
            if (taken[slot] || std::ranges::find(slots, slot) != slots.end()) {
              fits = false;
              break;
            }
            slots.push_back(slot);
          }
          if (!fits) continue;
          for (std::size_t i = 0; i < slots.size(); ++i) {
            taken[slots[i]] = true;
            slot_of_asset[buckets[bucket][i]] = slots[i];
          }
          displacements[bucket] = AssetDisplacement{d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (!placed_all) continue;

    std::vector<BuiltAsset> in_slot_order(size);
    for (std::uint32_t i = 0; i < size; ++i) in_slot_order[slot_of_asset[i]] = std::move(table.assets[i]);
    table.assets = std::move(in_slot_order);
    table.displacements = std::move(displacements);
    table.hash_seed = seed;
    return {};
  }
  return std::unexpected("no perfect-hash layout found for the asset keys");
}

// A literal that holds any bytes: printable ASCII as itself, everything else as a three-digit
// octal escape (which can never run into a following digit).
void append_bytes_literal(std::string& out, std::string_view bytes) {
  constexpr std::size_t kLineWidth = 100;
  std::size_t line = 0;
  out += "    \"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (line >= kLineWidth) {
      out += "\"\n    \"";
      line = 0;
    }
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\' && byte != '?') {
      out.push_back(c);
      ++line;
    } else {
      static constexpr char kDigits[] = "01234567";
      out += '\\';
      out += kDigits[(byte >> 6) & 7];
      out += kDigits[(byte >> 3) & 7];
      out += kDigits[byte & 7];
      line += 4;
    }
  }
  out += "\"";
}

std::string c_string_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string_view directive_name(CspDirective directive) {
  return directive == CspDirective::kScriptSrc ? "CspDirective::kScriptSrc" : "CspDirective::kStyleSrc";
}

void append_hash_array(std::string& out, std::string_view name, const std::vector<BuiltHash>& hashes) {
  if (hashes.empty()) return;
  out += "constexpr CspHash " + std::string(name) + "[] = {\n";
  for (const BuiltHash& hash : hashes) {
    out +=
        "    {" + std::string(directive_name(hash.directive)) + ", " + c_string_literal(hash.source) + "},\n";
  }
  out += "};\n\n";
}

std::string span_of(std::string_view name, bool empty) {
  return empty ? "std::span<const CspHash>{}" : std::string(name);
}

}  // namespace

std::string csp_sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  const int encoded_size = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_size)) + "'";
}

std::expected<BuiltAssetTable, std::string> build_asset_table(const std::filesystem::path& web_dir) {
  std::error_code error;
  if (!fs::is_regular_file(web_dir / "index.html", error)) {
    return std::unexpected(
        (web_dir / "index.html").string() +
        " does not exist: build the web UI first (npm ci && npm run build at the repository root)");
  }

  struct Source {
    std::string key;
    fs::path path;
  };
  std::vector<Source> sources;
  for (fs::recursive_directory_iterator it(web_dir, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    const std::string relative = it->path().lexically_relative(web_dir).generic_string();
    sources.push_back(Source{"/" + relative, it->path()});
  }
  if (error) return std::unexpected("cannot list " + web_dir.string() + ": " + error.message());
  std::ranges::sort(sources, {}, &Source::key);

  BuiltAssetTable table;
  std::vector<std::string> plain_bodies;
  for (const Source& source : sources) {
    auto bytes = read_file(source.path);
    if (!bytes) return std::unexpected(bytes.error());
    plain_bodies.push_back(std::move(*bytes));
    table.assets.push_back(BuiltAsset{source.key, {}, plain_bodies.back().size()});
  }

  // Maximum-quality brotli is slow; the files compress independently, so spread them over threads.
  std::vector<std::string> failures(sources.size());
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
  {
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < sources.size(); i = next++) {
          auto compressed = compress(table.assets[i].key, plain_bodies[i]);
          if (compressed) {
            table.assets[i].compressed_body = std::move(*compressed);
          } else {
            failures[i] = compressed.error();
          }
        }
      });
    }
  }
  for (const std::string& failure : failures) {
    if (!failure.empty()) return std::unexpected(failure);
  }

  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string& key = table.assets[i].key;
    if (key.ends_with(".js")) {
      table.script_hashes.push_back(BuiltHash{CspDirective::kScriptSrc, csp_sha256_source(plain_bodies[i])});
    } else if (key.ends_with(".html")) {
      table.pages.push_back(BuiltPage{key, inline_script_hashes(plain_bodies[i])});
    }
  }

  if (auto placed = place_keys(table); !placed) return std::unexpected(placed.error());
  return table;
}

std::string render_asset_table_source(const BuiltAssetTable& table) {
  std::string out;
  out += "// Generated by asset_generator from the built web UI. Do not edit.\n\n";
  out += "#include <span>\n\n#include \"context/embedded_assets.h\"\n\nnamespace vir {\nnamespace {\n\n";
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    const BuiltAsset& asset = table.assets[i];
    out += "// " + asset.key + ": " + std::to_string(asset.plain_size) + " bytes plain\n";
    out += "constexpr char kBody" + std::to_string(i) + "[] =\n";
    append_bytes_literal(out, asset.compressed_body);
    out += ";\n\n";
  }
  out += "constexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    const std::string body = "kBody" + std::to_string(i);
    out += "    {" + c_string_literal(table.assets[i].key) + ", {" + body + ", sizeof(" + body + ") - 1}},\n";
  }
  out += "};\n\nconstexpr AssetDisplacement kDisplacements[] = {\n";
  for (const AssetDisplacement& d : table.displacements) {
    out += "    {" + std::to_string(d.d1) + "U, " + std::to_string(d.d2) + "U},\n";
  }
  out += "};\n\n";
  append_hash_array(out, "kScriptHashes", table.script_hashes);
  for (std::size_t i = 0; i < table.pages.size(); ++i) {
    append_hash_array(out, "kPageHashes" + std::to_string(i), table.pages[i].hashes);
  }
  if (!table.pages.empty()) {
    out += "constexpr PageHashes kPages[] = {\n";
    for (std::size_t i = 0; i < table.pages.size(); ++i) {
      out += "    {" + c_string_literal(table.pages[i].key) + ", " +
             span_of("kPageHashes" + std::to_string(i), table.pages[i].hashes.empty()) + "},\n";
    }
    out += "};\n\n";
  }
  out += "}  // namespace\n\nEmbeddedAssetTable compiled_embedded_asset_table() {\n";
  out += "  return EmbeddedAssetTable(EmbeddedAssetTable::Data{\n";
  out += "      .hash_seed = " + std::to_string(table.hash_seed) + "ULL,\n";
  out += "      .assets = kAssets,\n      .displacements = kDisplacements,\n";
  out += "      .script_hashes = " + span_of("kScriptHashes", table.script_hashes.empty()) + ",\n";
  out += "      .page_hashes = " +
         std::string(table.pages.empty() ? "std::span<const PageHashes>{}" : "kPages") +
         ",\n  });\n}\n\n}  // namespace vir\n";
  return out;
}

BuiltAssetTableView::BuiltAssetTableView(const BuiltAssetTable& built)
    : seed_(built.hash_seed), displacements_(built.displacements) {
  for (const BuiltAsset& asset : built.assets)
    assets_.push_back(EmbeddedAsset{asset.key, asset.compressed_body});
  for (const BuiltHash& hash : built.script_hashes)
    script_hashes_.push_back(CspHash{hash.directive, hash.source});
  for (const BuiltPage& page : built.pages) {
    auto& list = page_hash_lists_.emplace_back();
    for (const BuiltHash& hash : page.hashes) list.push_back(CspHash{hash.directive, hash.source});
  }
  for (std::size_t i = 0; i < built.pages.size(); ++i) {
    pages_.push_back(PageHashes{built.pages[i].key, page_hash_lists_[i]});
  }
}

EmbeddedAssetTable BuiltAssetTableView::table() const {
  return EmbeddedAssetTable(EmbeddedAssetTable::Data{seed_, assets_, displacements_, script_hashes_, pages_});
}

}  // namespace vir::assets
