#pragma once
// The host's one gitignore matcher: the patterns of one ".gitignore" file, rooted at its folder,
// in the published pattern language ("*", "**", "?", bracket classes, "!" negation, a trailing
// "/" for folders only, a "/" at the start or inside to anchor, "\" escapes). Searches, Files
// block listings and the workflow sources use it with their own rule sources.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace terminal_host::folders {

// The most of one ".gitignore" read; a line cut at that limit is dropped.
inline constexpr std::size_t kGitignoreLimit = 4 * 1024 * 1024;

class Gitignore {
public:
  explicit Gitignore(std::filesystem::path root) : root_(std::move(root)) {}

  // Adds one line of a ".gitignore"; false for a comment, a blank or an invalid pattern (which
  // adds nothing).
  bool add(std::string_view line);
  // Adds every line of a file's text (a byte-order mark and CR LF line ends allowed).
  void add_text(std::string_view text);

  const std::filesystem::path &root() const { return root_; }
  bool empty() const { return patterns_.empty(); }
  // The last pattern matching `relative` (a path below the root, "/"-separated) decides: true
  // ignores, false un-ignores; none when no pattern decides.
  std::optional<bool> decide(std::string_view relative, bool folder) const;

private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool folder_only = false;
    // Matched against the whole relative path rather than its last name.
    bool anchored = false;
  };
  std::filesystem::path root_;
  std::vector<Pattern> patterns_;
};

// Whether `text` matches the glob `pattern` with "/" matched only by "/" and by "**" where it
// stands for whole folders.
bool glob_matches(std::string_view pattern, std::string_view text);

} // namespace terminal_host::folders
