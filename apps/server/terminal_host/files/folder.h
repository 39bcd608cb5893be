#pragma once
// The host side of one Files block: its folder, the gitignore rules of its subfolders, its watch,
// and a digest of every listing, text and base text it sent, so that after changes on disk only
// what changed is sent again. Owned by the block's task and moved into one blocking step at a
// time; it needs no lock.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/folders/rules.h"
#include "apps/server/terminal_host/repository/watch/handles.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/events/server_event.h"

namespace terminal_host::files {

inline constexpr std::size_t kListingLimit = 5000;

// The job that reads the base texts of a block's files (as HEAD and the index have them) in a
// repository worker, for the workers' table.
extern const repository::worker::Job kBasesJob;

// One request of the window for a block.
namespace work {
struct ListFolder {
  std::string path;
};
struct ForgetFolder {
  std::string path;
};
struct ReadFile {
  std::string path;
  std::vector<std::string> beside;
  std::vector<std::string> assets;
  bool base = false;
};
} // namespace work
using Work = std::variant<work::ListFolder, work::ForgetFolder, work::ReadFile>;

// What a block answers on the blocking pool: a request, or changes heard on disk.
using Task = std::variant<Work, repository::watch::Heard>;

struct Answer {
  std::vector<core::shared::ServerEvent> events;
  // Files whose base texts are to be read and sent next, after the texts just read.
  std::vector<std::string> bases;
};

// The base texts of `paths` below `root` (each as HEAD and the index have it; none when a file
// has no text base), read by a repository worker awaited on the event loop; every file has none
// when the repository cannot be read.
boost::asio::awaitable<std::vector<std::optional<core::files::FileBase>>>
read_bases(std::filesystem::path root, std::vector<std::string> paths,
           repository::worker::Asker asker);

class Folder {
public:
  // Starts the block's watch (and of its repository's git folder, if any). Blocking.
  static Folder watched(std::uint32_t files, std::filesystem::path root,
                        std::optional<std::filesystem::path> home,
                        std::shared_ptr<repository::watch::FolderSignal> signal);
  // The same with a watch given (inert in tests without a watcher).
  Folder(std::uint32_t files, std::filesystem::path root, std::optional<std::filesystem::path> home,
         repository::watch::FolderWatch watch);

  // A listing that finds `ending` true stops where it is: its block or window has closed.
  void stop_when(std::function<bool()> ending) { ending_ = std::move(ending); }

  Answer answer(Task task);
  // The events for base texts read (`read_bases`) of `paths`: those that changed since sent.
  std::vector<core::shared::ServerEvent>
  bases_read(const std::vector<std::string> &paths,
             std::vector<std::optional<core::files::FileBase>> bases);
  // The listing of one folder (relative; empty is the root).
  core::shared::event::FolderListed list(const std::string &path);
  const std::filesystem::path &root() const { return root_; }

private:
  folders::RulesRef rules(const std::string &path);
  void keep(const std::string &path, const core::shared::event::FolderListed &listed);
  std::filesystem::path full(const std::string &path) const {
    return path.empty() ? root_ : root_ / path;
  }
  void read_files(const work::ReadFile &read, Answer &answer);
  void heard(const repository::watch::Heard &heard, Answer &answer);

  std::uint32_t files_;
  std::filesystem::path root_;
  std::optional<std::filesystem::path> home_;
  std::optional<std::filesystem::path> git_;
  std::map<std::string, folders::RulesRef> rules_;
  std::map<std::string, std::uint64_t> listed_;
  std::map<std::string, std::uint64_t> texts_;
  std::map<std::string, std::uint64_t> bases_;
  repository::watch::FolderWatch watch_;
  std::function<bool()> ending_;
};

} // namespace terminal_host::files
