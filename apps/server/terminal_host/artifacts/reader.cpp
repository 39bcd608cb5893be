// Serving the bytes of a collected file to a client.

#include "apps/server/terminal_host/artifacts/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::artifacts {

using core::Error;
using core::execution::ArtifactKind;

// Checks the manifest first and then the disk. Each call opens the snapshot anew, so a client
// reads a long file by raising offset by the length of each answer until one is empty.
core::Result<std::string> read(const std::filesystem::path& run_dir,
                               const core::execution::ArtifactManifest& manifest,
                               std::uint32_t artifact_id, std::uint64_t offset,
                               std::uint64_t now_ms) {
  TRY(manifest.validate());
  // The expiry millisecond itself already counts as expired.
  if (now_ms >= manifest.expires_at_ms) return Error("collected artifacts have expired");
  // The id of a folder entry is treated like an unknown id, since folders have no snapshot.
  const auto entry = std::find_if(manifest.entries.begin(), manifest.entries.end(), [&](auto& e) {
    return e.id == artifact_id && e.kind == ArtifactKind::File;
  });
  if (entry == manifest.entries.end()) return Error("artifact file does not exist");
  // An offset equal to the size passes and gives the empty answer that marks the end.
  if (offset > entry->size) return Error("artifact offset exceeds file size");

  const int raw = ::open((run_dir / "artifacts").c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Error::from_errno(errno).context("artifact snapshot is unavailable");
  const storage::UniqueFd folder(raw);
  const storage::UniqueFd file =
      TRY(no_follow::open_at(folder.get(), std::to_string(artifact_id) + ".bin", false)
              .context("open artifact without following links"));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return Error::from_errno(errno).context("inspect artifact snapshot");
  }
  // The length below is computed from the manifest's size, so the file on disk has to agree with
  // it.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry->size) {
    return Error("artifact snapshot size has changed");
  }
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Error::from_errno(errno);
  }
  // For a file of 100000 bytes, offset 0 gives 65536 bytes and offset 65536 the remaining 34464.
  std::string bytes(std::min<std::uint64_t>(entry->size - offset, kChunk), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno).context("read artifact snapshot");
    // Without this the caller would receive the string's unfilled zero bytes as file content.
    if (n == 0) return Error("the snapshot ended early").context("read artifact snapshot");
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

} // namespace terminal_host::artifacts
