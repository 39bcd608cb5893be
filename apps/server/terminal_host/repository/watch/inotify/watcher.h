#pragma once
// The state of the host's watcher thread and what it does with commands and kernel events. Owned
// by that thread alone: no locks. One kernel watch per folder, shared by every root (worktree or
// refs watch) and block (folder watch) that uses it, removed when the last lets go.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/repository/watch/inotify/commands.h"
#include "apps/server/terminal_host/repository/watch/inotify/kernel.h"

namespace terminal_host::repository::watch::inotify {

// What a root's folder watch is.
enum class Kind : std::uint8_t {
  Tree = 0,   // a folder of the walked worktree: new subfolders are walked and added
  Single = 1, // a lone folder: its entries count, new subfolders are not walked
  Refs = 2,   // a folder under the refs: new subfolders are walked as refs
};

struct Watched {
  std::filesystem::path folder;     // event names are joined to it
  std::vector<std::uint64_t> owners; // roots and blocks, in the order they came
};

struct Root {
  Worktree paths;
  std::optional<std::pair<int, std::string>> branch; // folder and name of the followed ref
  std::optional<int> folder_wd;                      // the worktree (or common git) folder
  std::shared_ptr<Signal> signal;
  std::shared_ptr<Covered> covered;
  std::unordered_map<int, Kind> kinds;             // the folder watches, bounded by `limit`
  std::map<int, std::vector<std::string>> files;   // the git files that count, per folder
  std::size_t limit = 0;
  bool refs = false;
  worker::Asker asker; // whom the walks of new folders are counted for
};

struct Block {
  std::vector<std::pair<int, std::string>> files;          // listened files: folder and name
  std::shared_ptr<FolderSignal> signal;
  std::map<int, std::vector<std::filesystem::path>> folders; // the owner's paths per folder
};

inline constexpr char kBudgetSpent[] = "the host's share of inotify watches is spent";
inline constexpr char kNoWatchesLeft[] = "inotify has no watches left";
inline constexpr char kTooManyFolders[] = "the worktree has more folders than one watch covers";
inline constexpr char kTooManyRefs[] =
    "the repository has more folders of refs than one watch covers";

class Watcher {
public:
  // `commands` is the watcher's own sender (walks of new folders answer through it); `walks`
  // runs the walks of refs folders off the watcher thread; the walks of worktree folders, done by
  // repository workers, are awaited on `events`, the watcher's own loop.
  Watcher(Kernel &kernel, std::uint64_t budget, Sender commands, boost::asio::any_io_executor walks,
          boost::asio::any_io_executor events);

  void command(Command command);
  // The bytes of one read of the inotify descriptor.
  void events(std::span<const std::byte> bytes);
  // The watcher is ending: every owner is woken as having lost everything, so it looks again.
  void ended();

  // A watch descriptor, or minus the errno. `replace` lets the recorded folder take this path.
  int watch(std::uint64_t owner, const std::filesystem::path &folder, bool replace);
  // Adds a batch of folder watches to a root under the budget; the failure's reason, or none.
  std::optional<std::string> add_folders(std::uint64_t id, const FolderList &folders, Kind kind);
  // Drops one owner's claim on a descriptor, unless the owner still uses it.
  void release(std::uint64_t owner, int wd);
  // Keeps the root's watch on the current branch's ref file; the ref file's path when the
  // followed place changed.
  std::optional<std::filesystem::path> follow_branch(std::uint64_t id);
  // Gives up the root's folder watches, keeping its folder and its git files.
  void keep_git_files(std::uint64_t id, std::string_view reason);

  const std::unordered_map<int, Watched> &watched() const { return watched_; }
  const std::unordered_map<std::uint64_t, Root> &roots() const { return roots_; }
  const std::unordered_map<std::uint64_t, Block> &blocks() const { return blocks_; }
  std::uint64_t budget() const { return budget_; }

private:
  void start(Start &start);
  void start_refs(StartRefs &start);
  void stop(std::uint64_t id);
  void walked(Walked &walked);
  void add_folder(AddFolder &add);
  void remove_folder(const RemoveFolder &remove);
  void set_block_files(SetFiles &set);
  void watch_git_files(std::uint64_t id, const std::filesystem::path &folder,
                       std::initializer_list<const char *> names);
  void walk_new(std::uint64_t id, const std::filesystem::path &folder, Names names,
                std::size_t limit, bool refs);

  Kernel &kernel_;
  std::uint64_t budget_;
  Sender commands_;
  boost::asio::any_io_executor walks_;
  boost::asio::any_io_executor events_;
  std::unordered_map<int, Watched> watched_;
  std::unordered_map<std::uint64_t, Root> roots_;
  std::unordered_map<std::uint64_t, Block> blocks_;
};

} // namespace terminal_host::repository::watch::inotify
