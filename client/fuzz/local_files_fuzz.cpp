// Random bytes as a local state file must never crash or hang its reader: PEM certificate and
// key text and "shell-identity.yaml". The first byte picks the reader.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "client/shell_identity/shell_identity.h"
#include "client/tls/certificates.h"

namespace {

// A folder of our own for the identity file, removed at exit.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    std::string pattern = std::filesystem::temp_directory_path() / "local-files-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& scratch_folder() {
  static const ScratchFolder folder;
  return folder.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)tls::certificates_to_trust(text);
    tls::pem::Reader reader(text);
    for (int i = 0; i < 64; ++i) {
      auto section = reader.next();
      if (!section.ok() || !*section) break;
    }
  } else {
    {
      std::ofstream out(scratch_folder() / "shell-identity.yaml",
                        std::ios::binary | std::ios::trunc);
      out << text;
    }
    (void)shell_identity::ShellIdentity::load(scratch_folder());
  }
  return 0;
}
