// Collecting a run's declared results into its snapshot folder.

#include "apps/server/terminal_host/artifacts/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <semaphore>

#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "core/storage/file_io.h"
#include "core/storage/unique_fd.h"
#include "core/text/fit_text.h"

namespace terminal_host::artifacts {

namespace {

using core::Error;
using core::Result;
using core::Status;
using core::execution::ArtifactEntry;
using core::execution::ArtifactKind;
using core::execution::ArtifactManifest;
using core::execution::ArtifactRequest;
using core::execution::ArtifactRoot;
using core::execution::ArtifactStatus;
using core::execution::kMaxArtifactEntries;
using core::execution::kMaxArtifactFile;
using core::execution::kMaxArtifactTotal;
using storage::UniqueFd;

// One count for the whole process: the fifth collection to arrive waits until one of the four
// running ones ends.
std::counting_semaphore<kMaxConcurrentCollections> collections(kMaxConcurrentCollections);

// Holds one place for its scope, so each way out of collect gives it back. It cannot be copied,
// because a second destructor would release a place nobody took.
struct Slot {
  Slot() { collections.acquire(); }
  ~Slot() { collections.release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Reads errno when called, so it has to come right after the failed system call, before cleanup
// such as close can overwrite it.
Error os_error(std::string context) { return Error::from_errno(errno).context(std::move(context)); }

// Tests for overflow without overflowing. A sum past the top stays at UINT64_MAX, so it still
// fails a limit test instead of wrapping to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What identifies a source's content for the re-checks.
struct Seen {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  timespec modified{};
  timespec changed{};

  static Seen of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size), st.st_mtim, st.st_ctim};
  }
  // The change time is compared as well as the modification time, because a program can set the
  // latter back after a write but not the former.
  bool operator==(const Seen& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

// One opened file or folder with the index of the request it belongs to, so the final re-check can
// mark the right root. The open descriptor ties that check to the same inode, even if the path has
// been renamed or replaced.
struct ObservedSource {
  std::size_t root = 0;
  Seen seen;
  UniqueFd descriptor; // kept open until the final re-check
};

Error changed_error() { return Error("artifact changed while being collected"); }

// The names in an open folder without "." and "..", in byte order.
Result<std::vector<std::string>> directory_names(int fd) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and the
  // caller's fd stays usable for opening the members.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return os_error("duplicate descriptor").context("duplicate artifact directory");
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // The error is built before close, which may change errno.
    Error error = os_error("read artifact directory");
    ::close(copy);
    return error;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        Error error = os_error("read artifact directory entries");
        ::closedir(dir);
        return error;
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // Sorting makes the order of entries, and with it their ids, independent of the order in which
  // the file system lists names.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the roots one after another and keeps what they share, so the entry and byte limits hold
// for the run as a whole and not for each root.
class Collector {
public:
  explicit Collector(std::filesystem::path snapshot_dir) : snapshot_dir_(std::move(snapshot_dir)) {}

  Status collect_entry(UniqueFd fd, std::string path, std::size_t depth, std::size_t root);

  // An entry's id is its index here and also names its snapshot file, so entries are only
  // appended.
  std::vector<ArtifactEntry> entries;
  std::vector<ObservedSource> observed;

private:
  Status collect_file(int fd, const Seen& seen, std::string path);
  Result<std::pair<std::uint64_t, std::string>> copy(int source, int snapshot, const Seen& seen);

  std::filesystem::path snapshot_dir_;
  // Bytes of finished snapshots over all roots; a copy that fails is not counted.
  std::uint64_t copied_bytes_ = 0;
};

// Records one opened source and, for a folder, calls itself for each member. The first failure
// ends the walk of this root and is passed up to collect, while entries made before it stay in the
// list.
Status Collector::collect_entry(UniqueFd fd, std::string path, std::size_t depth, std::size_t root) {
  // A root has depth 0, so depth 32 is still accepted and 33 is refused.
  if (depth > kMaxDepth) return core::make_error("artifact directory nesting exceeds {}", kMaxDepth);
  TRY(core::execution::artifacts::validate_local_path(path));
  if (entries.size() >= kMaxArtifactEntries) {
    return core::make_error("artifact snapshot exceeds {} entries", kMaxArtifactEntries);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error("inspect declared result");
  const Seen seen = Seen::of(st);
  // fd closes when this call returns, so the re-check at the end of collect needs a descriptor of
  // its own.
  const int kept = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return os_error("retain declared result for verification");
  observed.push_back({root, seen, UniqueFd(kept)});

  if (S_ISDIR(st.st_mode)) {
    // The folder is entered before its members, so its id is lower than theirs; it has size 0 and
    // no hash.
    entries.push_back({static_cast<std::uint32_t>(entries.size()), path, ArtifactKind::Directory,
                       0, std::nullopt});
    for (const std::string& name : TRY(directory_names(fd.get()))) {
      // File names can be arbitrary bytes. One that is not UTF-8 fails the root instead of being
      // left out silently.
      if (!core::is_valid_utf8(name)) return Error("artifact name is not UTF-8");
      std::string member = path + "/" + name;
      // The member is opened by name relative to the open folder, so replacing a parent folder on
      // the path during the walk does not redirect it.
      UniqueFd opened = TRY(no_follow::open_at(fd.get(), name, false)
                                .context("open artifact without following links")
                                .context("open artifact entry " + member));
      TRY(collect_entry(std::move(opened), std::move(member), depth + 1, root));
    }
    return core::ok();
  }
  if (S_ISREG(st.st_mode)) return collect_file(fd.get(), seen, std::move(path));
  return Error("artifact is not a regular file or directory");
}

// Snapshots one regular file. Only a finished copy adds an entry and counts towards the run's
// total.
Status Collector::collect_file(int fd, const Seen& seen, std::string path) {
  const auto size = static_cast<std::uint64_t>(seen.size);
  if (size > kMaxArtifactFile) return Error("artifact file exceeds the 64 MiB limit");
  // With 100 MiB already copied, a 28 MiB file just fits and a 29 MiB file is refused before a
  // byte is read.
  if (saturating_add(copied_bytes_, size) > kMaxArtifactTotal) {
    return Error("artifact snapshot exceeds the 128 MiB limit");
  }
  // This is the index the push_back below will fill. After a failed copy the next file gets the
  // same id, so the partial snapshot has to be unlinked or the O_EXCL open would fail for that
  // file.
  const auto id = static_cast<std::uint32_t>(entries.size());
  const std::filesystem::path snapshot = snapshot_dir_ / (std::to_string(id) + ".bin");
  const int raw = ::open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return os_error("create artifact snapshot");
  UniqueFd out(raw);
  auto copied = copy(fd, out.get(), seen);
  if (!copied.ok()) {
    out.reset();
    ::unlink(snapshot.c_str()); // nothing to do when it fails: the entry is never recorded
    return std::move(copied).error();
  }
  copied_bytes_ += copied->first;
  entries.push_back({id, std::move(path), ArtifactKind::File, copied->first, copied->second});
  return core::ok();
}

// Copies and hashes in one pass through one buffer, the limits tested after every piece.
Result<std::pair<std::uint64_t, std::string>> Collector::copy(int source, int snapshot,
                                                              const Seen& seen) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
    return Error("cannot start a SHA-256 digest");
  }
  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read declared result");
    }
    if (n == 0) break;
    total = saturating_add(total, static_cast<std::uint64_t>(n));
    // Tested before the write, so a source that keeps growing cannot push the snapshot past the
    // limit. copied_bytes_ does not yet include this file, hence the sum with total.
    if (total > kMaxArtifactFile || saturating_add(copied_bytes_, total) > kMaxArtifactTotal) {
      return Error("artifact grew beyond its size limit during collection");
    }
    TRY(storage::write_all(snapshot, std::string_view(buffer.data(), static_cast<std::size_t>(n)))
            .context("write artifact snapshot"));
    EVP_DigestUpdate(hash.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  TRY(storage::sync(snapshot).context("sync artifact snapshot"));
  struct stat after {};
  if (::fstat(source, &after) != 0) return os_error("recheck declared result");
  // The count is compared too: a file first seen with 10 bytes that yields 12 is refused, although
  // both are within the limits.
  if (!(Seen::of(after) == seen) || total != static_cast<std::uint64_t>(seen.size)) {
    return changed_error();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF gives "af", so the 32 bytes of the digest become 64
    // characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return std::pair{total, std::move(hex)};
}

// Splits the path into components and opens them from the starting folder. Empty pieces and "."
// are dropped, so "out//./log/" becomes "out" and "log".
Result<UniqueFd> open_declared(const std::filesystem::path& cwd, const std::string& path) {
  std::vector<std::string> components;
  bool dot_dot = false;
  std::size_t start = 0;
  // The bound includes path.size(), so an empty path or one ending in "/" yields a last empty
  // piece, which is dropped; start then passes the size and the loop ends.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string piece = path.substr(start, slash - start);
    if (piece == "..") dot_dot = true;
    if (!piece.empty() && piece != ".") components.push_back(piece);
    start = slash + 1;
  }
  // Refused in every position, even where the path would stay inside the folder, as in "a/../b".
  if (dot_dot) return Error("artifact path cannot contain '..'");
  const bool absolute = path.starts_with('/');
  // Only the starting folder is opened plainly: it is the host's root or the run's own folder.
  const int raw = ::open(absolute ? "/" : cwd.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return os_error(absolute ? "open filesystem root" : "open run working directory");
  UniqueFd start_dir(raw);
  // Paths such as "/" or "." leave no component, so the starting folder itself cannot be
  // collected.
  if (components.empty()) return Error("artifact path needs a final name");
  return no_follow::open_within(std::move(start_dir), components, false)
      .context("open artifact without following links");
}

// The status a failure gives its root, from its innermost cause.
ArtifactStatus status_of(const Error& error) {
  const std::error_code code = error.system_error();
  if (code == std::errc::no_such_file_or_directory) return ArtifactStatus::Missing;
  // ELOOP is the system's answer to opening a symbolic link with O_NOFOLLOW, ENOTDIR its answer to
  // using something else as a folder. Other failures, such as EACCES, fall through to Incomplete.
  if (code.category() == std::system_category() && (code.value() == ELOOP || code.value() == ENOTDIR)) {
    return ArtifactStatus::Rejected;
  }
  return ArtifactStatus::Incomplete;
}

// Counts characters, not bytes, so the cut does not split one. A byte that cannot be decoded
// counts as one character, which keeps the loop moving.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    char32_t c = 0;
    const std::size_t length = core::decode_utf8(text, at, c);
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

} // namespace

ArtifactManifest collect(const std::filesystem::path& run_dir,
                         const std::filesystem::path& collection_cwd,
                         const std::vector<ArtifactRequest>& requests,
                         std::uint64_t collected_at_ms) {
  Slot slot;
  const std::filesystem::path snapshot_dir = run_dir / "artifacts";
  std::optional<Error> no_snapshot_dir;
  // mkdir also fails when the folder exists, so two collections are never mixed. The failure is
  // kept and becomes the failure of each root.
  if (::mkdir(snapshot_dir.c_str(), 0700) != 0) {
    no_snapshot_dir = os_error("create the private artifact snapshot directory");
  }
  Collector collector(snapshot_dir);
  ArtifactManifest manifest;
  manifest.collected_at_ms = collected_at_ms;
  manifest.expires_at_ms =
      saturating_add(collected_at_ms, core::execution::kArtifactRetentionMs);
  for (std::size_t index = 0; index < requests.size(); ++index) {
    const ArtifactRequest& request = requests[index];
    // A bad name gives an empty target here so that the root can still be described; the TRY below
    // turns it into the root's failure.
    const std::string target = request.target_name().value_or(std::string());
    // Inside the lambda, TRY leaves only this root's work and not collect, so the next request
    // still gets its turn.
    const Status failure = [&]() -> Status {
      if (no_snapshot_dir) return Error(no_snapshot_dir->joined(": "));
      TRY(request.target_name());
      UniqueFd source = TRY(open_declared(collection_cwd, request.path)
                                .context("open declared result " + request.path));
      return collector.collect_entry(std::move(source), target, 0, index);
    }();
    ArtifactRoot root{request.path, target, request.required, ArtifactStatus::Available, {}};
    if (!failure.ok()) {
      root.status = status_of(failure.error());
      root.detail = first_characters(failure.error().message(), kMaxDetailCharacters);
    }
    manifest.roots.push_back(std::move(root));
  }
  // Runs after the last copy, because a file copied early may change while later ones are read.
  // One changed member marks its whole root Incomplete. source.root is a valid index because the
  // loop above added one root per request, in order.
  for (const ObservedSource& source : collector.observed) {
    ArtifactRoot& root = manifest.roots[source.root];
    // A root that has already failed keeps its first status and detail.
    if (root.status != ArtifactStatus::Available) continue;
    struct stat now {};
    if (::fstat(source.descriptor.get(), &now) != 0 || !(Seen::of(now) == source.seen)) {
      root.status = ArtifactStatus::Incomplete;
      root.detail = changed_error().message();
    }
  }
  // An optional root may be missing, but a Rejected or Incomplete one makes the manifest
  // incomplete even when it is not required. With no requests the manifest is complete.
  manifest.complete = std::all_of(manifest.roots.begin(), manifest.roots.end(), [](const auto& r) {
    return r.status == ArtifactStatus::Available ||
           (r.status == ArtifactStatus::Missing && !r.required);
  });
  manifest.entries = std::move(collector.entries);
  return manifest;
}

} // namespace terminal_host::artifacts
