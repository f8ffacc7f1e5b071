// Build step: turns the built web UI into the C++ source of the embedded asset table.
// Usage: asset_generator <web-ui-directory> <output.cpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "asset_table_builder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <web-ui-directory> <output.cpp>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path web_dir = argv[1];
  const std::filesystem::path output = argv[2];

  auto table = vir::assets::build_asset_table(web_dir);
  if (!table) {
    std::fprintf(stderr, "asset_generator: %s\n", table.error().c_str());
    return 1;
  }
  const std::string source = vir::assets::render_asset_table_source(*table);

  // An unchanged table is left alone, so its timestamp does not rebuild everything that embeds it.
  {
    std::ifstream existing(output, std::ios::binary);
    if (existing) {
      std::string current((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
      if (current == source) return 0;
    }
  }

  // Written beside the target and renamed, so an interrupted run never leaves half a table behind.
  const std::filesystem::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "asset_generator: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "asset_generator: cannot write %s: %s\n", output.c_str(), error.message().c_str());
    return 1;
  }
  return 0;
}
