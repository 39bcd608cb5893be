#pragma once
// What a person types into a folder or path finder: the parsed query, its words, whether a folder
// path matches the words (from its own name leftwards), and how closely a typed partial name
// matches one folder entry. Pure text work: nothing here touches the file system.
//
// Matching folds ASCII letters only, so byte offsets of a lower-cased copy are offsets of the
// original; a range is a pair of byte offsets (start inclusive, end exclusive).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core::folders {

struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Range &) const = default;
};

struct FolderQuery {
  // Nothing to search for.
  struct Empty {
    bool operator==(const Empty &) const = default;
  };
  // A folder to list (up to and including the query's last "/") and the partial name after it,
  // as typed (trailing blanks kept).
  struct Path {
    std::string folder;
    std::string partial;
    bool operator==(const Path &) const = default;
  };
  // Words to look for in folder paths: lower case, without blanks or "/".
  struct Words {
    std::vector<std::string> words;
    bool operator==(const Words &) const = default;
  };
  // A name to rank paths by (the query trimmed).
  struct Name {
    std::string text;
    bool operator==(const Name &) const = default;
  };
  std::variant<Empty, Path, Words, Name> value;
  bool operator==(const FolderQuery &) const = default;

  // A folder finder's query: a path when it starts with "/" (after leading blanks), else words.
  static FolderQuery parse(std::string_view text);
  // A query typed inside an open path list: a path when it starts with "/", "~/", "./" or "../";
  // blank, the open folder itself (an empty path); anything else a name.
  static FolderQuery parse_within(std::string_view text);
};

// How closely a partial name matches an entry, best first; folder listings sort by it.
enum class Closeness { Exact, Prefix, Contains, Scattered };

struct SegmentMatch {
  Closeness closeness = Closeness::Exact;
  std::vector<Range> ranges;
  bool operator==(const SegmentMatch &) const = default;
};

// The text's pieces between white space and "/", lower-cased (ASCII), in order.
std::vector<std::string> words(std::string_view text);
// The words placed right to left in the path's segments, each at its rightmost occurrence; the
// last word must fall in the folder's own name. The ranges left to right, or none.
std::optional<std::vector<Range>> match_words(const std::vector<std::string> &words,
                                              std::string_view path);
// The partial against one entry name. Dot names match only a partial starting with ".".
std::optional<SegmentMatch> match_segment(std::string_view partial, std::string_view name);
// The path's last segment, trailing "/" ignored ("/srv/www/" gives "www"; "/" gives "").
std::string_view folder_name(std::string_view path);
// 1 to 4096 bytes, beginning with "/", without control characters.
bool valid_full_path(std::string_view path);

} // namespace core::folders
