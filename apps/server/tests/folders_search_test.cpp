// Folder searches and path lists on real folders: what a walk finds and passes over, the places
// and one-folder listings with their order and pages, the walk of a path list with its skips, the
// sharing of small lists in chunks, and fuzzy answers from a list.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "apps/server/terminal_host/folders/file_list.h"
#include "apps/server/terminal_host/folders/search.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "core/events/files_events.h"

namespace terminal_host::folders {
namespace {

namespace fs = std::filesystem;
namespace event = core::shared::event;
using core::shared::ServerEvent;
using test::TempFolder;

// Creates missing parent folders and replaces any content already there.
void touch(const fs::path &path, const std::string &content = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// `count` empty files named by number in a new folder.
void make_files(const fs::path &folder, std::size_t count) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < count; ++i) {
    // Six digits with leading zeros make name order equal to number order.
    const int fd = ::open((folder / fmt::format("{:06}", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    // A failed ASSERT leaves only this helper; the calling test goes on with fewer files.
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// The path goes to the shell without quotes, so it must not contain spaces.
void git_init(const fs::path &folder) {
  fs::create_directories(folder);
  ASSERT_EQ(std::system(("git init -q " + folder.string()).c_str()), 0);
}

// Gathers the events of one or more calls in the order sent, and the accessors read them back as
// rows. They use std::get, which throws when an event is of another kind, so an unexpected event
// fails the test.
struct Collected {
  std::vector<ServerEvent> events;
  Emit emit() {
    // The callback holds a pointer to this object, which must therefore stay alive and in place
    // while a search uses it. It answers true each time.
    return [this](ServerEvent e) {
      events.push_back(std::move(e));
      return true;
    };
  }
  std::vector<std::string> folder_paths() const {
    std::vector<std::string> out;
    for (const auto &e : events) {
      for (const auto &row : std::get<event::Folders>(e.value).folders) out.push_back(row.path);
    }
    return out;
  }
  std::vector<core::shared::PathRow> path_rows() const {
    std::vector<core::shared::PathRow> out;
    for (const auto &e : events) {
      const auto &rows = std::get<event::Paths>(e.value).rows;
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  }
  // Needs at least one event: back() on an empty vector is undefined.
  template <class E> const E &last() const { return std::get<E>(events.back().value); }
};

// Runs a search to its end and returns the paths of all its events joined. The last event must be
// marked done, and it is also the one that tells whether more could be had.
std::vector<std::string> found(const SearchRequest &request, const Scope &scope,
                               bool *more = nullptr) {
  std::atomic<bool> stop{false};
  Collected out;
  search(request, scope, stop, out.emit());
  EXPECT_TRUE(out.last<event::Folders>().done);
  if (more) *more = out.last<event::Folders>().more;
  return out.folder_paths();
}

TEST(FolderSearch, WalkFindsFoldersAndPassesOverWhatIsNotWorthWalking) {
  TempFolder temp;
  const fs::path home = temp.path() / "home";
  fs::create_directories(home / "src" / "payment-api");
  // "left-api" matches the query but lies below "node_modules", which the walk does not enter.
  fs::create_directories(home / "src" / "web" / "node_modules" / "left-api");
  git_init(home / "work");
  // This counts because "work" was made a repository first; "gen-api" is then passed over and
  // "kept-api" is not.
  touch(home / "work" / ".gitignore", "gen-api/\n");
  fs::create_directories(home / "work" / "gen-api");
  fs::create_directories(home / "work" / "kept-api");
  // The tag marks a cache folder. "cache-api" itself is still found, but "inner-api" below it is
  // not.
  touch(home / "cache-api" / "CACHEDIR.TAG");
  fs::create_directories(home / "cache-api" / "inner-api");
  fs::create_directories(home / ".hidden" / "dot-api");

  // No remembered places, so the walk below the home folder is the only source of results.
  const Places places{{}, home};
  const auto rows = found({1, "api", 0, 100}, places);
  // Compared as a set, because the order of the rows is not the point here.
  const std::set<std::string> got(rows.begin(), rows.end());
  EXPECT_EQ(got, (std::set<std::string>{(home / "src/payment-api").string(),
                                        (home / "work/kept-api").string(),
                                        (home / "cache-api").string()}));
  // Both words have to be met, and "src" is met by a parent folder: "payment-api" lies below it,
  // while "kept-api" does not.
  EXPECT_EQ(found({2, "src api", 0, 100}, places),
            (std::vector<std::string>{(home / "src/payment-api").string()}));
  // A query that starts with a dot brings up the dot folder, which the searches above passed over.
  EXPECT_EQ(found({3, ".hid", 0, 100}, places),
            (std::vector<std::string>{(home / ".hidden").string()}));

  // Limit used up with folders left to read: more.
  bool more = false;
  // Three folders match, so a limit of 1 ends the search early.
  EXPECT_EQ(found({4, "api", 0, 1}, places, &more).size(), 1u);
  EXPECT_TRUE(more);
}

TEST(FolderSearch, StoppedWalkSendsNothingMore) {
  TempFolder temp;
  fs::create_directories(temp.path() / "a-api");
  // The flag is set before the search begins. "a-api" would match, yet not even a closing event
  // may be sent.
  std::atomic<bool> stop{true};
  Collected out;
  search({1, "api", 0, 10}, Places{{}, temp.path()}, stop, out.emit());
  EXPECT_TRUE(out.events.empty());
}

TEST(FolderSearch, PlacesAndOneFolder) {
  TempFolder temp;
  const fs::path top = temp.path();
  for (auto name : {"beta", "Alpha", "alphabet", ".dot", "gamma"}) fs::create_directories(top / name);
  touch(top / "file");
  // A link to a folder is listed among the folders, under its own name.
  fs::create_symlink(top / "gamma", top / "link-to-gamma");
  const std::string t = top.string();

  // Limit 0: one empty, done event whatever the query.
  std::atomic<bool> stop{false};
  Collected none;
  search({9, "anything", 0, 0}, Places{}, stop, none.emit());
  ASSERT_EQ(none.events.size(), 1u);
  EXPECT_EQ(none.last<event::Folders>(), (event::Folders{9, {}, true, false}));

  // "gone" was never created and must drop out of the answers.
  const Places places{{top / "beta", top / "gone", top / "Alpha", top / "gamma"}, std::nullopt};
  // Starts as true, so the check for false below shows that the search really reported it.
  bool more = true;
  // An empty query returns the places in the order given, not sorted by name.
  EXPECT_EQ(found({1, "", 0, 10}, places, &more),
            (std::vector<std::string>{t + "/beta", t + "/Alpha", t + "/gamma"}));
  EXPECT_FALSE(more);
  // A blank query acts like an empty one. Skipping 1 and taking 1 of the three leaves "gamma",
  // hence more.
  EXPECT_EQ(found({1, " ", 1, 1}, places, &more), (std::vector<std::string>{t + "/Alpha"}));
  EXPECT_TRUE(more);

  // A path ending in a slash lists what is inside that folder. Upper and lower case sort together,
  // and the plain file and the dot folder are left out.
  EXPECT_EQ(found({1, t + "/", 0, 10}, places, &more),
            (std::vector<std::string>{t + "/Alpha", t + "/alphabet", t + "/beta", t + "/gamma",
                                      t + "/link-to-gamma"}));
  EXPECT_EQ(found({1, t + "/alpha", 0, 10}, places),
            (std::vector<std::string>{t + "/Alpha", t + "/alphabet"}));
  // Matching looks anywhere in the name, so "beta", "gamma" and the link are found by their "a" as
  // well.
  EXPECT_EQ(found({1, t + "/a", 0, 10}, places),
            (std::vector<std::string>{t + "/Alpha", t + "/alphabet", t + "/beta", t + "/gamma",
                                      t + "/link-to-gamma"}));
  EXPECT_EQ(found({1, t + "/.", 0, 10}, places), (std::vector<std::string>{t + "/.dot"}));
  // Skip 3, limit 2 of five: the last two, and nothing more.
  EXPECT_EQ(found({1, t + "/a", 3, 2}, places, &more),
            (std::vector<std::string>{t + "/gamma", t + "/link-to-gamma"}));
  EXPECT_FALSE(more);
}

TEST(FolderSearch, WithinAnOpenFolderPathsStayAsTyped) {
  TempFolder temp;
  touch(temp.path() / "README.md");
  fs::create_directories(temp.path() / "breadcrumbs");
  // The name contains "read" but also a control character, which keeps it out of the rows.
  touch(temp.path() / std::string("bad\x01read"));
  std::atomic<bool> stop{false};
  Collected out;
  // Rows keep the "./" that was typed. The match ignores case and may sit inside a name, as in
  // "breadcrumbs", and the order is not plain alphabetical: "README.md" comes first.
  search({5, "./read", 0, 10}, Within{temp.path().string(), std::nullopt}, stop, out.emit());
  EXPECT_EQ(out.path_rows(), (std::vector<core::shared::PathRow>{{"./README.md", true, false},
                                                                  {"./breadcrumbs", false, false}}));
  EXPECT_TRUE(out.last<event::Paths>().done);
  EXPECT_FALSE(out.last<event::Paths>().ranked);

  Collected homeless;
  // With no home folder known, "~/" cannot be resolved. The search still sends one event, without
  // rows, so the asker gets an answer.
  search({6, "~/", 0, 10}, Within{temp.path().string(), std::nullopt}, stop, homeless.emit());
  ASSERT_EQ(homeless.events.size(), 1u);
  EXPECT_TRUE(homeless.path_rows().empty());

  Collected home;
  // "~/" leads to the home folder given here, not to the open folder, which does not even exist.
  // These rows carry full paths instead of the typed "~".
  search({7, "~/RE", 0, 10}, Within{"/nowhere", temp.path().string()}, stop, home.emit());
  EXPECT_EQ(home.path_rows(),
            (std::vector<core::shared::PathRow>{{(temp.path() / "README.md").string(), true, false},
                                                {(temp.path() / "breadcrumbs").string(), false, false}}));
}

// Waits (generously) for the listing to end.
void wait_finished(FileList &list) {
  // The listing runs on its own, so the test sleeps on `changed` until `finished` is set under
  // this mutex. The limit turns a listing that never ends into a failure instead of a hang.
  std::unique_lock lock(list.state_mutex);
  ASSERT_TRUE(list.changed.wait_for(lock, std::chrono::minutes(5), [&] { return list.finished; }));
}

std::vector<std::pair<std::string, bool>> entries_of(FileList &list) {
  // The entries have a mutex of their own, held here for reading while they are copied out.
  std::shared_lock lock(list.entries_mutex);
  std::vector<std::pair<std::string, bool>> out;
  for (const auto &e : list.entries) out.emplace_back(e.path, e.file);
  return out;
}

TEST(FileList, WalkKeepsWhatAWindowWantsListed) {
  TempFolder temp;
  const fs::path root = temp.path() / "root";
  touch(root / "a" / "deep.txt");
  touch(root / "B");
  touch(root / "node_modules" / "x.js");
  touch(root / "__pycache__" / "x.pyc");
  touch(root / std::string("ctl\x01name"));
  touch(root / "a" / "node_modules"); // a file of that name is listed
  // Outside a repository a dot folder is listed but not entered, so "inside" must not show up.
  touch(root / ".config" / "inside");
  fs::create_directories(root / ".git");
  // The link is listed as a folder but not followed: there is no "link-a/deep.txt" in the result.
  // The dangling one counts as a file.
  fs::create_symlink(root / "a", root / "link-a");
  fs::create_symlink(root / "missing", root / "dangling");

  auto session = FileSession::start(root, std::nullopt, false);
  ASSERT_TRUE(session);
  wait_finished(*session->list());
  EXPECT_FALSE(session->list()->cut);
  // The top level comes first and the contents of its folders after it. Within a level names go by
  // byte value, which puts "B" before "a". ".git", "node_modules" as a folder, "__pycache__" and
  // the name with a control character are absent.
  const std::vector<std::pair<std::string, bool>> expected = {
      {".config", false}, {"B", true},        {"a", false},         {"dangling", true},
      {"link-a", false},  {"a/deep.txt", true}, {"a/node_modules", true}};
  EXPECT_EQ(entries_of(*session->list()), expected);

  // With the last argument true only files are kept. Folders are still walked, as "a/deep.txt"
  // shows.
  auto files = FileSession::start(root, std::nullopt, true);
  wait_finished(*files->list());
  EXPECT_EQ(entries_of(*files->list()),
            (std::vector<std::pair<std::string, bool>>{
                {"B", true}, {"dangling", true}, {"a/deep.txt", true}, {"a/node_modules", true}}));

  // In a repository dot folders are walked unless ignored.
  const fs::path repo = temp.path() / "repo";
  git_init(repo);
  touch(repo / ".gitignore", "skip/\n");
  touch(repo / ".github" / "ci.yml");
  touch(repo / "skip" / "x");
  auto in_repo = FileSession::start(repo, std::nullopt, false);
  wait_finished(*in_repo->list());
  // ".github" is entered here, unlike ".config" above; "skip" is ignored and so missing along with
  // its contents, and ".git" stays out in a repository too.
  EXPECT_EQ(entries_of(*in_repo->list()),
            (std::vector<std::pair<std::string, bool>>{
                {".github", false}, {".gitignore", true}, {".github/ci.yml", true}}));

  // A root that does not exist still gives a session, whose listing ends empty and is not marked
  // as cut.
  auto missing = FileSession::start(temp.path() / "nothing-here", std::nullopt, false);
  wait_finished(*missing->list());
  EXPECT_TRUE(entries_of(*missing->list()).empty());
  EXPECT_FALSE(missing->list()->cut);
  // A path that is not valid UTF-8 gives no session at all.
  EXPECT_FALSE(FileSession::start(fs::path("/tmp/\xff"), std::nullopt, false));
}

TEST(FileList, SmallListsAreSharedInChunks) {
  TempFolder temp;
  struct Case {
    std::size_t files;
    std::size_t capacity;
    // The number of rows expected in each event, in order; an empty vector means that no event is
    // sent.
    std::vector<std::size_t> chunks;
  };
  // 12,000 files split into 5,000 + 5,000 + 2,000. At exactly 10,000 a third, empty chunk carries
  // the done mark, and an empty folder likewise gets one empty chunk.
  const std::vector<Case> cases = {
      {12'000, kFileListMost, {5'000, 5'000, 2'000}},
      {10'000, kFileListMost, {5'000, 5'000, 0}},
      {0, kFileListMost, {0}},
      {20'001, kFileListMost, {}}, // too large to share: searched on the host
      {300, 100, {}},              // cut: incomplete, so not shared
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.files);
    const fs::path root = temp.path() / std::to_string(c.files);
    make_files(root, c.files);
    // The capacity is passed in so that a list of 300 files can overflow at 100 without a huge
    // fixture.
    auto session = FileSession::start(root, std::nullopt, false, c.capacity);
    wait_finished(*session->list());
    Collected out;
    share(session->list(), out.emit());
    std::vector<std::size_t> chunks;
    for (const auto &e : out.events) {
      const auto &list = std::get<event::PathList>(e.value);
      chunks.push_back(list.rows.size());
      // Comparing addresses picks out the last event: that one must be marked done and none before
      // it.
      EXPECT_EQ(list.done, &e == &out.events.back());
    }
    EXPECT_EQ(chunks, c.chunks);
  }
}

TEST(FileList, AnswersRankTheListAndNarrow) {
  TempFolder temp;
  // Four of these paths contain "main"; "readme.md" does not and serves as the one to leave out.
  for (auto path : {"domain/lib.rs", "src/main.rs", "a/b/main.rs", "a/main.rs", "readme.md"}) {
    touch(temp.path() / path);
  }
  auto session = FileSession::start(temp.path(), std::nullopt, true);
  wait_finished(*session->list());
  std::atomic<bool> stop{false};
  Collected out;
  answer(session->list(), {3, "main", 0, 10}, stop, out.emit());
  ASSERT_EQ(out.events.size(), 1u);
  const auto &paths = out.last<event::Paths>();
  EXPECT_TRUE(paths.done && paths.ranked && !paths.more && !paths.cut);
  std::vector<std::string> rows;
  for (const auto &row : paths.rows) rows.push_back(row.path);
  // "domain/lib.rs" comes last: it has "main" only inside a folder name, while the other three
  // have a file called "main.rs".
  EXPECT_EQ(rows, (std::vector<std::string>{"a/main.rs", "src/main.rs", "a/b/main.rs", "domain/lib.rs"}));

  Collected page;
  // Skipping 1 and taking 2 of the four matches leaves one over, so more is set.
  answer(session->list(), {4, "main", 1, 2}, stop, page.emit());
  EXPECT_EQ(page.last<event::Paths>().rows.size(), 2u);
  EXPECT_TRUE(page.last<event::Paths>().more);

  // "mai" then "main" narrows to the earlier matches; "man" starts over.
  Collected narrow;
  answer(session->list(), {5, "mai", 0, 10}, stop, narrow.emit());
  // The list remembers the last query together with the indexes of its matches, which a longer
  // query can start from.
  EXPECT_EQ(session->list()->narrowing->query, "mai");
  EXPECT_EQ(session->list()->narrowing->indexes->size(), 4u);
  answer(session->list(), {6, "main", 0, 10}, stop, narrow.emit());
  EXPECT_EQ(narrow.last<event::Paths>().rows.size(), 4u);
  // "rea" does not continue "main", and "readme.md" was not among the remembered matches. A search
  // limited to those would find nothing, so one row proves that the whole list was read again.
  answer(session->list(), {7, "rea", 0, 10}, stop, narrow.emit());
  EXPECT_EQ(narrow.last<event::Paths>().rows.size(), 1u);

  Collected stopped;
  // The flag is shared by all the calls above, so it is set only for the last one.
  stop = true;
  answer(session->list(), {8, "main", 0, 10}, stop, stopped.emit());
  EXPECT_TRUE(stopped.events.empty());
}

TEST(FileList, AFullListIsCut) {
  TempFolder temp;
  const fs::path root = temp.path() / "many";
  // One file more than the list holds. Numbering starts at 0, so the last file is named after
  // kFileListMost itself.
  make_files(root, kFileListMost + 1);
  auto session = FileSession::start(root, std::nullopt, false);
  wait_finished(*session->list());
  EXPECT_TRUE(session->list()->cut);
  // The count stops at the limit, although the walk met one more file.
  EXPECT_EQ(session->list()->count.load(), kFileListMost);
  std::atomic<bool> stop{false};
  Collected out;
  // The one file left out is not found.
  answer(session->list(), {1, "200000", 0, 5}, stop, out.emit());
  // The answer passes the cut mark on even without rows, so an empty result can be told from a
  // complete search that found nothing.
  EXPECT_TRUE(out.last<event::Paths>().cut);
  EXPECT_TRUE(out.last<event::Paths>().rows.empty());
}

} // namespace
} // namespace terminal_host::folders
