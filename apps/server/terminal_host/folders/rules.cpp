/*
 * Builds chains of ignore rules, linked from the inner folder out to the repository's root, and
 * answers whether a path is ignored. `rules_above` builds a whole chain for a path from nothing,
 * while `rules_at` extends the chain above by one folder at a time. Finished nodes are const and
 * shared, so folders without patterns of their own can reuse the chain above them.
 */
#include "apps/server/terminal_host/folders/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "apps/server/terminal_host/repository/place.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::folders {
namespace {

namespace fs = std::filesystem;

// `path` relative to `folder` with "/" between names, when it lies strictly below it.
std::optional<std::string> below(const fs::path &folder, const fs::path &path) {
  // Whole names are compared, so "/srv/apple" is not below "/srv/app". For "/srv/app" and
  // "/srv/app/src/a.c" the result is "src/a.c"; for equal paths there is none.
  auto inner = path.begin();
  for (const auto &part : folder) {
    if (part.empty()) continue;
    if (inner == path.end() || *inner != part) return std::nullopt;
    ++inner;
  }
  std::string out;
  for (; inner != path.end(); ++inner) {
    if (inner->empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += inner->native();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The opinion of the nearest node that has one about the path itself.
std::optional<bool> decide(const Rules *node, const fs::path &path, bool is_folder) {
  for (; node; node = node->parent.get()) {
    if (!node->matcher || node->matcher->empty()) continue;
    const auto relative = below(node->matcher->root(), path);
    if (!relative) continue;
    // Any opinion ends the walk, a `false` too, so an inner "!" pattern overrides an outer one
    // that ignores.
    if (auto decided = node->matcher->decide(*relative, is_folder)) return decided;
  }
  return std::nullopt;
}

} // namespace

bool Rules::ignores(const fs::path &path, bool is_folder) const {
  // A folder of the repository on the way down that is ignored hides all it holds.
  const Rules *outermost = this;
  while (outermost->parent) outermost = outermost->parent.get();
  const auto relative = below(outermost->folder, path);
  if (!relative) return decide(this, path, is_folder).value_or(false);
  fs::path on_the_way = outermost->folder;
  std::string_view rest = *relative;
  // For "build/out/a.o" this asks about "build" and "build/out" as folders before the path itself
  // is judged. If "build" is ignored, a "!a.o" further down cannot bring the file back. Matchers
  // rooted at or below the folder asked about have no say, since `below` gives them nothing.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    on_the_way /= std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (decide(this, on_the_way, true).value_or(false)) return true;
  }
  return decide(this, path, is_folder).value_or(false);
}

std::shared_ptr<const Gitignore> ignore_file(const fs::path &file, const fs::path &folder) {
  std::string root = folder.native();
  // `below` compares "." like any other name, so a root of "./src" would not be found above
  // "src/a.c".
  if (root.starts_with("./")) root.erase(0, 2);
  auto matcher = std::make_shared<Gitignore>(fs::path(root));
  // Never blocks on a FIFO nor takes a terminal; only a regular file is read.
  storage::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat meta {};
  // Checked on the open descriptor, so the file tested is the one read.
  if (!fd || ::fstat(fd.get(), &meta) != 0 || !S_ISREG(meta.st_mode)) return nullptr;
  std::string text;
  char buffer[8192];
  bool cut = false;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break; // what was read before a failure still counts
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kGitignoreLimit) {
      text.resize(kGitignoreLimit);
      cut = true;
      break;
    }
  }
  // Half a line may be a much wider pattern: "build/tmp" cut to "build" would ignore the whole
  // folder. Without any line end, nothing is kept.
  if (cut) text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  matcher->add_text(text);
  if (matcher->empty()) return nullptr;
  return matcher;
}

std::shared_ptr<const Gitignore> gitignore(const fs::path &folder) {
  return ignore_file(folder / ".gitignore", folder);
}

bool has_gitignore(const fs::path &folder) {
  // Taking the error code keeps the call from throwing; a failed lookup answers false.
  std::error_code error;
  return fs::is_regular_file(folder / ".gitignore", error);
}

std::optional<fs::path> repository_of(const fs::path &path, const std::optional<fs::path> &stop) {
  return repository::holding_folder(path, {.short_of = stop});
}

RulesRef rules_above(const fs::path &path, const std::optional<fs::path> &stop) {
  // "/" is its own parent and a bare name has none, so neither has a chain.
  if (!path.has_parent_path() || path.parent_path() == path) return nullptr;
  const fs::path parent = path.parent_path();
  // The search starts at the parent, so a path that is itself a repository gets the rules of the
  // one around it, if any.
  const auto repository = repository_of(parent, stop);
  if (!repository) return nullptr;
  std::vector<fs::path> folders;
  for (fs::path at = parent; at != *repository; at = at.parent_path()) folders.push_back(at);
  folders.push_back(*repository);
  RulesRef chain;
  // Goes from the root inwards, as each node needs its parent first. A folder without patterns
  // gets a node with a null matcher, which `decide` passes over.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    auto node = std::make_shared<Rules>();
    node->folder = *it;
    if (has_gitignore(*it)) node->matcher = gitignore(*it);
    node->parent = std::move(chain);
    chain = std::move(node);
  }
  return chain;
}

RulesRef rules_at(const fs::path &folder, RulesRef above, bool repository, bool gitignore_file) {
  if (repository) above = nullptr;
  if (!above && !repository) return nullptr;
  std::shared_ptr<const Gitignore> matcher;
  if (gitignore_file) matcher = gitignore(folder);
  // A repository gets a node even without patterns, because `ignores` starts its way down at the
  // outermost node's folder.
  if (!repository && !matcher) return above;
  auto node = std::make_shared<Rules>();
  node->folder = folder;
  node->matcher = std::move(matcher);
  node->parent = std::move(above);
  return node;
}

} // namespace terminal_host::folders
