// Workflow source snapshots through a window's views, on a real event loop and blocking pool: a
// Temporal Go repository is listed with its commit and bases, read at its revision, watched and
// edited (one change notice with a new revision), and a read at the old revision is stale and
// ends the snapshot; Terraform snapshots live beside the workflow ones; a newer open closes the
// older one; a fifth load waits for one of the host's four scan permits.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>

#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/workflow_sources/snapshot.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/temporal_repository.h"
#include "core/async/notified_for.h"
#include "core/events/workflow_events.h"

namespace terminal_host::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
using namespace std::chrono_literals;
using shared_server::ConnectionViews;
using shared_server::ClientCommand;
using shared_server::ServerEvent;

// Long enough to fire only on a real hang.
constexpr auto kHang = 60s;

using host_test::kTemporalGoWorker;

struct SourcesRig {
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::optional<ConnectionViews> window{std::in_place, shared_server::host_without_terminals("/tmp"),
                                        services()};
  ConnectionViews &views = *window;

  shared_server::ViewServices services() {
    shared_server::ViewServices out;
    out.sources = shared_server::SourcesService{io.get_executor(), blocking.get_executor()};
    return out;
  }
  // Runs the test body on the event loop, then closes the window so its snapshots' tasks end.
  void run(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await body();
          window.reset();
        },
        asio::detached);
    io.run();
    blocking.join();
  }
};

// The next event of kind E of the views, passing over others; none on a hang.
template <class E> asio::awaitable<std::optional<E>> next_of(ConnectionViews &views) {
  for (;;) {
    while (auto e = views.try_next()) {
      if (auto *wanted = std::get_if<E>(&e->value)) co_return std::move(*wanted);
    }
    if (!co_await core::async::notified_for(*views.wake(), kHang)) {
      ADD_FAILURE() << "no " << E::kName << " came";
      co_return std::nullopt;
    }
  }
}

ClientCommand open_sources(std::uint32_t snapshot, const fs::path &root, std::vector<std::string> languages) {
  command::OpenWorkflowSources open;
  open.snapshot = snapshot;
  open.root = root.native();
  open.languages = std::move(languages);
  return ClientCommand(open);
}

ClientCommand read_sources(std::uint32_t snapshot, std::string revision, std::vector<std::string> paths) {
  return ClientCommand(command::ReadWorkflowSources{snapshot, std::move(revision), std::move(paths), false});
}

TEST(SourceSnapshots, ListReadWatchEditAndStaleRead) {
  host_test::GitFixture fixture;
  const fs::path repo = host_test::temporal_go_repository(fixture, "repo");
  fixture.write("repo/util.go", "package app\n\nfunc Edited() {}\n");

  SourcesRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    auto &views = rig.views;
    EXPECT_FALSE(views.handle(open_sources(1, repo, {"go"})));
    auto opened = co_await next_of<event::WorkflowSourcesOpened>(views);
    if (!opened) co_return;
    EXPECT_FALSE(opened->error) << *opened->error;
    std::vector<std::string> paths;
    for (const auto &entry : opened->files) paths.push_back(entry.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"go.mod", "util.go", "worker.go"}));
    EXPECT_EQ(opened->root, repo.native());
    EXPECT_TRUE(opened->commit && opened->commit->size() == 7);
    EXPECT_TRUE(opened->place.has_value());
    EXPECT_EQ(opened->bases, (std::vector<workflow_sources::SourceBase>{{"util.go", "package app\n"}}));

    EXPECT_FALSE(views.handle(read_sources(1, opened->revision, {"worker.go", "go.mod"})));
    auto texts = co_await next_of<event::WorkflowSourceTexts>(views);
    EXPECT_TRUE(texts && !texts->error && texts->files.size() == 2 && texts->files[0].text == kTemporalGoWorker);

    // The first watch of an unchanged folder says nothing; an edit gives one notice.
    EXPECT_FALSE(views.handle(ClientCommand(command::WatchWorkflowSources{1, {"worker.go", "util.go"}})));
    const std::string edited = kTemporalGoWorker + "\nfunc Run() {}\n";
    fixture.write("repo/worker.go", edited);
    auto changed = co_await next_of<event::WorkflowSourcesChanged>(views);
    if (!changed) co_return;
    EXPECT_FALSE(changed->error);
    EXPECT_EQ(changed->since, opened->revision);
    EXPECT_NE(changed->revision, opened->revision);
    EXPECT_TRUE(changed->files.size() == 1 && changed->files[0].text == edited);
    EXPECT_TRUE(changed->bases && changed->bases->size() == 2);

    // A read at the old revision is stale and ends the snapshot.
    EXPECT_FALSE(views.handle(read_sources(1, opened->revision, {"worker.go"})));
    texts = co_await next_of<event::WorkflowSourceTexts>(views);
    EXPECT_TRUE(texts && texts->stale && texts->revision == changed->revision);
    EXPECT_EQ(texts->error, std::string(workflow_sources::kSourcesOutOfDate));
    // Once its task has ended, reads are refused at once.
    std::optional<ServerEvent> refused;
    for (int tries = 0; tries < 600 && !refused; ++tries) {
      refused = views.handle(read_sources(1, changed->revision, {"worker.go"}));
      auto *closed = refused ? std::get_if<event::WorkflowSourceTexts>(&refused->value) : nullptr;
      if (closed && closed->error == std::string(shared_server::kSourcesClosed)) break;
      refused.reset();
      // The task ends after its answer: give it its turn.
      asio::steady_timer turn(co_await asio::this_coro::executor, 100ms);
      co_await turn.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(refused.has_value());
  });
}

TEST(SourceSnapshots, TerraformLivesBesideWorkflowsAndANewerOpenClosesTheOlder) {
  host_test::GitFixture fixture;
  const fs::path repo = host_test::repository(fixture, "infra");
  fixture.write("infra/main.tf", "variable \"db_password\" {}\n");
  fixture.write("infra/prod.tfvars", "environment = \"prod\"\ndb_password = \"hunter2-secret\"\n");
  fixture.write("infra/worker.go", kTemporalGoWorker);

  SourcesRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    auto &views = rig.views;
    EXPECT_FALSE(views.handle(open_sources(7, repo, {"terraform-vars", "terraform"})));
    auto terraform = co_await next_of<event::WorkflowSourcesOpened>(views);
    if (!terraform) co_return;
    EXPECT_FALSE(terraform->error);
    EXPECT_TRUE(terraform->bases.empty());
    EXPECT_FALSE(views.handle(open_sources(8, repo, {"go", "terraform-vars"})));
    auto mixed = co_await next_of<event::WorkflowSourcesOpened>(views);
    if (!mixed) co_return;
    EXPECT_EQ(mixed->snapshot, 8u);

    // Both stay open; the secret is in no event of either.
    for (const auto &[snapshot, revision] : {std::pair{7u, terraform->revision}, std::pair{8u, mixed->revision}}) {
      EXPECT_FALSE(views.handle(read_sources(snapshot, revision, {"prod.tfvars"})));
      auto texts = co_await next_of<event::WorkflowSourceTexts>(views);
      if (!texts) co_return;
      EXPECT_EQ(texts->snapshot, snapshot);
      EXPECT_FALSE(texts->error) << *texts->error;
      EXPECT_EQ(texts->files.size(), 1u);
      for (const auto &file : texts->files) {
        EXPECT_EQ(file.text.find("hunter2"), std::string::npos);
        EXPECT_NE(file.text.find("prod"), std::string::npos);
      }
    }

    // A newer open on the workflow side closes snapshot 8 there.
    EXPECT_FALSE(views.handle(open_sources(9, repo, {"go"})));
    auto refused = views.handle(read_sources(8, mixed->revision, {"worker.go"}));
    auto *texts = refused ? std::get_if<event::WorkflowSourceTexts>(&refused->value) : nullptr;
    EXPECT_TRUE(texts && texts->error == std::string(shared_server::kSourcesNotOpen) &&
                texts->revision == mixed->revision && !texts->stale);
    // Reopening number 7 for go closes it on the Terraform side: its reads go to the new one.
    EXPECT_FALSE(views.handle(open_sources(7, repo, {"go"})));
    auto reopened = co_await next_of<event::WorkflowSourcesOpened>(views);
    EXPECT_TRUE(reopened && reopened->snapshot == 7 && !reopened->error && reopened->files.size() == 1);
    EXPECT_FALSE(views.handle(read_sources(7, terraform->revision, {"main.tf"})));
    auto stale = co_await next_of<event::WorkflowSourceTexts>(views);
    EXPECT_TRUE(stale && stale->error == std::string(workflow_sources::kSourcesOutOfDate));
    // A watch of a Terraform snapshot does nothing.
    EXPECT_FALSE(views.handle(ClientCommand(command::WatchWorkflowSources{7, {"main.tf"}})));
  });
}

TEST(SourceSnapshots, AFifthLoadWaitsForAScanPermit) {
  host_test::GitFixture fixture;
  const fs::path root = fs::canonical(fixture.folder());
  fixture.write("main.go", "package main\n");

  SourcesRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    std::vector<core::async::Semaphore::Permit> held;
    for (std::size_t i = 0; i < shared_server::kSourceScans; ++i) {
      auto permit = co_await shared_server::source_scans().acquire();
      if (permit) held.push_back(std::move(*permit));
    }
    auto &views = rig.views;
    EXPECT_FALSE(views.handle(open_sources(5, root, {"go"})));
    // While the host's four loads run, nothing is listed.
    asio::steady_timer turn(co_await asio::this_coro::executor, 300ms);
    co_await turn.async_wait(asio::use_awaitable);
    EXPECT_FALSE(views.try_next());
    held.pop_back();
    auto opened = co_await next_of<event::WorkflowSourcesOpened>(views);
    EXPECT_TRUE(opened && opened->snapshot == 5 && !opened->error && opened->files.size() == 1);
  });
}

// Over real QUIC through the native service: a source reached through a link is never listed or
// read, a generated file is left out with its diagnostic, and reads answer at the listed revision.
TEST(SourceSnapshots, NativeWindowListsNoLinkedOrGeneratedSource) {
  host_test::GitFixture fixture;
  const fs::path repo = host_test::repository(fixture, "repo");
  fixture.write("repo/go.mod", "module example.com/app\n\nrequire go.temporal.io/sdk v1.25.0\n");
  fixture.write("repo/worker.go", kTemporalGoWorker);
  fixture.write("repo/gen.go", "// Code generated by stringer. DO NOT EDIT.\n\npackage app\n");
  fixture.write("outside/secret.go", "package secret\n");
  fs::create_symlink(fs::canonical(fixture.folder()) / "outside" / "secret.go", repo / "linked.go");
  fixture.git("add go.mod worker.go && git commit -q -m first", repo);

  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto &channel = client->commands;
    const ClientCommand open = open_sources(4, repo, {"go"});
    EXPECT_TRUE((co_await channel.send(open)).ok());
    auto opened = co_await next_event_of<event::WorkflowSourcesOpened>(channel);
    EXPECT_TRUE(opened.ok());
    if (!opened) co_return;
    EXPECT_FALSE(opened->error);
    std::vector<std::string> paths;
    for (const auto &entry : opened->files) paths.push_back(entry.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"go.mod", "worker.go"}));
    EXPECT_EQ(opened->diagnostics, std::vector<std::string>{"gen.go: generated source excluded."});
    EXPECT_TRUE(opened->commit && opened->commit->size() == 7);

    const ClientCommand read = read_sources(4, opened->revision, {"linked.go"});
    EXPECT_TRUE((co_await channel.send(read)).ok());
    auto texts = co_await next_event_of<event::WorkflowSourceTexts>(channel);
    EXPECT_TRUE(texts.ok() && texts->error && texts->files.empty());
    if (texts.ok() && texts->error) {
      EXPECT_EQ(*texts->error, "The requested file is outside this source snapshot.");
    }
  });
}

} // namespace
} // namespace terminal_host::test
