/*
 * Checkpoints go from Stored::keep through Store::write into regions of one file, and come back
 * through Stored::bytes and Store::read. Callers copy bytes in and out without holding the lock,
 * while flushing and hole punching are queued with write_later, each task holding a shared pointer
 * that keeps the store and its descriptor alive. The mutex guards the page map. A region's page
 * count is not stored but derived from its byte length by pages_for, so write and release must
 * keep using the same rule.
 */
#include "apps/server/terminal_host/sessions/parked_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "core/log/log.h"

namespace terminal_host::sessions::parked_store {

namespace {

const core::log::Target kLog("terminal_host::sessions::parked_store");

// A name nobody else picks: the process id and a random number keyed on the time.
std::filesystem::path named_file(const std::filesystem::path &folder) {
  std::random_device random;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  // Two random draws fill the 64-bit key. Should a name clash all the same, O_EXCL in open_file
  // makes the open fail instead of sharing the file.
  const std::uint64_t key = (std::uint64_t{random()} << 32 | random()) ^ (now * 0x9e3779b97f4a7c15);
  return folder / fmt::format(".parked-{}-{:x}", ::getpid(), key);
}

core::Result<storage::UniqueFd> open_file(const std::filesystem::path &folder, bool unnamed) {
  if (unnamed) {
    // Any failure here, not just missing support for O_TMPFILE, falls through to the named file,
    // whose own error is the one reported.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return storage::UniqueFd(fd);
    // File systems without unnamed files: a named one, removed at once.
  }
  const std::filesystem::path path = named_file(folder);
  storage::UniqueFd file(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW,
                                0600));
  if (!file) return core::Error::from_errno(errno).context(fmt::format("create {}", path.string()));
  if (::unlink(path.c_str()) != 0) {
    return core::Error::from_errno(errno).context(fmt::format("unlink {}", path.string()));
  }
  return file;
}

// Positioned I/O of a whole buffer: `call(done)` moves the bytes from `done` on; interrupted calls
// are repeated, short ones continued, and one that moves nothing fails with `none`.
template <class Call> core::Status whole(std::size_t len, const char *none, Call call) {
  std::size_t done = 0;
  // With `len` 0 nothing is called, so an empty checkpoint succeeds. `call` must leave errno as
  // its system call set it.
  while (done < len) {
    const ssize_t n = call(done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return core::Error(none);
    } else if (errno != EINTR) {
      return core::Error::from_errno(errno);
    }
  }
  return core::ok();
}

struct Directory {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
};

Directory &directory() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static Directory *const shared = new Directory;
  return *shared;
}

std::filesystem::path store_folder() {
  {
    Directory &d = directory();
    std::lock_guard lock(d.mutex);
    if (d.folder) return *d.folder;
  }
  const char *tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

} // namespace

// Rounds up: 4096 bytes take 1 page, 4097 take 2. Zero also takes 1, so that an empty checkpoint
// has an offset of its own and no free run of length 0 can arise.
std::uint64_t pages_for(std::uint64_t len) { return len == 0 ? 1 : (len + kPage - 1) / kPage; }

std::uint64_t Space::allocate(std::uint64_t pages) {
  for (auto run = free.begin(); run != free.end(); ++run) {
    if (run->second < pages) continue;
    // Copied out before the erase invalidates `run`. With free runs {3: 2, 10: 4}, a request for 3
    // pages skips the first, returns page 10 and leaves {3: 2, 13: 1}.
    const auto [first, length] = *run;
    free.erase(run);
    if (length > pages) free.emplace(first + pages, length - pages);
    return first;
  }
  const std::uint64_t first = end;
  end += pages;
  return first;
}

void Space::give_back(std::uint64_t page, std::uint64_t pages) {
  // Free runs never overlap, so just the nearest one on either side can touch this one. With `end`
  // 10 and free runs {2: 3, 7: 1}, giving back pages 5 and 6 joins both into {2: 6}. With `end` 7
  // and {2: 3}, the merged run reaches the top, so `end` drops to 2 and the map is left empty.
  auto after = free.lower_bound(page);
  if (after != free.begin()) {
    auto before = std::prev(after);
    if (before->first + before->second == page) {
      page = before->first;
      pages += before->second;
      free.erase(before);
    }
  }
  if (after != free.end() && after->first == page + pages) {
    pages += after->second;
    free.erase(after);
  }
  if (page + pages == end) {
    end = page; // the file keeps its size: these pages were punched already
  } else {
    free.emplace(page, pages);
  }
}

core::Result<std::shared_ptr<Store>> Store::create(const std::filesystem::path &folder,
                                                   bool unnamed) {
  auto file = TRY(open_file(folder, unnamed));
  return std::shared_ptr<Store>(new Store(std::move(file)));
}

core::Result<Stored> Store::write(const std::string &bytes) {
  const std::uint64_t pages = pages_for(bytes.size());
  std::uint64_t first = 0;
  {
    std::lock_guard lock(mutex_);
    first = space_.allocate(pages);
  }
  const std::uint64_t offset = first * kPage;
  // Written outside the lock: the allocated region belongs to this call alone, so other threads
  // can allocate meanwhile.
  auto written = whole(bytes.size(), "failed to write whole buffer", [&](std::size_t done) {
    return ::pwrite(file_.get(), bytes.data() + done, bytes.size() - done,
                    static_cast<off_t>(offset + done));
  });
  if (!written.ok()) {
    {
      std::lock_guard lock(mutex_);
      space_.give_back(first, pages);
    }
    return std::move(written).error().context("write a parked checkpoint");
  }
  // Written through to disk, then out of the page cache: a parked checkpoint costs no memory.
  terminal_threads::write_later([store = shared_from_this(), offset, pages] {
    // Covers whole pages, 8192 bytes for a 5000-byte checkpoint. The flush waits for completion
    // because POSIX_FADV_DONTNEED leaves dirty pages in the cache.
    const off_t length = static_cast<off_t>(pages * kPage);
    (void)::sync_file_range(store->fd(), static_cast<off_t>(offset), length,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                SYNC_FILE_RANGE_WAIT_AFTER);
    (void)::posix_fadvise(store->fd(), static_cast<off_t>(offset), length, POSIX_FADV_DONTNEED);
  });
  return Stored(Stored::File{shared_from_this(), offset, bytes.size()});
}

core::Result<std::string> Store::read(std::uint64_t offset, std::uint64_t len) const {
  std::string bytes(len, '\0');
  auto read = whole(len, "failed to fill whole buffer", [&](std::size_t done) {
    return ::pread(file_.get(), bytes.data() + done, len - done, static_cast<off_t>(offset + done));
  });
  if (!read.ok()) return std::move(read).error().context("read a parked checkpoint");
  return bytes;
}

// Returns before the pages are free. Until the queued task has run, allocate cannot hand them out,
// so the punch cannot wipe a newer checkpoint.
void Store::release(std::uint64_t offset, std::uint64_t len) {
  terminal_threads::write_later([store = shared_from_this(), offset, len] {
    const std::uint64_t pages = pages_for(len);
    (void)::fallocate(store->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(offset), static_cast<off_t>(pages * kPage));
    // Reused either way: a failed punch only leaves the disk blocks in place.
    std::lock_guard lock(store->mutex_);
    store->space_.give_back(offset / kPage, pages);
  });
}

std::uint64_t Store::disk_bytes() const {
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0) return 0;
  // st_blocks counts 512-byte units whatever the file system's block size, and leaves out punched
  // holes.
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

Space Store::space() const {
  std::lock_guard lock(mutex_);
  return space_;
}

Stored Stored::keep(std::string bytes) { return keep_in(store(), std::move(bytes)); }

Stored Stored::keep_in(const std::shared_ptr<Store> &store, std::string bytes) {
  if (store) {
    auto written = store->write(bytes);
    if (written.ok()) return std::move(*written);
    kLog.warn("store a parked checkpoint; keeping it in memory error={}",
              written.error().report());
  }
  bytes.shrink_to_fit();
  return Stored(std::move(bytes));
}

Stored &Stored::operator=(Stored &&other) noexcept {
  if (this != &other) {
    // The old region has to go back first; overwriting where_ alone would leave its pages
    // allocated for good.
    release();
    where_ = std::move(other.where_);
  }
  return *this;
}

Stored::~Stored() { release(); }

void Stored::release() {
  // A moved-from File has a null store, and the reset below leaves the same state, so a region is
  // given back once however often this runs.
  if (auto *file = std::get_if<File>(&where_); file && file->store) {
    file->store->release(file->offset, file->len);
    file->store.reset();
  }
}

core::Result<std::string> Stored::bytes() const {
  if (const auto *memory = std::get_if<std::string>(&where_)) return *memory;
  const File &file = std::get<File>(where_);
  if (!file.store) return core::Error("the parked checkpoint store is gone");
  return file.store->read(file.offset, file.len);
}

std::uint64_t Stored::size() const {
  if (const auto *memory = std::get_if<std::string>(&where_)) return memory->size();
  return std::get<File>(where_).len;
}

void set_directory(const std::filesystem::path &folder) {
  Directory &d = directory();
  std::lock_guard lock(d.mutex);
  // The first folder wins. It has an effect only before the first call of store(), which makes the
  // file and keeps it.
  if (!d.folder) d.folder = folder;
}

std::shared_ptr<Store> store() {
  static const std::shared_ptr<Store> shared = [] {
    auto made = Store::create(store_folder());
    if (made.ok()) return std::move(*made);
    kLog.warn("open the parked checkpoint store; parked checkpoints stay in memory error={}",
              made.error().report());
    return std::shared_ptr<Store>();
  }();
  return shared;
}

} // namespace terminal_host::sessions::parked_store
