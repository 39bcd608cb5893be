/*
 * Walks a source folder depth first, handing the visitor the root, the entries that pass the name
 * and ignore filters, and the folders that could not be read. The constructor gathers the ignore
 * layers that hold for the whole walk, weakest first; `run` copies them and recurses through
 * `folder` and `entries`. The recursion shares that one vector: `folder` pushes its own layers
 * before the entries are read and cuts them off afterwards, and `ignored` searches it from the
 * back. A false from the visitor travels up through the levels and ends the walk.
 */
#include "apps/server/terminal_host/workflow_sources/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "apps/server/terminal_host/folders/rules.h"
#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/place.h"
#include "core/text/fit_text.h"
#include "core/workflow_sources/rules.h"

namespace terminal_host::workflow_sources {
namespace {

namespace fs = std::filesystem;
using folders::Gitignore;
using IgnoreRef = std::shared_ptr<const Gitignore>;

// One ignore file and how a walked path reads relative to its folder: below the root the walked
// path with the folder's own relative path taken off; above it, with the root's place put on.
struct IgnoreLayer {
  IgnoreRef matcher;
  // For the folder "src" this is 4, so "src/main.go" is matched as "main.go".
  std::size_t strip = 0;  // bytes of "<folder>/" to take off
  // With the ignore file's folder at "/repo" and the root at "/repo/app" this is "app/", so
  // "src/main.go" is matched as "app/src/main.go".
  std::string prepend;    // "<root below the folder>/" to put on
};

// A path configured in git is returned without a look at whether it exists, and the default places
// are then not tried. An environment variable that is set but empty counts as unset.
std::optional<fs::path> global_excludes() {
  repository::use_library();
  git_config *raw = nullptr;
  if (git_config_open_default(&raw) == 0) {
    const repository::Config config(raw);
    repository::Buffer path;
    if (git_config_get_path(&path.buf, config.get(), "core.excludesfile") == 0) {
      return fs::path(std::string(path.buf.ptr, path.buf.size));
    }
  }
  // libgit2 keeps the last error per thread; a missing setting is normal here and must not linger
  // as one.
  git_error_clear();
  if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "git" / "ignore";
  }
  if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".config" / "git" / "ignore";
  }
  return std::nullopt;
}

// The folder's ".ignore" then ".gitignore": the first has the last word.
void add_folder_layers(std::vector<IgnoreLayer> &layers, const fs::path &folder, std::size_t strip,
                       const std::string &prepend) {
  for (const char *name : {".gitignore", ".ignore"}) {
    if (auto matcher = folders::ignore_file(folder / name, folder)) {
      layers.push_back(IgnoreLayer{std::move(matcher), strip, prepend});
    }
  }
}

class SourceWalk {
public:
  SourceWalk(const fs::path &root, std::size_t max_depth,
             const std::function<bool(const WalkEntry &)> &visit)
      : root_(root), max_depth_(max_depth), visit_(visit) {
    const auto repository = folders::repository_of(root);
    const fs::path top = repository.value_or(root);
    // Pushed first, so every later layer can overrule it. Its patterns are matched from `top`: the
    // repository's root or, outside a repository, the walked folder itself.
    if (auto excludes = global_excludes()) {
      if (auto matcher = folders::ignore_file(*excludes, top)) base_.push_back({matcher, 0, below(top)});
    }
    if (repository) {
      if (auto dir = repository::git_dir(*repository)) {
        // In a linked worktree the git folder is a private one, and its "commondir" file names the
        // shared folder that holds "info/exclude". A relative line such as "../.." is resolved
        // against the private folder; an absolute one replaces it in the join.
        fs::path common = dir->folder;
        if (auto text = repository::read_small(dir->folder / "commondir")) {
          if (auto line = repository::first_line(*text))
            common = (dir->folder / *line).lexically_normal();
        }
        if (auto matcher = folders::ignore_file(common / "info" / "exclude", top)) {
          base_.push_back({matcher, 0, below(top)});
        }
      }
    }
    // The folders above the root, outermost first, up to the repository's root or "/".
    std::vector<fs::path> above;
    // A root that is itself the repository's root has nothing above it to read; its own ignore
    // files are added by `folder`. Outside a repository the climb ends at "/", which is its own
    // parent.
    if (root != top || !repository) {
      for (fs::path at = root.parent_path();; at = at.parent_path()) {
        above.push_back(at);
        if (at == top || at == at.parent_path()) break;
      }
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) add_folder_layers(base_, *it, 0, below(*it));
  }

  void run() {
    WalkEntry entry{WalkEntry::Kind::folder, "", 0, ""};
    // The root is offered to the visitor without an ignore test, so a rule above that matches the
    // root does not by itself stop the walk.
    if (!visit_(entry)) return;
    std::vector<IgnoreLayer> layers = base_;
    if (max_depth_ > 0) folder(root_, "", 0, layers);
  }

private:
  // "<root relative to folder>/" for a folder at or above the root.
  std::string below(const fs::path &folder) const {
    const fs::path inside = root_.lexically_relative(folder);
    // The root relative to itself is ".", which must become an empty prefix, or paths would be
    // matched as "./src".
    if (inside.empty() || inside == ".") return "";
    return inside.generic_string() + "/";
  }

  bool ignored(const std::vector<IgnoreLayer> &layers, const std::string &path, bool is_folder) const {
    // The last layer that decides wins, and a decision to keep also ends the search: a "!gen.go"
    // in a subfolder beats a "*.go" further up. A path that no layer decides on is kept.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      const std::string relative = it->prepend + path.substr(it->strip);
      if (auto decided = it->matcher->decide(relative, is_folder)) return *decided;
    }
    return false;
  }

  // Walks the entries of a folder at `depth`; false when the visitor asked to stop.
  bool folder(const fs::path &absolute, const std::string &relative, std::size_t depth,
              std::vector<IgnoreLayer> &layers) {
    const std::size_t kept = layers.size();
    // The folder's own files join only now, so they judge what lies inside it and not the folder
    // itself, which its parent's layers have already judged.
    add_folder_layers(layers, absolute, relative.empty() ? 0 : relative.size() + 1, "");
    const bool went_on = entries(absolute, relative, depth, layers);
    layers.resize(kept);
    return went_on;
  }

  bool entries(const fs::path &absolute, const std::string &relative, std::size_t depth,
               std::vector<IgnoreLayer> &layers) {
    // With O_NOFOLLOW, a folder swapped for a link since it was listed fails to open and is
    // reported as an error. Each level keeps its descriptor open while its subfolders are walked,
    // so `max_depth` also bounds the open descriptors.
    const int fd = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
      // Saved first, because `close` may overwrite errno.
      const int error = errno;
      if (fd >= 0) ::close(fd);
      return report(relative, depth, error);
    }
    // From here on the stream owns the descriptor, and `closedir` closes both.
    const std::unique_ptr<DIR, int (*)(DIR *)> owned(dir, ::closedir);
    for (;;) {
      // `readdir` returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      const dirent *d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) return report(relative, depth, errno);
        return true;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == ".." || name.starts_with('.')) continue;
      if (core::workflow_sources::private_segment(core::lossy_utf8(name))) continue;
      unsigned char type = d->d_type;
      // Some file systems do not fill in the type, so it is asked for without following a link. An
      // entry that can no longer be examined is skipped without a report; whatever is neither
      // folder nor regular file ends up as `other`.
      if (type == DT_UNKNOWN) {
        struct stat meta {};
        if (::fstatat(::dirfd(dir), d->d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(meta.st_mode) ? DT_DIR : S_ISREG(meta.st_mode) ? DT_REG : DT_LNK;
      }
      const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
      const bool is_folder = type == DT_DIR;
      // An ignored folder is neither visited nor entered, so a negated pattern inside it cannot
      // bring its files back.
      if (ignored(layers, path, is_folder)) continue;
      WalkEntry entry;
      entry.path = path;
      entry.depth = depth + 1;
      entry.kind = is_folder ? WalkEntry::Kind::folder
                   : type == DT_REG ? WalkEntry::Kind::file
                                    : WalkEntry::Kind::other;
      if (!visit_(entry)) return false;
      // With a `max_depth` of 1 the root's entries are visited at depth 1, but none of the folders
      // among them is entered.
      if (is_folder && entry.depth < max_depth_) {
        if (!folder(absolute / name, path, entry.depth, layers)) return false;
      }
    }
  }

  // The visitor's answer is passed on: true gives up this folder alone, and the walk goes on with
  // its parent's next entry.
  bool report(const std::string &relative, std::size_t depth, int error) {
    WalkEntry entry;
    entry.kind = WalkEntry::Kind::error;
    entry.path = relative;
    entry.depth = depth;
    entry.error = fmt::format("{}: {}", (root_ / relative).native(), std::strerror(error));
    return visit_(entry);
  }

  const fs::path root_;
  const std::size_t max_depth_;
  const std::function<bool(const WalkEntry &)> &visit_;
  std::vector<IgnoreLayer> base_;
};

} // namespace

void walk_sources(const fs::path &root, std::size_t max_depth,
                  const std::function<bool(const WalkEntry &)> &visit) {
  SourceWalk(root, max_depth, visit).run();
}

} // namespace terminal_host::workflow_sources
