// Folder queries as typed: parsing, words, matching words against folder paths from the right,
// grading a partial name against entries, and the two small path helpers.

#include "core/folders/query.h"

#include <gtest/gtest.h>

namespace core::folders {
namespace {

using Q = FolderQuery;

// Text whose first non-blank character is a slash becomes a Path, split after its last slash;
// anything else that isn't blank becomes lower-case Words, split at slashes and white space. For "
// /home/u/My Pro " the leading blanks go, but the trailing one stays in "My Pro ", since a
// half-typed folder name may itself contain spaces. Repeated words are kept, because each has to
// find its own place in a path.
TEST(FolderQuery, Parse) {
  struct Case {
    std::string text;
    Q expected;
  };
  const std::vector<Case> cases = {
      {"", {Q::Empty{}}},
      {"   \t", {Q::Empty{}}},
      {"\u3000/\u00a0", {Q::Path{"/", "\u00a0"}}},
      {"/", {Q::Path{"/", ""}}},
      {"/ / /", {Q::Path{"/ / /", ""}}},
      {"  /home/u/My Pro ", {Q::Path{"/home/u/", "My Pro "}}},
      {"Foo/Bar  baz", {Q::Words{{"foo", "bar", "baz"}}}},
      {"proj\u2003API//", {Q::Words{{"proj", "api"}}}},
      {"a a", {Q::Words{{"a", "a"}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Q::parse(c.text), c.expected);
  }
}

// There is no Words form here: blank text gives a Path with both parts empty, and text counts as a
// path if it starts with "/", "~/", "./" or "../". So "src/main" stays one Name despite its slash,
// and a bare "~" or ".." is a Name until a slash follows it.
TEST(FolderQuery, ParseWithin) {
  struct Case {
    std::string text;
    Q expected;
  };
  const std::vector<Case> cases = {
      {"   ", {Q::Path{"", ""}}},
      {"", {Q::Path{"", ""}}},
      {"  Read me ", {Q::Name{"Read me"}}},
      {"~/pro", {Q::Path{"~/", "pro"}}},
      {"../docs/", {Q::Path{"../docs/", ""}}},
      {"./read", {Q::Path{"./", "read"}}},
      {"/etc/ho", {Q::Path{"/etc/", "ho"}}},
      {"~", {Q::Name{"~"}}},
      {".", {Q::Name{"."}}},
      {"..", {Q::Name{".."}}},
      {"src/main", {Q::Name{"src/main"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Q::parse_within(c.text), c.expected);
  }
}

// Ranges are half-open byte offsets into the path, listed in the order of the words. In
// "/home/u/Src/payment-api" the last folder starts at byte 12, so "pay" is {12, 15} and "api" is
// {20, 23}. Two equal words may not share a place: in "/x/aa" they take bytes 3 and 4. Letter case
// is ignored for ASCII only, which is why "über" does not find "/Über".
TEST(FolderQuery, MatchWords) {
  struct Case {
    std::vector<std::string> words;
    std::string path;
    std::optional<std::vector<Range>> expected;
  };
  const std::vector<Case> cases = {
      {{}, "/x", std::nullopt},
      {{"src", "api"}, "/home/u/Src/payment-api", std::vector<Range>{{8, 11}, {20, 23}}},
      {{"api", "src"}, "/home/u/Src/payment-api", std::nullopt},
      {{"pay", "api"}, "/home/u/Src/payment-api", std::vector<Range>{{12, 15}, {20, 23}}},
      {{"a", "a"}, "/x/aa", std::vector<Range>{{3, 4}, {4, 5}}},
      {{"a", "a"}, "/a/xa", std::vector<Range>{{1, 2}, {4, 5}}},
      {{"a", "a"}, "/a/x", std::nullopt},
      {{"api"}, "/x/api/", std::vector<Range>{{3, 6}}},
      {{"x", "api"}, "/x//api", std::vector<Range>{{1, 2}, {4, 7}}},
      {{"über"}, "/ÜBER", std::nullopt},
      {{"über"}, "/Über", std::nullopt},
      {{"api"}, "api", std::vector<Range>{{0, 3}}},
      {{"u", "api"}, "api", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(match_words(c.words, c.path), c.expected);
  }
}

// A name starting with a dot matches only if the partial name starts with the dot too, so "git"
// does not find ".git". Neighbouring matched letters merge into one range: "rdm" takes R at 0 and
// then D and M together as {3, 5}. Offsets count bytes, so "é" in "xébar" covers {1, 3}.
TEST(FolderQuery, MatchSegment) {
  struct Case {
    std::string partial, name;
    std::optional<SegmentMatch> expected;
  };
  using C = Closeness;
  const std::vector<Case> cases = {
      {"", ".git", std::nullopt},
      {".g", ".git", SegmentMatch{C::Prefix, {{0, 2}}}},
      {"", "src", SegmentMatch{C::Prefix, {}}},
      {"SRC", "src", SegmentMatch{C::Exact, {{0, 3}}}},
      {"rc", "src", SegmentMatch{C::Contains, {{1, 3}}}},
      {"sc", "src", SegmentMatch{C::Scattered, {{0, 1}, {2, 3}}}},
      {"cs", "src", std::nullopt},
      {"sr", "a.src", SegmentMatch{C::Contains, {{2, 4}}}},
      {"rdm", "README.md", SegmentMatch{C::Scattered, {{0, 1}, {3, 5}}}},
      {"éa", "xébar", SegmentMatch{C::Scattered, {{1, 3}, {4, 5}}}},
      {"git", ".git", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.partial + " in " + c.name);
    EXPECT_EQ(match_segment(c.partial, c.name), c.expected);
  }
  // Closer grades compare less, so an ascending sort puts the better matches first; reordering the
  // enumerators would change that.
  EXPECT_LT(C::Exact, C::Prefix);
  EXPECT_LT(C::Contains, C::Scattered);
}

TEST(FolderQuery, FolderNameAndValidFullPath) {
  EXPECT_EQ(folder_name("/srv/www/"), "www");
  EXPECT_EQ(folder_name("/srv/www"), "www");
  EXPECT_EQ(folder_name("www"), "www");
  EXPECT_EQ(folder_name("/"), "");
  EXPECT_EQ(folder_name(""), "");

  EXPECT_FALSE(valid_full_path(""));
  EXPECT_FALSE(valid_full_path("relative/x"));
  // The slash counts towards the length: this path has 4097 bytes and is refused, while the one
  // with 4095 letters has 4096 and passes.
  EXPECT_FALSE(valid_full_path("/" + std::string(4096, 'a')));
  EXPECT_FALSE(valid_full_path("/a\tb"));
  EXPECT_FALSE(valid_full_path("/a\u0085b"));
  EXPECT_TRUE(valid_full_path("/"));
  EXPECT_TRUE(valid_full_path("/" + std::string(4095, 'a')));
  EXPECT_TRUE(valid_full_path("/caf\xe9")); // not UTF-8, yet no control character
}

} // namespace
} // namespace core::folders
