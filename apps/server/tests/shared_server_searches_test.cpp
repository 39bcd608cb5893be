// Folder and path searches through the native service, over QUIC on 127.0.0.1, with a real
// session manager whose state folder and home folder are temporary: the recent folders it loads
// beside its workspace, a walk of the home folder, a newer search stopping an older one, and a
// path list opened, shared in chunks, ranked and listed relative to the home folder; and a newer
// search stopping an older one.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <thread>

#include "apps/server/terminal_host/files/read.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "core/commands/folder_commands.h"
#include "core/events/files_events.h"

namespace terminal_host::test {
namespace {

namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;

void make_folders(const fs::path &home) {
  for (auto folder : {"src/payment-api", "src/web/node_modules/left-api", "cache/inner-api",
                      "one", "two", "three", "work/ignored-api"}) {
    fs::create_directories(home / folder);
  }
  std::ofstream(home / "cache" / "CACHEDIR.TAG");
  ASSERT_EQ(std::system(("git init -q " + (home / "work").string()).c_str()), 0);
  std::ofstream(home / "work" / ".gitignore") << "ignored-api/\n";
}

// Three folders visited: "two" most often, "one" once an hour ago, "three" once just now.
void write_visits(const fs::path &state, const fs::path &home) {
  fs::create_directories(state);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::ofstream(state / "recent-folders.json")
      << fmt::format(R"({{"version":1,"folders":[{{"path":"{0}/one","rank":1,"last":{1}}},)"
                     R"({{"path":"{0}/two","rank":5,"last":{2}}},)"
                     R"({{"path":"{0}/three","rank":1.5,"last":{2}}}]}})",
                     home.string(), now - 7200, now);
}

ClientCommand find_folders(std::uint32_t request, std::string query) {
  command::FindFolders find;
  find.request = request;
  find.query = std::move(query);
  find.limit = 100;
  return ClientCommand(find);
}

ClientCommand find_paths(std::uint32_t request, std::string query) {
  command::FindPaths find;
  find.request = request;
  find.query = std::move(query);
  find.limit = 10;
  return ClientCommand(find);
}

// The rows of one folder search, through its done event.
asio::awaitable<std::vector<std::string>> folders_of(Channel &channel, std::uint32_t request) {
  std::vector<std::string> rows;
  while (true) {
    auto e = co_await next_answer(channel);
    EXPECT_TRUE(e.ok());
    if (!e) co_return rows;
    const auto *folders = std::get_if<event::Folders>(&e->value);
    if (!folders) continue;
    EXPECT_EQ(folders->request, request);
    for (const auto &row : folders->folders) rows.push_back(row.path);
    if (folders->done) co_return rows;
  }
}

TEST(Searches, FindFoldersRanksRecentFoldersAndWalksHome) {
  TempFolder home;
  make_folders(home.path());
  const fs::path state = home.path() / ".state";
  write_visits(state, home.path());
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home, state / "workspace.json");
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    const std::string h = home.path().string();

    const ClientCommand places = find_folders(1, "");
    auto sent_places = co_await client->commands.send(places);
    EXPECT_TRUE(sent_places.ok());
    const auto ranked = co_await folders_of(client->commands, 1);
    EXPECT_EQ(ranked, (std::vector<std::string>{h + "/two", h + "/three", h + "/one"}));

    const ClientCommand walk = find_folders(2, "api");
    auto sent_walk = co_await client->commands.send(walk);
    EXPECT_TRUE(sent_walk.ok());
    const auto walked = co_await folders_of(client->commands, 2);
    EXPECT_EQ(walked, (std::vector<std::string>{h + "/src/payment-api"}));
  });
}

// The next event of a window's views, waiting for it; none after the event deadline.
std::optional<ServerEvent> next_view_event(shared_server::ConnectionViews &views) {
  const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
  while (true) {
    if (auto e = views.try_next()) return e;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || !views.wake()->wait_for(deadline - now)) return std::nullopt;
  }
}

// Searches run one at a time: once a newer search has come, the older one stops, and nothing of
// it follows the newer one's first answer.
TEST(Searches, ANewerSearchStopsTheOlderOne) {
  TempFolder home;
  for (int i = 0; i < 300; ++i) fs::create_directories(home.path() / fmt::format("d{}/x{}", i, i));
  fs::create_directories(home.path() / "a-api");
  shared_server::ViewServices services;
  services.searches = true;
  shared_server::ConnectionViews views(shared_server::host_without_terminals(home.path().string()),
                                      std::move(services));
  EXPECT_FALSE(views.handle(find_folders(1, "x")));
  EXPECT_FALSE(views.handle(find_folders(2, "api")));
  std::vector<event::Folders> answers;
  while (answers.empty() || answers.back().request != 2 || !answers.back().done) {
    auto e = next_view_event(views);
    ASSERT_TRUE(e) << "no answer";
    answers.push_back(std::get<event::Folders>(e->value));
  }
  std::size_t first_newer = 0;
  while (answers[first_newer].request != 2) ++first_newer;
  std::vector<core::shared::FolderRow> found;
  for (std::size_t i = first_newer; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].request, 2u);
    found.insert(found.end(), answers[i].folders.begin(), answers[i].folders.end());
  }
  EXPECT_EQ(found, (std::vector<core::shared::FolderRow>{{(home.path() / "a-api").string(), false}}));
}

// A tree of 12,000 entries: a path list of three chunks, "files" and 11,995 empty files in it, and
// "src/main.rs", "domain/lib.rs".
void make_path_tree(const fs::path &root) {
  fs::create_directories(root / "files");
  for (int i = 0; i < 11'995; ++i) {
    const int fd = ::open((root / "files" / fmt::format("{:05}", i)).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  for (auto path : {"src/main.rs", "domain/lib.rs"}) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path);
  }
}

TEST(Searches, PathListsAreSharedRankedAndListed) {
  TempFolder home;
  const fs::path root = home.path() / "fixture";
  make_path_tree(root);
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;

    const ClientCommand early = find_paths(1, "main");
    auto sent_early = co_await client->commands.send(early);
    EXPECT_TRUE(sent_early.ok());
    auto none = co_await next_answer(client->commands);
    EXPECT_TRUE(none.ok() && std::get<event::Paths>(none->value) == (event::Paths{1, {}, true}));

    const ClientCommand open(command::OpenPaths{std::nullopt, root.string(), false});
    auto sent_open = co_await client->commands.send(open);
    EXPECT_TRUE(sent_open.ok());
    std::vector<std::size_t> chunks;
    bool opened = false;
    while (true) {
      auto e = co_await next_answer(client->commands);
      EXPECT_TRUE(e.ok());
      if (!e) co_return;
      if (const auto *paths = std::get_if<event::PathsOpened>(&e->value)) {
        EXPECT_TRUE(chunks.empty());
        EXPECT_EQ(*paths, (event::PathsOpened{root.string(), home.path().string()}));
        opened = true;
      } else if (const auto *list = std::get_if<event::PathList>(&e->value)) {
        EXPECT_TRUE(opened);
        chunks.push_back(list->rows.size());
        if (list->done) break;
      }
    }
    EXPECT_EQ(chunks, (std::vector<std::size_t>{5000, 5000, 2000}));

    const ClientCommand ranked = find_paths(2, "main");
    auto sent_ranked = co_await client->commands.send(ranked);
    EXPECT_TRUE(sent_ranked.ok());
    auto answer = co_await next_answer(client->commands);
    EXPECT_TRUE(answer.ok());
    if (!answer) co_return;
    const auto &paths = std::get<event::Paths>(answer->value);
    EXPECT_TRUE(paths.ranked && paths.done);
    // The name match first; then the folder "domain" (its name holds "main"), then its file.
    std::vector<std::string> ranked_paths;
    for (const auto &row : paths.rows) ranked_paths.push_back(row.path);
    EXPECT_EQ(ranked_paths, (std::vector<std::string>{"src/main.rs", "domain", "domain/lib.rs"}));

    const ClientCommand home_listing = find_paths(3, "~/");
    auto sent_home_listing = co_await client->commands.send(home_listing);
    EXPECT_TRUE(sent_home_listing.ok());
    auto listed = co_await next_answer(client->commands);
    EXPECT_TRUE(listed.ok());
    if (!listed) co_return;
    const auto &rows = std::get<event::Paths>(listed->value).rows;
    EXPECT_EQ(rows, (std::vector<core::shared::PathRow>{
                        {(home.path() / "fixture").string(), false, false}}));

    const ClientCommand missing(command::OpenPaths{std::nullopt, "/no/such/folder", false});
    auto sent_missing = co_await client->commands.send(missing);
    EXPECT_TRUE(sent_missing.ok());
    auto refused = co_await next_answer(client->commands);
    EXPECT_TRUE(refused.ok() && std::get<event::PathsOpened>(refused->value) == event::PathsOpened{});
  });
}

// A path list waits for its walk to end and for its window to take each chunk; a search waits
// for the window to read. Saves, Files blocks and histories of every window share the host's
// blocking pool: two windows whose path lists and searches wait on windows that never read must
// leave that pool free, here a pool of two threads, one for each of them.
TEST(Searches, WaitingPathListsHoldNoThreadOfTheBlockingPool) {
  TempFolder home;
  const fs::path root = home.path() / "fixture";
  make_path_tree(root);
  asio::thread_pool blocking(2);
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::thread loop_thread([&loop] { loop.run(); });

  auto writes = file_writes::FileWrites::make();
  std::vector<std::unique_ptr<shared_server::ConnectionViews>> windows;
  for (int i = 0; i < 2; ++i) {
    shared_server::ViewServices services;
    services.searches = true;
    services.saves = shared_server::SaveService{writes, loop.get_executor(), blocking.get_executor()};
    windows.push_back(std::make_unique<shared_server::ConnectionViews>(
        shared_server::host_without_terminals(home.path().string()), std::move(services)));
    auto &views = *windows.back();
    auto opened = views.handle(ClientCommand(command::OpenPaths{std::nullopt, root.string(), false}));
    EXPECT_TRUE(opened && std::holds_alternative<event::PathsOpened>(opened->value));
    for (std::uint32_t request = 1; request <= 4; ++request) views.handle(find_paths(request, "main"));
  }

  // A save of a third window, answered only once its commit has run on the pool.
  const fs::path file = home.path() / "note.txt";
  std::ofstream(file) << "old";
  const auto read = files::read_event(1, home.path(), "note.txt");
  ASSERT_TRUE(read.text.edit);
  const auto wake = std::make_shared<core::async::Notify>();
  shared_server::ViewQueue<ServerEvent> saved(4, wake);
  {
    shared_server::ConnectionWrites save(
        shared_server::SaveService{writes, loop.get_executor(), blocking.get_executor()},
        saved.sender, wake);
    EXPECT_FALSE(save.begin(command::BeginFileWrite{1, 7, "note.txt", read.text.edit->revision, 3},
                            home.path())
                     .error);
    EXPECT_FALSE(save.chunk(command::FileWriteChunk{7, 0, "new"}).error);
    EXPECT_FALSE(save.commit(command::CommitFileWrite{7}));
    std::optional<ServerEvent> answer;
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    while (!(answer = saved.receiver.try_recv()) && std::chrono::steady_clock::now() < deadline) {
      wake->wait_for(deadline - std::chrono::steady_clock::now());
    }
    ASSERT_TRUE(answer) << "the save never finished";
    const auto *done = std::get_if<event::FileWrite>(&answer->value);
    ASSERT_NE(done, nullptr);
    EXPECT_FALSE(done->error) << *done->error;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  }

  windows.clear();
  work.reset();
  loop_thread.join();
}

} // namespace
} // namespace terminal_host::test
