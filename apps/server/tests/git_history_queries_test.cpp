// Questions to a history index: finds by hex prefix and ref name over the whole walk (with the
// 1000-hit cut and the `elsewhere` rule), the changes since a generation, and the commit texts
// with their two-generation cache.

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/git/keep.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::git::index {
namespace {

namespace fs = std::filesystem;
using terminal_host::test::await;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

ObjectId id_of(const std::string& hex) {
  git_oid oid;
  EXPECT_EQ(git_oid_fromstr(&oid, hex.c_str()), 0) << hex;
  return ObjectId::of(oid);
}

TEST(HistoryQuery, ParsesFindTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> query;
    std::optional<std::vector<std::uint8_t>> hex;
  };
  const std::vector<Case> cases = {
      {"  ABCD\t", "abcd", std::vector<std::uint8_t>{10, 11, 12, 13}},
      {"abc", "abc", std::nullopt},
      {"abcd-1", "abcd-1", std::nullopt},
      {"09Fa", "09fa", std::vector<std::uint8_t>{0, 9, 15, 10}},
      {"Ünïcode", "ünïcode", std::nullopt},
      {" \t\n ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = Query::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.query.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->text, *c.query);
    EXPECT_EQ(parsed->hex, c.hex) << c.text;
  }
}

TEST(HistoryTexts, RotatesAfterFiveThousandAndPromotesWhatIsUsed) {
  Texts texts;
  const auto id = [](std::uint32_t n) {
    ObjectId out;
    std::memcpy(out.bytes.data(), &n, sizeof n);
    return out;
  };
  for (std::uint32_t n = 0; n < Texts::kGeneration; ++n) {
    texts.insert(id(n), std::make_shared<const Text>(Text{std::to_string(n), "", 0}));
  }
  EXPECT_EQ(texts.size(), Texts::kGeneration);
  texts.insert(id(5000), std::make_shared<const Text>()); // rotates: 0..4999 become previous
  ASSERT_NE(texts.get(id(7)), nullptr);                    // promoted into current
  EXPECT_EQ(texts.get(id(7))->summary, "7");
  for (std::uint32_t n = 5001; n < 5001 + Texts::kGeneration; ++n) {
    texts.insert(id(n), std::make_shared<const Text>());
  }
  // The second rotation dropped what was never used again; the used entry lives on.
  EXPECT_EQ(texts.get(id(8)), nullptr);
  EXPECT_NE(texts.get(id(7)), nullptr);
}

// A main line of commits, a branch "side" never merged, tags, all with distinct times.
struct HistoryQueries : ::testing::Test {
  host_test::GitFixture fixture;
  boost::asio::thread_pool blocking{2};
  Loop loop{blocking.get_executor(), blocking.get_executor()};
  fs::path repo;

  void SetUp() override {
    fixture.git("init -q r");
    repo = fixture.folder() / "r";
    std::ostringstream stream;
    const int count = 5000;
    for (int k = 1; k <= count; ++k) {
      stream << "commit refs/heads/main\nmark :" << k << "\ncommitter C <c@example.com> "
             << 1'700'000'000 + k << " +0000\ndata 1\nc\n";
      if (k > 1) stream << "from :" << k - 1 << "\n";
      stream << "\n";
    }
    stream << "commit refs/heads/side\nmark :" << count + 1
           << "\ncommitter C <c@example.com> 1600000000 +0000\ndata 4\nside\nfrom :1\n\n";
    fixture.write("stream", stream.str());
    fixture.sh("cd r && git fast-import --quiet < ../stream && git checkout -q main");
  }
  void TearDown() override {
    history::stop_keeping();
    blocking.join();
  }

  Viewer open_view(std::vector<std::string> scope) {
    auto opened = repository::open(repo);
    EXPECT_TRUE(opened.ok());
    auto viewer = view(loop, repo, std::move(scope), std::move(*opened));
    EXPECT_TRUE(viewer.ok());
    Viewer out = std::move(*viewer);
    EXPECT_EQ(await(out.index().ready()), std::nullopt);
    // The first rows walked, as a window's first page walks them.
    await([](Index& i) -> boost::asio::awaitable<bool> {
      co_await i.walk_to(1);
      co_return true;
    }(out.index()));
    return out;
  }

  Matched find(Index& index, const std::string& text) {
    auto matched = await(index.find(text, [] { return true; }));
    EXPECT_TRUE(matched.has_value()) << text;
    return matched.value_or(Matched{});
  }
  std::string rev(const std::string& name) { return first_line(fixture.git("rev-parse " + name, "r")); }
};

TEST_F(HistoryQueries, FindsPrefixesAndRefNamesOverTheWholeHistory) {
  // Tags on the oldest commits lie beyond the first chunk.
  fixture.git("tag Tall-one main~4990 && git tag other main~4995", "r");
  Viewer viewer = open_view({"refs/heads/main"});
  Index& index = viewer.index();

  const std::string root = rev("main~4999");
  const Matched by_prefix = find(index, root.substr(0, 6));
  EXPECT_TRUE(by_prefix.complete);
  EXPECT_EQ(by_prefix.walked, 5000u);
  ASSERT_FALSE(by_prefix.found.empty());
  EXPECT_EQ(by_prefix.found.back(), (core::history::FoundCommit{4999, root}));
  EXPECT_FALSE(by_prefix.elsewhere);

  // Ref names match in lower case, without their namespace; "heads" is no name.
  const Matched by_name = find(index, "TALL");
  ASSERT_EQ(by_name.found.size(), 1u);
  EXPECT_EQ(by_name.found[0], (core::history::FoundCommit{4990, rev("main~4990")}));
  EXPECT_TRUE(find(index, "heads").found.empty());

  // A text that is both a row's prefix and part of a ref name of that row gives the row once.
  fixture.git("tag " + rev("main").substr(0, 8) + " main", "r");
  Viewer again = open_view({"refs/heads/main", "refs/tags/other"});
  const Matched both = find(again.index(), rev("main").substr(0, 8));
  ASSERT_FALSE(both.found.empty());
  EXPECT_EQ(both.found[0], (core::history::FoundCommit{0, rev("main")}));

  // 41 digits match no id of 40.
  EXPECT_TRUE(find(index, root + "0").found.empty());
}

TEST_F(HistoryQueries, ElsewhereTellsOfCommitsOutsideTheHistory) {
  Viewer viewer = open_view({"refs/heads/main"});
  Index& index = viewer.index();
  struct Case {
    std::string text;
    bool elsewhere;
  };
  const std::string tree = rev("main^{tree}");
  const std::string blob = first_line(fixture.sh("cd r && echo lonely | git hash-object -w --stdin"));
  for (const Case& c : {Case{"side", true}, Case{rev("side"), true}, Case{rev("side").substr(0, 7), true},
                        Case{tree, false}, Case{blob, false}, Case{"000000000000", false},
                        Case{"nothing-like-it", false}}) {
    const Matched m = find(index, c.text);
    EXPECT_TRUE(m.found.empty()) << c.text;
    EXPECT_EQ(m.elsewhere, c.elsewhere) << c.text;
  }
}

TEST_F(HistoryQueries, AThousandHitsAtMost) {
  // Tags t0000 .. t0999 on a thousand commits, and one more for the second index.
  // One rev-list rather than a thousand rev-parse processes: line k is main~k.
  std::istringstream ids(fixture.git("rev-list --max-count=1000 main", "r"));
  std::ostringstream refs;
  std::string id;
  for (int k = 0; k < 1000 && std::getline(ids, id); ++k) {
    char name[8];
    std::snprintf(name, sizeof name, "t%04d", k);
    refs << "create refs/tags/" << name << " " << id << "\n";
  }
  fixture.write("refs", refs.str());
  fixture.git("update-ref --stdin < ../refs", "r");
  {
    Viewer viewer = open_view({"refs/heads/main"});
    const Matched exactly = find(viewer.index(), "t");
    EXPECT_EQ(exactly.found.size(), 1000u);
    EXPECT_FALSE(exactly.more);
    EXPECT_EQ(exactly.found.back().row, 999u);
  }
  fixture.git("tag tx main~1200", "r");
  Viewer viewer = open_view({"refs/heads/main", "refs/tags/tx"});
  const Matched over = find(viewer.index(), "t");
  EXPECT_EQ(over.found.size(), 1000u);
  EXPECT_TRUE(over.more);
}

TEST_F(HistoryQueries, ABlankFindAnswersAtOnceWithoutWalking) {
  Viewer viewer = open_view({"refs/heads/main"});
  const Matched blank = find(viewer.index(), "  \t ");
  EXPECT_TRUE(blank.found.empty());
  EXPECT_FALSE(blank.more || blank.elsewhere || blank.complete);
  EXPECT_EQ(blank.walked, kChunk);
  // One no longer wanted gives no answer.
  EXPECT_EQ(await(viewer.index().find("c0de", [] { return false; })), std::nullopt);
}

TEST_F(HistoryQueries, ChangesSinceAGenerationCombine) {
  Viewer viewer = open_view({"refs/heads/main"});
  Index& index = viewer.index();
  index.with_state([](State& s) {
    s.generation = 7;
    s.changes = {{6, Delta{0, 3, false}}, {7, Delta{2, 1, false}}};
  });
  struct Case {
    std::uint64_t seen;
    Delta delta;
  };
  for (const Case& c : {Case{7, Delta{}}, Case{9, Delta{}}, Case{5, Delta{0, 2, false}},
                        Case{6, Delta{2, 1, false}}, Case{4, Delta{0, 0, true}}}) {
    const auto [now, delta] = index.since(c.seen, {});
    EXPECT_EQ(now.generation, 7u);
    EXPECT_EQ(delta, c.delta) << c.seen;
  }
  index.with_state([](State& s) { s.changes.clear(); });
  EXPECT_EQ(index.since(6, {}).second, (Delta{0, 0, true}));
}

TEST_F(HistoryQueries, TextsOfCommitsAreReadOnceAndBlankWhenMissing) {
  // A commit with an invisible character in its author's name and a summary of two lines.
  const std::string tree = rev("main^{tree}");
  fixture.write("odd", "tree " + tree +
                           "\nauthor Ann \xE2\x80\x8B Lee <a@x> 1 +0000\ncommitter C <c@x> 1 +0000\n\n"
                           "first\nline two\n\nbody\n");
  const std::string odd = first_line(fixture.sh("cd r && git hash-object -t commit --literally -w ../odd"));
  Viewer viewer = open_view({"refs/heads/main"});
  Index& index = viewer.index();
  const std::string missing(40, 'e');
  auto texts = await(index.read_texts({id_of(rev("main")), id_of(odd), id_of(missing)}));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(*texts[id_of(rev("main"))], (Text{"c", "C", 1'700'005'000}));
  EXPECT_EQ(*texts[id_of(odd)], (Text{"first line two", "Ann Lee", 1}));
  EXPECT_EQ(*texts[id_of(missing)], (Text{"", "", 0}));
  // The second reading answers the same shared texts from the cache.
  auto again = await(index.read_texts({id_of(odd)}));
  EXPECT_EQ(again[id_of(odd)], texts[id_of(odd)]);
}

} // namespace
} // namespace terminal_host::git::index
