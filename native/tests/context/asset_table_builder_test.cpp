/*
 * Runs the asset table builder on real directories and checks that what goes in can be looked up
 * again unchanged. Input is either the fixture web UI beside the tests or a temporary directory
 * filled by the test itself. build_asset_table() reads the directory, BuiltAssetTableView turns
 * the result into a table, and files_of() reads the same directory separately as the reference.
 * Further tests cover script hashes, the missing page and the generated source text.
 */
#include "asset_table_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

namespace vir::assets {
namespace {

namespace fs = std::filesystem;

// Located from this source file's own path, so the fixture is read from the source tree at run
// time.
const fs::path kFixture = fs::path(__FILE__).parent_path() / "fixtures" / "web";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns a fresh directory for one test and deletes it with its contents when the test ends, also
// after a failed ASSERT.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "vir-assets-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is a modifiable
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& relative, const std::string& bytes) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the builder reads it.
    std::ofstream(file, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

// Maps each file to the key the table uses: assets/a.js below dir becomes /assets/a.js. Directory
// iteration has no fixed order, but the map sorts by key, and the hash check relies on that.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files["/" + entry.path().lexically_relative(dir).generic_string()] = read(entry.path());
  }
  return files;
}

TEST(AssetTableBuilder, RoundTripsEveryFileOfTheWebUi) {
  const auto built = build_asset_table(kFixture);
  ASSERT_TRUE(built.has_value()) << built.error();
  const BuiltAssetTableView view(*built);
  const EmbeddedAssetTable table = view.table();

  const auto files = files_of(kFixture);
  // Equal sizes rule out surplus entries; the loop then finds missing or altered ones.
  ASSERT_EQ(table.assets().size(), files.size());
  std::size_t scripts = 0;
  for (const auto& [key, bytes] : files) {
    const auto body = table.lookup(key);
    ASSERT_TRUE(body.has_value()) << key;
    EXPECT_EQ(std::string(body->begin(), body->end()), bytes) << key;
    if (key.ends_with(".js")) ++scripts;
  }
  EXPECT_FALSE(table.lookup("/assets/missing-00000000.js").has_value());
  EXPECT_FALSE(table.lookup("/INDEX.HTML").has_value());

  // One hash per script module, in key order, over the plain body; the page itself has none.
  ASSERT_EQ(table.script_hashes().size(), scripts);
  std::size_t next = 0;
  for (const auto& [key, bytes] : files) {
    if (!key.ends_with(".js")) continue;
    const CspHash& hash = table.script_hashes()[next++];
    EXPECT_EQ(hash.directive, CspDirective::kScriptSrc);
    EXPECT_EQ(hash.source, csp_sha256_source(bytes)) << key;
    // Two quotes, the 7 characters of sha256- and 44 characters of base64 for 32 bytes make 53.
    EXPECT_EQ(hash.source.size(), 53U);
  }
  ASSERT_EQ(built->pages.size(), 1U);
  EXPECT_EQ(built->pages.front().key, "/index.html");
  EXPECT_TRUE(built->pages.front().hashes.empty());
}

TEST(AssetTableBuilder, HashSourcesAreQuotedBase64OfSha256) {
  EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetTableBuilder, RefusesAWebUiWithoutItsPage) {
  const TemporaryDirectory dir;
  dir.write("assets/index-Ab12Cd34.js", "console.log(1);");
  const auto built = build_asset_table(dir.path());
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().find("index.html does not exist"), std::string::npos) << built.error();
  EXPECT_NE(built.error().find("npm run build"), std::string::npos) << built.error();
}

// The upper-case tag must be recognised as well, and the hash covers exactly the text between the
// tags. The script with a src and the style block add nothing, so one hash remains.
TEST(AssetTableBuilder, HashesInlineScriptsOfThePageButNotExternalOnes) {
  const TemporaryDirectory dir;
  const std::string inline_script = "window.theme = 'light';";
  dir.write("index.html",
            "<html><head><script type=\"module\" src=\"/assets/a-AAAAAAAA.js\"></script>"
            "<SCRIPT>" +
                inline_script + "</SCRIPT><style>body{margin:0}</style></head></html>");
  dir.write("assets/a-AAAAAAAA.js", "export {};");
  const auto built = build_asset_table(dir.path());
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_EQ(built->pages.size(), 1U);
  ASSERT_EQ(built->pages.front().hashes.size(), 1U);
  EXPECT_EQ(built->pages.front().hashes.front().source, csp_sha256_source(inline_script));
  EXPECT_EQ(built->pages.front().hashes.front().directive, CspDirective::kScriptSrc);
}

TEST(AssetTableBuilder, PlacesManyKeysAndLargeBodies) {
  const TemporaryDirectory dir;
  dir.write("index.html", "<!doctype html>");
  // A fixed seed gives the same 300,000 letters on every run, so a failure can be repeated. With
  // the page and the 150 small files the table holds 152 keys.
  std::mt19937 random(7);
  std::string large;
  for (int i = 0; i < 300'000; ++i) large.push_back(static_cast<char>('a' + random() % 26));
  dir.write("assets/large-AAAAAAAA.js", large);
  for (int i = 0; i < 150; ++i)
    dir.write("assets/chunk" + std::to_string(i) + "-AAAAAAAA.css", std::to_string(i));

  const auto built = build_asset_table(dir.path());
  ASSERT_TRUE(built.has_value()) << built.error();
  const BuiltAssetTableView view(*built);
  const EmbeddedAssetTable table = view.table();
  for (const auto& [key, bytes] : files_of(dir.path())) {
    const auto body = table.lookup(key);
    ASSERT_TRUE(body.has_value()) << key;
    EXPECT_EQ(std::string(body->begin(), body->end()), bytes) << key;
  }
}

// Looks only for the function, the quoted keys and the script hashes in the text; the source is
// not compiled here and the bodies are not compared.
TEST(AssetTableBuilder, RendersTheTableAsSource) {
  const auto built = build_asset_table(kFixture);
  ASSERT_TRUE(built.has_value()) << built.error();
  const std::string source = render_asset_table_source(*built);
  EXPECT_NE(source.find("EmbeddedAssetTable compiled_embedded_asset_table()"), std::string::npos);
  for (const BuiltAsset& asset : built->assets)
    EXPECT_NE(source.find("\"" + asset.key + "\""), std::string::npos);
  for (const BuiltHash& hash : built->script_hashes) EXPECT_NE(source.find(hash.source), std::string::npos);
}

}  // namespace
}  // namespace vir::assets
