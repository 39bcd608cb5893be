#pragma once
// Where parked terminals keep their compressed checkpoints: out of the heap and out of the page
// cache, in one unnamed file per process. The file is a sparse array of 4096-byte pages with no
// header; where each checkpoint lies is known only from its `Stored` value. A checkpoint is
// written to free pages (first fit from the lowest), flushed and dropped from the page cache;
// when its terminal wakes or closes, its pages are punched out of the file and become free.
// Flushing and punching run on the terminal writer thread in queue order, so a region's flush
// always comes before its punch, and its pages are reused only after the punch.
//
//   parked_store::set_directory(workspace_folder);        // once, before the first park
//   parked_store::Stored kept = parked_store::Stored::keep(std::move(compressed));
//   std::string bytes = TRY(kept.bytes());                 // as often as needed
//   // dropping `kept` gives its pages back
//
// Without a store (its file cannot be made) or after a failed write, checkpoints stay in memory.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/error/result.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::sessions::parked_store {

// The store's page, a constant of its file (not the system's page size).
inline constexpr std::uint64_t kPage = 4096;

// Pages a region of `len` bytes occupies: at least one.
std::uint64_t pages_for(std::uint64_t len);

// The free-space map: `end` is the first page never handed out at the top of the file; `free`
// maps the first page of each free run to its length. Runs never overlap or touch, and none ends
// at `end`.
struct Space {
  std::uint64_t end = 0;
  std::map<std::uint64_t, std::uint64_t> free;

  // First fit: the first page of `pages` pages taken from the lowest run long enough, else
  // from `end`.
  std::uint64_t allocate(std::uint64_t pages);
  // Returns a run, merged with the free runs it touches; a run that reaches `end` lowers it.
  void give_back(std::uint64_t page, std::uint64_t pages);
};

class Stored;

class Store : public std::enable_shared_from_this<Store> {
public:
  // A store in `folder`: an unnamed file, or a named one removed at once where unnamed files are
  // not supported. `unnamed` false goes straight to the named file.
  static core::Result<std::shared_ptr<Store>> create(const std::filesystem::path &folder,
                                                     bool unnamed = true);

  // Writes `bytes` into free pages ("write a parked checkpoint" on failure, the pages given
  // back).
  core::Result<Stored> write(const std::string &bytes);
  // Reads a region back ("read a parked checkpoint" on failure).
  core::Result<std::string> read(std::uint64_t offset, std::uint64_t len) const;
  // Punches the region's pages out of the file, then frees them; on the writer thread.
  void release(std::uint64_t offset, std::uint64_t len);

  // The file's descriptor, and the disk space its pages hold now (blocks, not size).
  int fd() const { return file_.get(); }
  std::uint64_t disk_bytes() const;
  Space space() const;

private:
  explicit Store(storage::UniqueFd file) : file_(std::move(file)) {}

  mutable std::mutex mutex_;
  Space space_;
  storage::UniqueFd file_;
};

// One kept checkpoint: a region of a store's file, or the bytes themselves. Dropping it gives
// the region back.
class Stored {
public:
  struct File {
    std::shared_ptr<Store> store;
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
  };

  // Into the process's store, else (no store, or its write failed: logged) in memory. Never
  // fails.
  static Stored keep(std::string bytes);
  // The same with a given store; none keeps the bytes in memory.
  static Stored keep_in(const std::shared_ptr<Store> &store, std::string bytes);

  Stored(Stored &&) noexcept = default;
  Stored &operator=(Stored &&other) noexcept;
  Stored(const Stored &) = delete;
  Stored &operator=(const Stored &) = delete;
  ~Stored();

  // The kept bytes, read back from the file when they are there.
  core::Result<std::string> bytes() const;
  bool in_file() const { return std::holds_alternative<File>(where_); }
  std::uint64_t size() const;

private:
  friend class Store;
  explicit Stored(std::variant<std::string, File> where) : where_(std::move(where)) {}
  void release();

  std::variant<std::string, File> where_;
};

// Sets the folder of the process's store, once (later calls change nothing). Unset, the store
// is made in $TMPDIR or /tmp.
void set_directory(const std::filesystem::path &folder);
// The process's store, made on first call; none for good when it could not be made (warned
// once).
std::shared_ptr<Store> store();

} // namespace terminal_host::sessions::parked_store
