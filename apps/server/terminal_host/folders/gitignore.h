#pragma once
// The host's one gitignore matcher: the patterns of one ".gitignore" file, rooted at its folder,
// in the published pattern language ("*", "**", "?", bracket classes, "!" negation, a trailing
// "/" for folders only, a "/" at the start or inside to anchor, "\" escapes). Searches, Files
// block listings and the workflow sources use it with their own rule sources.
//
// The patterns are compiled once, as they are added: those without wildcards and those that are
// "*" and a literal ending are found by lookup, so a file of thousands of such lines costs a few
// lookups per name; the others are matched one by one, each in time bounded by its length times
// the name's, and most are passed by on their length, start or end alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    bool negated = false;
    bool folder_only = false;
    // Matched against the whole relative path rather than its last name.
    bool anchored = false;
  };
  // A pattern with wildcards, matched one by one. What every match must have is checked first:
  // its length, and the literal text it starts and ends with.
  struct Glob {
    std::uint32_t pattern = 0; // its number in `patterns_`
    std::uint32_t shortest = 0;
    std::string glob;
    std::string head;
    std::string tail;
    // False once a later copy of the same pattern is added: that one always comes first.
    bool live = true;
  };
  // The last pattern of one key: of all, and of those that match files too (not folder-only).
  struct Latest {
    std::int64_t any = -1;
    std::int64_t files = -1;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  using Keyed = std::unordered_map<std::string, Latest, KeyHash, std::equal_to<>>;
  static void note(Keyed &keyed, std::string key, std::int64_t number, bool folder_only);
  static std::int64_t latest(const Keyed &keyed, std::string_view key, bool folder);

  std::filesystem::path root_;
  std::vector<Pattern> patterns_;
  // Patterns without wildcards, looked up: by the name, or (anchored) by the relative path.
  Keyed names_;
  Keyed paths_;
  // "*" and then literal text, looked up by the name's ending of each length some have.
  Keyed endings_;
  std::vector<bool> ending_lengths_;
  std::vector<Glob> globs_;
  // The place in `globs_` of each glob with its flags, so that a repeated line costs nothing.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> glob_places_;
  std::size_t dead_globs_ = 0;
  std::string glob_key(const Glob &glob) const;
  // Drops the globs a later copy has replaced.
  void compact();
};

// Whether `text` matches the glob `pattern` with "/" matched only by "/" and by "**" where it
// stands for whole folders.
bool glob_matches(std::string_view pattern, std::string_view text);

} // namespace terminal_host::folders
