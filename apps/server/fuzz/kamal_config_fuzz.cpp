// Random bytes as a Kamal project's config folder: names, kinds (file, link, FIFO, folder) and
// texts of its entries. Reading the deploy files must never crash, never wait on a FIFO, never
// follow a link, and keep within its limits whatever the folder holds. The folder is the
// project's own, so outside input.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/server/fuzz/scratch_files.h"
#include "apps/server/terminal_host/kamal/config_files.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host::kamal;

const fs::path &config() {
  static const fs::path folder = [] {
    return fuzz_scratch::make_folder("kamal-config-fuzz") / "config";
  }();
  return folder;
}

// Names a deploy file often, any name now and then.
std::string name_of(std::string_view given, std::uint8_t pick) {
  static constexpr const char *kNames[] = {"deploy.yml", "deploy.yaml", "deploy.staging.yml",
                                           "deploy.a.b.yaml", "secrets"};
  if (pick % 4 != 0) return kNames[pick % 5];
  std::string name;
  for (const char c : given) {
    if (c != '/' && c != '\0') name.push_back(c);
  }
  if (name.empty() || name == "." || name == "..") name = "deploy.yml";
  return name.substr(0, 200);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const fs::path &folder = config();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  // Entries: a kind byte, a name up to a line feed, a text up to a NUL.
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  int big = 0;
  for (int entries = 0; entries < 80 && rest.size() >= 2; ++entries) {
    const auto kind = static_cast<std::uint8_t>(rest[0]);
    rest.remove_prefix(1);
    const auto name_end = rest.find('\n');
    const std::string name = name_of(rest.substr(0, name_end), kind >> 2);
    rest.remove_prefix(name_end == std::string_view::npos ? rest.size() : name_end + 1);
    const auto text_end = rest.find('\0');
    const std::string_view text = rest.substr(0, text_end);
    rest.remove_prefix(text_end == std::string_view::npos ? rest.size() : text_end + 1);
    const fs::path path = folder / name;
    if (fs::exists(fs::symlink_status(path, ignored))) continue;
    switch (kind % 4) {
    case 0: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      // Now and then a text past the limit, made of the given one repeated.
      std::string body(text);
      if (kind & 0x80 && !body.empty() && big++ < 2) {
        while (body.size() <= kConfigFileLimit) body += body;
      }
      (void)!::write(fd, body.data(), body.size());
      ::close(fd);
      break;
    }
    case 1: fs::create_symlink(text.empty() ? "deploy.yml" : std::string(text.substr(0, 200)),
                               path, ignored); break;
    case 2: (void)::mkfifo(path.c_str(), 0600); break;
    default: fs::create_directory(path, ignored); break;
    }
  }

  DIR *listing = ::opendir(folder.c_str());
  if (listing == nullptr) std::abort();
  const auto files = read_config_files(listing).files;
  ::closedir(listing);
  std::size_t total = 0;
  if (files.size() > kMaxConfigFiles) std::abort();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].text.size() > kConfigFileLimit) std::abort();
    if (i > 0 && !(files[i - 1].path < files[i].path)) std::abort();
    total += files[i].text.size();
  }
  if (total > kConfigTotalLimit) std::abort();
  return 0;
}
