// The package unpacker. An input is either a gzip stream taken as it is, or a list of entries, one a
// line, that is packed into a tar.gz first (so that the fuzzer works on paths and links, not on
// checksums):
//
//   d<path>            a directory          f<path>\t<content>   a file (x: an executable one)
//   l<path>\t<target>  a symbolic link      h<path>\t<target>    a hard link     p<path>  a FIFO
//
// Whatever the archive holds, nothing may appear outside the destination, nothing outside may change,
// the destination holds only directories, files and links, and every link resolves inside it.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/directory_archive.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> pack(std::string_view description) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  if (archive_write_open_memory(writer.get(), out.data(), out.size(), &used) != ARCHIVE_OK) return {};
  while (!description.empty()) {
    std::string_view line = description.substr(0, description.find('\n'));
    description.remove_prefix(std::min(description.size(), line.size() + 1));
    if (line.empty()) continue;
    const char type = line.front();
    line.remove_prefix(1);
    const auto tab = line.find('\t');
    const std::string path(line.substr(0, tab));
    const std::string rest(tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1));
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_perm(entry.get(), type == 'x' ? 0755 : 0644);
    switch (type) {
      case 'd':
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case 'f':
      case 'x':
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(rest.size()));
        break;
      case 'l':
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), rest.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), rest.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      default:
        continue;
    }
    if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) return {};
    if ((type == 'f' || type == 'x') && !rest.empty())
      archive_write_data(writer.get(), rest.data(), rest.size());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return {};
  out.resize(used);
  return out;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    if (slash != 0) parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

// Where the kernel's path walk from `at` (absolute components) through `rest` ends, following every
// symbolic link; a component that does not exist is taken as a directory that could be made there.
std::vector<std::string> resolve(std::vector<std::string> at, std::vector<std::string> rest, int& links) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& part = rest[i];
    if (part == ".") continue;
    if (part == "..") {
      if (!at.empty()) at.pop_back();
      continue;
    }
    at.push_back(part);
    struct stat info{};
    if (::lstat(joined(at).c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    if (++links > 40) return at;  // a loop: the kernel gives up (ELOOP)
    std::error_code error;
    const fs::path target = fs::read_symlink(joined(at), error);
    if (error) continue;
    at.pop_back();
    if (target.is_absolute()) at.clear();
    std::vector<std::string> next = components(target.string());
    next.insert(next.end(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
    return resolve(std::move(at), std::move(next), links);
  }
  return at;
}

bool inside(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  return path.size() >= root.size() && std::equal(root.begin(), root.end(), path.begin());
}

struct Place {
  fs::path base, destination, outside, sentinel;
};

const Place& place() {
  static const Place p = [] {
    std::string templ =
        (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
        "/vir-archive-fuzz-XXXXXX";
    const char* made = ::mkdtemp(templ.data());
    if (made == nullptr) std::abort();
    fs::path base = fs::canonical(made);
    return Place{base, base / "destination", base / "outside", base / "outside" / "sentinel"};
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Place& p = place();
  fs::remove_all(p.destination);
  fs::remove_all(p.outside);
  fs::create_directory(p.destination);
  fs::create_directory(p.outside);
  std::ofstream(p.sentinel) << "untouched";

  std::vector<std::uint8_t> bytes;
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b)
    bytes.assign(data, data + size);
  else
    bytes = pack(vir::fuzz::as_text(data, size));

  const vir::platform::ArchiveLimits limits{.max_entries = 64, .max_unpacked_bytes = 1 << 20};
  auto unpacked = vir::platform::unpack_directory_archive(bytes, p.destination, limits);

  // Nothing beside the destination, nothing changed outside it.
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(p.base)) beside.push_back(entry.path());
  VIR_FUZZ_CHECK(beside.size() == 2);
  std::vector<fs::path> outside;
  for (const auto& entry : fs::directory_iterator(p.outside)) outside.push_back(entry.path());
  VIR_FUZZ_CHECK(outside.size() == 1 && outside.front() == p.sentinel);
  VIR_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(p.sentinel)) && fs::file_size(p.sentinel) == 9);

  const std::vector<std::string> root = components(p.destination.string());
  for (const auto& entry : fs::recursive_directory_iterator(p.destination)) {
    const fs::file_status status = entry.symlink_status();
    VIR_FUZZ_CHECK(fs::is_directory(status) || fs::is_regular_file(status) || fs::is_symlink(status));
    if (!fs::is_symlink(status)) continue;
    int links = 0;
    auto parent = components(entry.path().parent_path().string());
    auto target = components(fs::read_symlink(entry.path()).string());
    VIR_FUZZ_CHECK(!fs::read_symlink(entry.path()).is_absolute());
    VIR_FUZZ_CHECK(inside(resolve(parent, target, links), root));
  }
  if (unpacked) VIR_FUZZ_CHECK(!unpacked->empty() && unpacked->find('/') == std::string::npos);
  return 0;
}
