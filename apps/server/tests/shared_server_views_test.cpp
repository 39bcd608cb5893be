// A window's views: the per-window limits with their refusals, the fair wait over the views'
// queues, the hand-over of work to a view's task, and the search stream that serves views of its
// own, reached through the native client over real QUIC.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <functional>
#include <map>
#include <set>

#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/shared_server/views/worktree_diffs.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "client/shared_client/client.h"
#include "core/events/files_events.h"
#include "core/events/history_events.h"
#include "core/events/kamal_events.h"
#include "core/events/worktree_events.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;
using shared_server::ConnectionViews;

std::shared_ptr<shared_server::SessionHost> no_terminals() {
  return shared_server::host_without_terminals("/tmp");
}

// Every event the views hold now, by the id it answers, with the error it carries.
std::map<std::uint32_t, std::string> drain(ConnectionViews &views) {
  std::map<std::uint32_t, std::string> errors;
  while (auto e = views.try_next()) {
    std::visit(
        [&](const auto &v) {
          using E = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<E, event::FilesOpened>) errors[v.files] = v.error.value_or("");
          if constexpr (std::is_same_v<E, event::WorktreeFiles>) errors[v.diff] = v.error.value_or("");
          if constexpr (std::is_same_v<E, event::HistoryOpened>) {
            errors[v.history] = v.error.value_or("");
          }
          if constexpr (std::is_same_v<E, event::KamalLogLines>) errors[v.logs] = v.error.value_or("");
        },
        e->value);
  }
  return errors;
}

struct Limited {
  const char *name;
  std::size_t limit;
  std::function<ClientCommand(std::uint32_t)> open;
  std::string_view refusal;
};

class ViewLimit : public ::testing::TestWithParam<Limited> {};

TEST_P(ViewLimit, OneMoreIsRefusedWithItsMessageWhileReopeningAnIdIsNot) {
  const Limited &kind = GetParam();
  ConnectionViews views(no_terminals());
  for (std::uint32_t id = 1; id <= kind.limit; ++id) EXPECT_FALSE(views.handle(kind.open(id)));
  auto answers = drain(views);
  ASSERT_EQ(answers.size(), kind.limit);
  for (const auto &[id, error] : answers) EXPECT_NE(error, kind.refusal) << id;

  const auto extra = static_cast<std::uint32_t>(kind.limit + 1);
  EXPECT_FALSE(views.handle(kind.open(extra)));
  EXPECT_EQ(drain(views)[extra], kind.refusal);

  // Reopening an open id replaces that view: never refused.
  EXPECT_FALSE(views.handle(kind.open(1)));
  EXPECT_NE(drain(views)[1], kind.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Views, ViewLimit,
    ::testing::Values(
        Limited{"FilesBlocks", 4,
                [](std::uint32_t id) { return ClientCommand(command::OpenFiles{id, "/tmp", {}}); },
                shared_server::kTooManyFilesBlocks},
        Limited{"Diffs", 4,
                [](std::uint32_t id) {
                  command::OpenCommitDiff open;
                  open.diff = id;
                  return ClientCommand(open);
                },
                shared_server::kTooManyDiffs},
        Limited{"Histories", 4,
                [](std::uint32_t id) {
                  command::OpenHistory open;
                  open.history = id;
                  return ClientCommand(open);
                },
                shared_server::kTooManyHistories}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Views, ANinthFollowedLogIsRefusedUntilOneCloses) {
  ConnectionViews views(no_terminals());
  auto open = [](std::uint32_t id) {
    command::OpenKamalLogs logs;
    logs.logs = id;
    return ClientCommand(logs);
  };
  for (std::uint32_t id = 1; id <= 9; ++id) views.handle(open(id));
  EXPECT_EQ(views.followed_logs(), 8u);
  const ClientCommand close(command::CloseKamalLogs{3});
  views.handle(close);
  views.handle(open(10));
  EXPECT_EQ(views.followed_logs(), 8u);
  auto answers = drain(views);
  EXPECT_EQ(answers[9], shared_server::kTooManyLogs);
  EXPECT_NE(answers[10], shared_server::kTooManyLogs);
}

TEST(Views, ARefusalMeetingAFullQueueIsTheImmediateReplyAndChangesNothing) {
  ConnectionViews views(no_terminals());
  // Four answers and four refusals fill the Files blocks' queue of 8; the ninth answer cannot
  // wait there, so it is the command's own reply.
  for (std::uint32_t id = 1; id <= 8; ++id) {
    EXPECT_FALSE(views.handle(ClientCommand(command::OpenFiles{id, "/tmp", {}})));
  }
  const auto ninth = views.handle(ClientCommand(command::OpenFiles{9, "/tmp", {}}));
  ASSERT_TRUE(ninth.has_value());
  const auto *refused = std::get_if<event::FilesOpened>(&ninth->value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->files, 9u);
  EXPECT_EQ(refused->error, shared_server::kTooManyFilesBlocks);
  EXPECT_EQ(views.files_blocks(), 4u);
  EXPECT_EQ(drain(views).size(), 8u);
}

// A window that keeps asking a Files block for files and never reads the answers: once the
// block's task waits for the window and the requests it holds fill their bound, further ones are
// refused at once with a clear error, nothing queues without bound, and every request taken is
// answered once the window reads. Everything runs on one loop (the blocking work too), so the
// count is exact.
TEST(Views, AFilesBlockWhoseWindowDoesNotReadRefusesRequestsPastItsBound) {
  TempFolder folder;
  asio::io_context context;
  auto host = no_terminals();
  auto executor = context.get_executor();
  ConnectionViews views(host, shared_server::served_views(executor, executor, *host));
  EXPECT_FALSE(views.handle(ClientCommand(command::OpenFiles{1, folder.path().string(), {}})));
  context.poll();

  auto read = [](std::size_t n) {
    command::ReadFile r;
    r.files = 1;
    r.path = "missing-" + std::to_string(n);
    return ClientCommand(r);
  };
  constexpr std::size_t kTries = 4096;
  std::optional<ServerEvent> refused;
  std::size_t taken = 0;
  for (; taken < kTries && !refused; ++taken) {
    refused = views.handle(read(taken));
    context.poll();
  }
  ASSERT_TRUE(refused) << "no request of " << kTries << " was refused";
  --taken; // the refused one
  const auto *busy = std::get_if<event::FileText>(&refused->value);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->files, 1u);
  EXPECT_EQ(busy->path, "missing-" + std::to_string(taken));
  EXPECT_EQ(busy->error, shared_server::kFilesBlockBusy);
  // The window's queue, the block's inputs and its waiting requests: a few dozen at most.
  EXPECT_LE(taken, 64u);
  command::ListFolder list;
  list.files = 1;
  list.path = "";
  const auto list_refused = views.handle(ClientCommand(list));
  ASSERT_TRUE(list_refused);
  const auto *list_busy = std::get_if<event::FolderListed>(&list_refused->value);
  ASSERT_NE(list_busy, nullptr);
  EXPECT_EQ(list_busy->error, shared_server::kFilesBlockBusy);

  // The window reads now: every request taken gets its own answer.
  std::set<std::string> answered;
  for (;;) {
    bool read_any = false;
    while (auto e = views.try_next()) {
      read_any = true;
      if (const auto *text = std::get_if<event::FileText>(&e->value)) {
        EXPECT_NE(text->error, shared_server::kFilesBlockBusy);
        answered.insert(text->path);
      }
    }
    if (context.poll() == 0 && !read_any) break;
  }
  EXPECT_EQ(answered.size(), taken);
  views.handle(ClientCommand(command::CloseFiles{1}));
  context.poll();
}

// A request about a view this window never opened gets one answer that says so, whatever kind
// of view it names; before, it was dropped and the window waited for ever.
TEST(Views, ARequestAboutAViewThatIsNotOpenIsAnsweredThatItIsNot) {
  command::ReadFile read_file;
  read_file.files = 5;
  read_file.path = "a.txt";
  command::ListFolder list_folder;
  list_folder.files = 5;
  command::ReadHistory read_history;
  read_history.history = 6;
  read_history.count = 50;
  command::FindHistory find;
  find.history = 6;
  find.request = 1;
  find.query = "abc";
  command::ReadWorktreeTexts texts;
  texts.diff = 7;
  texts.paths = {"src/a.c"};
  const struct Case {
    const char *name;
    ClientCommand request;
    std::string_view answer;
    std::string_view error;
  } cases[] = {
      {"ReadFile", ClientCommand(read_file), "FileText", shared_server::kFilesBlockNotOpen},
      {"ListFolder", ClientCommand(list_folder), "FolderListed", shared_server::kFilesBlockNotOpen},
      {"ReadHistory", ClientCommand(read_history), "HistoryOpened", shared_server::kHistoryNotOpen},
      {"FindHistory", ClientCommand(find), "HistoryOpened", shared_server::kHistoryNotOpen},
      {"ReadHistoryRefs", ClientCommand(command::ReadHistoryRefs{6}), "HistoryOpened",
       shared_server::kHistoryNotOpen},
      {"ReadWorktreeTexts", ClientCommand(texts), "WorktreeTexts", shared_server::kDiffNotOpen},
  };
  for (const Case &c : cases) {
    ConnectionViews views(no_terminals());
    std::vector<ServerEvent> told;
    if (auto reply = views.handle(c.request)) told.push_back(std::move(*reply));
    while (auto e = views.try_next()) told.push_back(std::move(*e));
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_EQ(told[0].name(), c.answer) << c.name;
    std::optional<std::string> error;
    std::visit(
        [&](const auto &v) {
          if constexpr (requires { error = v.error; }) error = v.error;
        },
        told[0].value);
    EXPECT_EQ(error.value_or(""), c.error) << c.name;
  }
}

TEST(Views, CommandsOfOtherKindsChangeNothing) {
  ConnectionViews views(no_terminals());
  EXPECT_FALSE(views.handle(ClientCommand(command::SetDefaultFolder{"/tmp"})));
  EXPECT_FALSE(views.handle(ClientCommand(command::ListWorktrees{})));
  EXPECT_FALSE(views.try_next());
}

TEST(Views, NoBusyViewIsAlwaysFirst) {
  std::map<std::string, int> first;
  for (int round = 0; round < 200; ++round) {
    ConnectionViews views(no_terminals());
    views.handle(ClientCommand(command::ReadCommit{1, {}, {}}));
    command::RunKamal run;
    run.run = 1;
    views.handle(ClientCommand(run));
    auto e = views.try_next();
    ASSERT_TRUE(e);
    ++first[std::string(e->name())];
  }
  EXPECT_GT(first["Commit"], 50);
  EXPECT_GT(first["KamalRunEnded"], 50);
}

TEST(Views, AViewsTaskGetsItsWorkInOrderAndItsStopWhenItCloses) {
  std::optional<shared_server::ViewStart> started;
  shared_server::ViewServices services;
  services.files = [&](shared_server::ViewStart start) { started.emplace(std::move(start)); };
  ConnectionViews views(no_terminals(), std::move(services));
  views.handle(ClientCommand(command::OpenFiles{5, "/tmp", {}}));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->id, 5u);
  command::ListFolder list;
  list.files = 5;
  list.path = "src";
  views.handle(ClientCommand(list));
  command::ListFolder elsewhere = list;
  elsewhere.files = 6; // no such block: dropped
  views.handle(ClientCommand(elsewhere));

  auto work = started->work.try_recv();
  ASSERT_TRUE(work);
  EXPECT_EQ(std::get<command::ListFolder>(work->value).path, "src");
  EXPECT_FALSE(started->work.try_recv());
  EXPECT_FALSE(started->stop->load());
  views.handle(ClientCommand(command::CloseFiles{5}));
  EXPECT_TRUE(started->stop->load());
  EXPECT_FALSE(await(started->work.recv())); // the work queue has ended
}

TEST(Views, ViewCommandsOnTheCommandStreamGoToTheConnectionsViews) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    command::FindFolders find;
    find.request = 4;
    find.query = "";
    find.limit = 10;
    // Named, not temporaries inside the co_await: GCC 12 destroys such temporaries twice.
    const ClientCommand search(find);
    const ClientCommand open_paths(command::OpenPaths{std::nullopt, "/tmp", false});
    EXPECT_TRUE(co_await client->commands.send(search));
    EXPECT_TRUE(co_await client->commands.send(open_paths));
    auto first = co_await client->commands.next();
    auto second = co_await client->commands.next();
    EXPECT_TRUE(first.ok() && second.ok());
    if (!first || !second) co_return;
    // The search answers from its queue, the path set at once: either may come first.
    const bool folders_first = std::holds_alternative<event::Folders>(first->value);
    const ServerEvent &folders = folders_first ? *first : *second;
    const ServerEvent &paths = folders_first ? *second : *first;
    const auto *found = std::get_if<event::Folders>(&folders.value);
    EXPECT_TRUE(found && found->request == 4 && found->done);
    const auto *opened = std::get_if<event::PathsOpened>(&paths.value);
    EXPECT_TRUE(opened && opened->home == "/tmp");
  });
}

// The native client sends view commands on its search stream; the host answers there, with the
// search stream's own views.
TEST(SearchStream, ServesTheNativeClientsViewsWithTheirLimits) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    shared_client::ClientConfig config;
    config.server = rig->server().local_addr();
    config.server_name = "localhost";
    config.auth_token = kToken;
    shared_client::ConnectOptions options;
    options.certificate_pem = rig->certificate_pem();
    auto connected = co_await shared_client::Client::connect_raw_with(config, std::move(options));
    EXPECT_TRUE(connected.ok()) << connected.error().joined();
    if (!connected) co_return;
    auto &client = *connected;

    command::FindFolders find;
    find.request = 3;
    find.query = "";
    find.limit = 10;
    ClientCommand search(find);
    EXPECT_TRUE(co_await client.commands.send(std::move(search)));
    for (std::uint32_t id = 1; id <= 5; ++id) {
      ClientCommand open(command::OpenFiles{id, "/tmp", {}});
      EXPECT_TRUE(co_await client.commands.send(std::move(open)));
    }

    bool searched = false;
    std::map<std::uint32_t, std::string> opened;
    while (!searched || opened.size() < 5) {
      auto e = co_await client.events.recv();
      EXPECT_TRUE(e.has_value());
      if (!e) break;
      if (const auto *folders = std::get_if<event::Folders>(&e->value)) {
        searched = folders->request == 3 && folders->done;
      } else if (const auto *files = std::get_if<event::FilesOpened>(&e->value)) {
        opened[files->files] = files->error.value_or("");
      }
    }
    EXPECT_EQ(opened[5], shared_server::kTooManyFilesBlocks);
    // Served there as on the command stream: the four blocks open, with no error.
    for (std::uint32_t id = 1; id <= 4; ++id) EXPECT_EQ(opened[id], "") << "block " << id;
    (void)co_await std::move(client).shutdown();
  });
}

} // namespace
} // namespace terminal_host::test
