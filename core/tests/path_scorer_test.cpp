// Fuzzy ranking of paths: the order rules (name match, name score, score, hidden, depth, length,
// position), smart case and accents, the name atom, and the selection of the best n.

#include "core/fuzzy/path_scorer.h"

#include <gtest/gtest.h>

namespace core::fuzzy {
namespace {

// The paths that match, best first.
std::vector<std::string> ranked(const std::string &query, const std::vector<std::string> &paths) {
  auto matches = matching(query, [&](std::uint32_t i) -> std::string_view { return paths[i]; },
                          nullptr, 0, paths.size());
  best(matches, matches.size());
  std::vector<std::string> out;
  for (const auto &m : matches) out.push_back(paths[m.second]);
  return out;
}

TEST(PathScorer, OrderRules) {
  struct Case {
    std::string query;
    std::vector<std::string> paths;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // A name match wins over a better fuzzy score elsewhere in the path.
      {"main", {"domain/lib.rs", "src/main.rs"}, {"src/main.rs", "domain/lib.rs"}},
      {"main", {"a/b/main.rs", "a/main.rs"}, {"a/main.rs", "a/b/main.rs"}},
      {"ci", {".x/ci.yml", "y/ci.yml"}, {"y/ci.yml", ".x/ci.yml"}},
      {"read", {"docs/readme-long.md", "docs/readme.md"}, {"docs/readme.md", "docs/readme-long.md"}},
      // Equal in every way: the earlier entry first.
      {"lib", {"b/lib.rs", "a/lib.rs"}, {"b/lib.rs", "a/lib.rs"}},
      {"src main", {"src/main.rs", "main.rs", "lib/src.rs"}, {"src/main.rs"}},
      {"Main", {"src/main.rs", "src/Main.rs"}, {"src/Main.rs"}},
      {"main", {"src/Main.rs"}, {"src/Main.rs"}},
      {"cafe", {"café/menu.txt"}, {"café/menu.txt"}},
      {"café", {"cafe/menu.txt", "café/menu.txt"}, {"café/menu.txt"}},
      {"zz", {"src/main.rs"}, {}},
      {"fb", {"foo/bar.rs", "fxxxxxxxxxb.rs"}, {"foo/bar.rs", "fxxxxxxxxxb.rs"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ranked(c.query, c.paths), c.expected);
  }
}

TEST(PathScorer, NameAtom) {
  auto scorer = PathScorer::make("x src/");
  ASSERT_TRUE(scorer);
  auto rank = scorer->rank("src/x.rs");
  ASSERT_TRUE(rank);
  EXPECT_FALSE(rank->name); // a last word ending in "/" has no name
  scorer = PathScorer::make("src/ma");
  ASSERT_TRUE(scorer);
  rank = scorer->rank("src/main.rs");
  ASSERT_TRUE(rank);
  EXPECT_TRUE(rank->name);
  EXPECT_EQ(rank->depth, 1);
  EXPECT_EQ(rank->length, 11u);
  EXPECT_FALSE(PathScorer::make(" \t\u3000"));
}

TEST(PathScorer, BestKeepsThePage) {
  for (auto [count, more] : {std::pair{25u, true}, std::pair{20u, false}}) {
    std::vector<Match> matches;
    for (std::uint32_t i = 0; i < count; ++i) {
      Rank rank;
      rank.score = 100 - i;
      matches.emplace_back(rank, i);
    }
    EXPECT_EQ(best(matches, 20), more);
    ASSERT_EQ(matches.size(), 20u);
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(matches[i].second, i);
  }
}

} // namespace
} // namespace core::fuzzy
