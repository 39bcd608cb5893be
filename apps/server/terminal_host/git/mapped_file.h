#pragma once
// Files of a repository read in place (the commit-graph, pack indexes and packs): a whole file
// mapped read-only, and the big-endian numbers git writes in them. Blocking.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace terminal_host::git {

// A whole file mapped read-only; the mapping stays valid after the file is replaced.
class MappedFile {
public:
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
  }

  // None when the file cannot be opened, is not a regular file or is empty.
  static std::unique_ptr<MappedFile> of(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    std::unique_ptr<MappedFile> out(new MappedFile());
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        out->data_ = static_cast<const std::uint8_t*>(p);
        out->size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
    return out->data_ ? std::move(out) : nullptr;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  MappedFile() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

} // namespace terminal_host::git
