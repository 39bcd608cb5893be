// Walking a history a chunk at a time: git's date order (children first, then the newest commit
// time) with and without a commit-graph, with a split chain, from packs and loose objects, and
// only as deep as asked; a history that cannot be read fails the walk, also one whose pack is
// damaged or one of whose commits names a parent that is not an id.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/server/terminal_host/git/lazy_walk.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/damaged_repository.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::git {
namespace {

namespace fs = std::filesystem;

class HistoryWalk : public ::testing::Test {
protected:
  void SetUp() override {
    fixture.git("init -q repo");
    add_commits(1, 1500);
  }

  void add_commits(int first, int count) {
    fixture.write("stream", host_test::history_stream(first, count));
    // Marks carry over between imports so that new commits continue the branches.
    fixture.sh("cd repo && git fast-import --quiet --import-marks-if-exists=../marks "
               "--export-marks=../marks < ../stream");
  }

  fs::path repo() const { return fixture.folder() / "repo"; }

  // Read while the objects are all there.
  std::vector<ObjectId> tips() {
    if (!tips_.empty()) return tips_;
    std::vector<ObjectId>& out = tips_;
    std::istringstream lines(fixture.git("rev-parse b0 b1 b2 v" + std::to_string(751) + "^{}", "repo"));
    for (std::string hex; lines >> hex;) {
      git_oid oid;
      EXPECT_EQ(git_oid_fromstr(&oid, hex.c_str()), 0);
      out.push_back(ObjectId::of(oid));
    }
    return out;
  }

  // git's own order, as runs of commits sharing a commit time (their order within a run is
  // free).
  std::vector<std::set<std::string>> git_runs() {
    return runs_of(fixture.git("log --date-order --format='%H %ct' b0 b1 b2 v751", "repo"));
  }

  static std::vector<std::set<std::string>> runs_of(const std::string& lines) {
    std::vector<std::set<std::string>> runs;
    std::istringstream in(lines);
    std::string id, time, last;
    while (in >> id >> time) {
      if (runs.empty() || time != last) runs.emplace_back();
      runs.back().insert(id);
      last = time;
    }
    return runs;
  }

  // The whole walk in chunks of `chunk`, as runs of equal commit time; the parents must match
  // git's too.
  std::vector<std::set<std::string>> walk_runs(std::size_t chunk) {
    auto opened = repository::open(repo());
    EXPECT_TRUE(opened.ok());
    auto walker = lazy_walk(std::move(*opened), tips());
    EXPECT_TRUE(walker.ok()) << (walker.ok() ? "" : walker.error().message());
    if (!walker.ok()) return {};
    std::string lines;
    std::set<std::string> handed;
    for (;;) {
      auto walked = (*walker)->next(chunk, [&](const ObjectId& id, std::span<const ObjectId> ps) {
        std::string parents;
        for (const ObjectId& p : ps) parents += " " + p.hex();
        lines += id.hex() + " " + time_of(id.hex()) + "\n";
        EXPECT_EQ(parents, parents_of(id.hex())) << id.hex();
        EXPECT_TRUE(handed.insert(id.hex()).second) << "handed twice: " << id.hex();
      });
      EXPECT_TRUE(walked.ok());
      if (!walked.ok() || *walked == 0) break;
      EXPECT_LE(*walked, chunk);
    }
    return runs_of(lines);
  }

  void load_commits() {
    std::istringstream in(fixture.git("log --format='%H %ct %P' --all", "repo"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, parent;
      fields >> id >> times_[id];
      parents_[id].clear();
      while (fields >> parent) parents_[id] += " " + parent;
    }
  }
  std::string time_of(const std::string& id) { return times_[id]; }
  std::string parents_of(const std::string& id) { return parents_[id]; }

  host_test::GitFixture fixture;
  std::map<std::string, std::string> times_, parents_;
  std::vector<ObjectId> tips_;
};

TEST_F(HistoryWalk, DateOrderWithAndWithoutACommitGraph) {
  load_commits();
  const auto expected = git_runs();
  ASSERT_GT(expected.size(), 400u);
  ASSERT_EQ(tips().size(), 4u);
  EXPECT_EQ(walk_runs(4096), expected) << "the object database alone";

  fixture.git("commit-graph write --reachable", "repo");
  ASSERT_TRUE(fs::exists(repo() / ".git/objects/info/commit-graph"));
  EXPECT_EQ(walk_runs(97), expected) << "one commit-graph file";

  // The graph alone answers the whole walk: without it the objects are needed, with it not.
  fixture.sh("cd repo/.git/objects && mkdir ../packs-aside && mv pack/* ../packs-aside/");
  EXPECT_EQ(walk_runs(4096), expected) << "no object read past the graph";
}

TEST_F(HistoryWalk, SplitChainAndCommitsNewerThanTheGraph) {
  // A base layer of the older half and a second layer of the rest.
  const std::string middle = fixture.git("rev-parse b1~200", "repo").substr(0, 40);
  fixture.sh("cd repo && echo " + middle +
             " | git commit-graph write --stdin-commits --split=no-merge");
  fixture.git("commit-graph write --reachable --split=no-merge", "repo");
  std::ifstream chain(repo() / ".git/objects/info/commit-graphs/commit-graph-chain");
  int layers = 0;
  for (std::string line; std::getline(chain, line);) ++layers;
  ASSERT_EQ(layers, 2);
  ASSERT_FALSE(fs::exists(repo() / ".git/objects/info/commit-graph"));
  load_commits();
  const auto before = git_runs();
  ASSERT_EQ(tips().size(), 4u);
  fixture.sh("cd repo/.git/objects && mkdir ../packs-aside && mv pack/* ../packs-aside/");
  EXPECT_EQ(walk_runs(4096), before) << "the two layers alone answer the walk";
  fixture.sh("cd repo/.git && mv packs-aside/* objects/pack/");

  // Then commits outside any layer, on top of both.
  add_commits(1501, 300);
  load_commits();
  tips_.clear();
  EXPECT_EQ(walk_runs(333), git_runs());
}

// A chain file that is a FIFO is no chain: the walk reads the objects instead of waiting on it.
TEST_F(HistoryWalk, AChainThatIsAFifoIsNeverWaitedOn) {
  load_commits();
  const auto expected = git_runs();
  ASSERT_EQ(tips().size(), 4u);
  fs::create_directories(repo() / ".git/objects/info/commit-graphs");
  ASSERT_EQ(::mkfifo((repo() / ".git/objects/info/commit-graphs/commit-graph-chain").c_str(), 0600),
            0);
  EXPECT_EQ(walk_runs(4096), expected);
}

TEST_F(HistoryWalk, LooseObjectsAndCommitsThatCannotBeRead) {
  load_commits();
  const auto expected = git_runs();
  ASSERT_EQ(tips().size(), 4u);
  // Every object loose: the commits come through the object database rather than a pack.
  fixture.sh("cd repo && mkdir .git/packs-aside && mv .git/objects/pack/* .git/packs-aside/ && "
             "for p in .git/packs-aside/*.pack; do git unpack-objects -q < $p; done");
  EXPECT_EQ(walk_runs(4096), expected) << "loose objects";

  // A walk whose history cannot be read fails as a whole, naming the commit, and every reading
  // thread stops with it.
  const std::string gone = fixture.git("rev-parse b1~300", "repo").substr(0, 40);
  const std::string tree = fixture.git("rev-parse b2~5^{tree}", "repo").substr(0, 40);
  const std::string on_a_tree =
      fixture.sh("cd repo && printf 'tree " + tree + "\\nparent " + tree +
                 "\\ncommitter C <c@example.com> 1700000000 +0000\\n\\nx\\n' | "
                 "git hash-object -t commit -w --literally --stdin")
          .substr(0, 40);
  struct Case {
    std::string tip;
    std::string says;
    std::string remove;  // a commit whose object goes first
  };
  for (const Case& c : {Case{on_a_tree, "The object " + tree + " is not a commit.", ""},
                        Case{"b1", "read the commit " + gone, gone}}) {
    if (!c.remove.empty()) {
      const std::string loose = c.remove.substr(0, 2) + "/" + c.remove.substr(2);
      ASSERT_TRUE(fs::remove(repo() / ".git/objects" / loose));
    }
    git_oid oid;
    ASSERT_EQ(git_oid_fromstr(&oid, fixture.git("rev-parse " + c.tip, "repo").c_str()), 0);
    std::vector<ObjectId> from = tips();
    from.push_back(ObjectId::of(oid));
    auto opened = repository::open(repo());
    ASSERT_TRUE(opened.ok());
    auto walker = lazy_walk(std::move(*opened), from);
    ASSERT_FALSE(walker.ok()) << c.tip;
    EXPECT_EQ(walker.error().message(), "walk the history");
    EXPECT_NE(walker.error().report().find(c.says), std::string::npos) << walker.error().report();
  }
}

// A commit's parent is an id only when its line holds 40 hexadecimal digits, of either case:
// anything else fails the walk, naming the commit.
TEST_F(HistoryWalk, AParentLineThatHoldsNoIdFailsTheWalk) {
  const std::string tree = fixture.git("rev-parse b2~5^{tree}", "repo").substr(0, 40);
  const std::string parent = fixture.git("rev-parse b2~5", "repo").substr(0, 40);
  std::string capitals = parent;
  std::transform(capitals.begin(), capitals.end(), capitals.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    const char* name;
    std::string named;
    bool read;
  } cases[] = {
      {"in capitals", capitals, true},
      {"a letter past f", "g" + parent.substr(1), false},
      {"a digit short", parent.substr(1), false},
      {"a digit more", parent + "0", false},
      {"a space among the digits", parent.substr(0, 20) + " " + parent.substr(21), false},
  };
  for (const Case& c : cases) {
    const std::string made =
        fixture.sh("cd repo && printf 'tree " + tree + "\\nparent " + c.named +
                   "\\ncommitter C <c@example.com> 1700000000 +0000\\n\\nx\\n' | "
                   "git hash-object -t commit -w --literally --stdin")
            .substr(0, 40);
    const auto tip = ObjectId::sha1_hex(made);
    ASSERT_TRUE(tip) << made;
    auto opened = repository::open(repo());
    ASSERT_TRUE(opened.ok());
    auto walker = lazy_walk(std::move(*opened), std::vector<ObjectId>{*tip});
    if (!c.read) {
      ASSERT_FALSE(walker.ok()) << c.name;
      EXPECT_NE(walker.error().report().find("The commit " + made +
                                             " names a parent that is not an id."),
                std::string::npos)
          << c.name << ": " << walker.error().report();
      continue;
    }
    ASSERT_TRUE(walker.ok()) << c.name << ": " << walker.error().report();
    std::vector<std::string> first;
    auto walked = (*walker)->next(1, [&](const ObjectId& id, std::span<const ObjectId> ps) {
      first.push_back(id.hex());
      for (const ObjectId& p : ps) first.push_back(p.hex());
    });
    ASSERT_TRUE(walked.ok()) << c.name;
    EXPECT_EQ(first, (std::vector<std::string>{made, parent})) << c.name;
  }
}

TEST_F(HistoryWalk, AWalkReadsOnlyAsDeepAsAsked) {
  // The root's entry in the graph points outside it. The first chunks never reach the root, so
  // they come; walking on to the root fails instead of inventing a parent.
  fixture.git("commit-graph write --reachable", "repo");
  const fs::path file = repo() / ".git/objects/info/commit-graph";
  const std::string root = fixture.git("rev-list --max-parents=0 b0", "repo").substr(0, 40);
  std::vector<std::string> ids;
  std::istringstream all(fixture.git("rev-list --all", "repo"));
  for (std::string id; all >> id;) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  const std::size_t position = std::lower_bound(ids.begin(), ids.end(), root) - ids.begin();
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::fstream graph(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(graph)), {});
  const auto chunk_at = [&](std::string_view id) -> std::size_t {
    for (std::size_t row = 8;; row += 12) {
      if (bytes.compare(row, 4, id) == 0) {
        std::size_t at = 0;
        for (int i = 4; i < 12; ++i) at = at << 8 | static_cast<unsigned char>(bytes[row + i]);
        return at;
      }
    }
  };
  const std::size_t parent_field = chunk_at("CDAT") + position * 36 + 20;
  graph.seekp(static_cast<std::streamoff>(parent_field));
  graph.write("\x6f\xff\xff\xff", 4);
  graph.close();

  auto opened = repository::open(repo());
  ASSERT_TRUE(opened.ok());
  auto walker = lazy_walk(std::move(*opened), tips());
  ASSERT_TRUE(walker.ok());
  std::size_t walked = 0;
  const auto count = [&](const ObjectId&, std::span<const ObjectId>) { ++walked; };
  for (int i = 0; i < 3; ++i) {
    auto chunk = (*walker)->next(200, count);
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(*chunk, 200u);
  }
  core::Result<std::size_t> rest = std::size_t{1};
  while (rest.ok() && *rest > 0) rest = (*walker)->next(4096, count);
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().message(), "The repository's commit-graph file is damaged.");
  EXPECT_LT(walked, 1500u);
}

TEST_F(HistoryWalk, ParentsInACircleAreNeverACompleteHistory) {
  load_commits();
  const auto expected = git_runs();
  ASSERT_EQ(tips().size(), 4u);
  const std::string root = fixture.git("rev-list --max-parents=0 b0", "repo").substr(0, 40);

  struct Case {
    const char* name;
    std::string commit;  // whose first parent becomes `parent`
    std::string parent;
    bool generations;    // false: every generation left out
    bool read_instead;   // the walk passes the graph by; otherwise it fails
  };
  for (const Case& c : {Case{"the tip its own parent", "b0", "b0", true, true},
                        Case{"the root a child of the tip", root, "b0", true, false},
                        Case{"no generations, the root a child of the tip", root, "b0", false, true}}) {
    test::graph_first_parent(fixture, repo(), c.commit, c.parent, c.generations);
    if (c.read_instead) {
      EXPECT_EQ(walk_runs(4096), expected) << c.name;
      continue;
    }
    auto opened = repository::open(repo());
    ASSERT_TRUE(opened.ok());
    auto walker = lazy_walk(std::move(*opened), tips());
    core::Result<std::size_t> walked = std::size_t{1};
    if (!walker.ok()) {
      walked = std::move(walker).error();
    } else {
      while (walked.ok() && *walked > 0) {
        walked = (*walker)->next(4096, [](const ObjectId&, std::span<const ObjectId>) {});
      }
    }
    ASSERT_FALSE(walked.ok()) << c.name << ": the walk ended as if complete";
    EXPECT_NE(walked.error().report().find("The repository's commit-graph file is damaged."),
              std::string::npos)
        << c.name << ": " << walked.error().report();
  }
}

TEST_F(HistoryWalk, CommitsFromSeveralPacksDeltasAndADamagedPack) {
  // A second import makes a second pack.
  add_commits(1501, 300);
  load_commits();
  const auto expected = git_runs();
  ASSERT_EQ(tips().size(), 4u);
  EXPECT_EQ(walk_runs(4096), expected) << "two packs";
  // A third pack holding every commit again: each is walked once, whichever pack names it.
  fixture.git("repack -aq", "repo");
  EXPECT_EQ(walk_runs(4096), expected) << "the same commits in two packs";

  // One pack in which many commits are stored as deltas of others.
  fixture.git("repack -adfq --window=50 --depth=50", "repo");
  struct Entry {
    std::string id;
    std::uint64_t stored = 0;
    std::uint64_t offset = 0;
  };
  std::vector<Entry> whole;
  std::size_t deltas = 0;
  std::set<std::string> bases; // whole objects other commits are stored against
  std::string pack;
  for (const auto& file : fs::directory_iterator(repo() / ".git/objects/pack")) {
    if (file.path().extension() == ".pack") pack = file.path();
  }
  std::istringstream listed(fixture.sh("cd repo && git verify-pack -v " + pack));
  for (std::string line; std::getline(listed, line);) {
    std::istringstream fields(line);
    std::string id, type;
    std::uint64_t size = 0;
    Entry e;
    if (!(fields >> id >> type >> size >> e.stored >> e.offset) || type != "commit") continue;
    e.id = id;
    std::string depth, base;
    if (fields >> depth >> base) {
      ++deltas;
      bases.insert(base);
    } else {
      whole.push_back(e);
    }
  }
  ASSERT_GT(deltas, 100u);
  EXPECT_EQ(walk_runs(4096), expected) << "deltas";

  // A commit stored whole whose stream is damaged fails the walk with its id; nothing is made
  // up from the damaged bytes. It is no delta's base: the reading threads could otherwise meet
  // the damage first through a commit stored against it, and name that one.
  const std::string reachable = fixture.git("rev-list b0 b1 b2", "repo");
  const auto damaged = std::find_if(whole.begin(), whole.end(), [&](const Entry& e) {
    return e.stored > 16 && reachable.find(e.id) != std::string::npos && !bases.count(e.id);
  });
  ASSERT_NE(damaged, whole.end());
  fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
  {
    std::fstream bytes(pack, std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(damaged->offset + damaged->stored / 2);
    bytes.seekg(middle);
    char c = 0;
    bytes.read(&c, 1);
    bytes.seekp(middle);
    c = static_cast<char>(c ^ 0x5a);
    bytes.write(&c, 1);
  }
  auto opened = repository::open(repo());
  ASSERT_TRUE(opened.ok());
  auto walker = lazy_walk(std::move(*opened), tips());
  ASSERT_FALSE(walker.ok());
  EXPECT_NE(walker.error().report().find("read the commit " + damaged->id), std::string::npos)
      << walker.error().report();
}

} // namespace
} // namespace terminal_host::git
