// Workflow source snapshots through a window's views, on a real event loop and blocking pool: a
// Temporal Go repository is listed with its commit and bases, read at its revision, watched and
// edited (one change notice with a new revision), and a read at the old revision is stale and
// ends the snapshot; Terraform snapshots live beside the workflow ones; a newer open closes the
// older one; a fifth load waits for one of the host's four scan permits. Over QUIC: Workflows and
// Terraform opened by a terminal read its own folder, and a busy snapshot queues four reads and
// refuses the next at once.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/workflow_sources/git_bases.h"
#include "apps/server/terminal_host/workflow_sources/snapshot.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/held_jobs.h"
#include "apps/server/tests/support/manager_host.h"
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
    // The snapshot is over once its stale answer is out: the very next read is refused at once,
    // not taken into a queue nobody reads.
    auto refused = views.handle(read_sources(1, changed->revision, {"worker.go"}));
    auto *closed = refused ? std::get_if<event::WorkflowSourceTexts>(&refused->value) : nullptr;
    EXPECT_TRUE(closed && closed->error == std::string(shared_server::kSourcesClosed) &&
                closed->revision == changed->revision && !closed->stale);
  });
}

// Bases that a bound leaves unknown are said in the listing: with more changed files in the
// repository than the comparison takes, the listing says the changes are not shown. A folder
// outside any repository has no bases to know and says nothing of them.
TEST(SourceSnapshots, BasesLeftUnknownByABoundAreSaid) {
  host_test::GitFixture fixture;
  const fs::path repo = host_test::temporal_go_repository(fixture, "repo");
  for (std::size_t i = 0; i <= workflow_sources::kMaxChangedPaths; ++i) {
    fixture.write(fmt::format("repo/notes/n{:04}.txt", i), "note\n");
  }
  const fs::path plain = fixture.folder() / "plain";
  fixture.write("plain/main.go", "package main\n");

  SourcesRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    auto &views = rig.views;
    EXPECT_FALSE(views.handle(open_sources(1, repo, {"go"})));
    auto opened = co_await next_of<event::WorkflowSourcesOpened>(views);
    if (!opened) co_return;
    EXPECT_FALSE(opened->error) << *opened->error;
    EXPECT_EQ(opened->files.size(), 3u);
    EXPECT_TRUE(opened->bases.empty());
    EXPECT_EQ(opened->diagnostics,
              std::vector<std::string>{fmt::format(
                  "Changes since the last commit are not shown: more than {} files of the "
                  "repository differ from its last commit.",
                  workflow_sources::kMaxChangedPaths)});

    EXPECT_FALSE(views.handle(open_sources(2, plain, {"go"})));
    auto outside = co_await next_of<event::WorkflowSourcesOpened>(views);
    if (!outside) co_return;
    EXPECT_FALSE(outside->error) << *outside->error;
    EXPECT_TRUE(outside->diagnostics.empty());
  });
}

// An empty listing says why: which languages were looked for (none named is Go); names of no
// language the host reads are said beside the ones it does read, and refused when they are all
// there is; a listing with files carries no such note.
TEST(SourceSnapshots, AnEmptyListingNamesTheLanguagesItLookedFor) {
  host_test::GitFixture fixture;
  const fs::path go_only = host_test::temporal_go_repository(fixture, "go-only");
  fixture.write("python-only/worker.py", "print('hi')\n");
  struct Case {
    const char *name;
    fs::path root;
    std::vector<std::string> languages;
    std::vector<std::string> diagnostics;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no language named", fixture.folder() / "python-only", {},
       {"No source files of the languages asked for (go) are in this folder."}, std::nullopt},
      {"languages the folder lacks", go_only, {"rust", "python"},
       {"No source files of the languages asked for (python, rust) are in this folder."},
       std::nullopt},
      {"a language with files", fixture.folder() / "python-only", {"python"}, {}, std::nullopt},
      {"only unknown languages", go_only, {"Go", "java"}, {},
       "This host does not support any requested workflow language."},
      {"unknown languages beside a known one", fixture.folder() / "python-only",
       {"java", "python", "Go", "java"},
       {"Left out (not a language this host reads): \"java\", \"Go\". The languages it reads: "
        "go, python, rust, terraform, terraform-vars."},
       std::nullopt},
  };
  SourcesRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    std::uint32_t number = 20;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(rig.views.handle(open_sources(++number, c.root, c.languages)));
      auto opened = co_await next_of<event::WorkflowSourcesOpened>(rig.views);
      if (!opened) co_return;
      EXPECT_EQ(opened->snapshot, number);
      EXPECT_EQ(opened->error, c.error);
      EXPECT_EQ(opened->diagnostics, c.diagnostics);
    }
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
    // A watch of a Terraform snapshot does nothing.
    EXPECT_FALSE(views.handle(ClientCommand(command::WatchWorkflowSources{7, {"main.tf"}})));
    // Reopening number 7 for go closes it on the Terraform side: its reads go to the new one.
    EXPECT_FALSE(views.handle(open_sources(7, repo, {"go"})));
    auto reopened = co_await next_of<event::WorkflowSourcesOpened>(views);
    EXPECT_TRUE(reopened && reopened->snapshot == 7 && !reopened->error && reopened->files.size() == 1);
    EXPECT_FALSE(views.handle(read_sources(7, terraform->revision, {"main.tf"})));
    auto stale = co_await next_of<event::WorkflowSourceTexts>(views);
    EXPECT_TRUE(stale && stale->error == std::string(workflow_sources::kSourcesOutOfDate));
    // Watches of a snapshot that has ended and of a number that names none are dropped unanswered.
    for (const std::uint32_t snapshot : {7u, 70u}) {
      EXPECT_FALSE(views.handle(ClientCommand(command::WatchWorkflowSources{snapshot, {"worker.go"}})))
          << snapshot;
    }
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

// The texts' paths of a read's answer, in order.
std::vector<std::string> texts_paths(const event::WorkflowSourceTexts &texts) {
  std::vector<std::string> out;
  for (const auto &file : texts.files) out.push_back(file.path);
  return out;
}

// Over QUIC: a terminal working at the project's top, where its folder shows in no catalog field
// of its own (the program's folder is named only where it differs from the shell's). Workflows
// and Terraform opened by that terminal both read its folder; an unknown terminal is refused.
TEST(SourceSnapshots, NativeWindowOpensWorkflowsAndTerraformByTerminal) {
  host_test::GitFixture fixture;
  const fs::path repo = host_test::temporal_go_repository(fixture, "repo");
  fixture.write("repo/main.tf", "variable \"region\" {}\n");
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto &channel = client->commands;
    command::Create create;
    create.size = core::terminal::TerminalSize{80, 24, 8, 16};
    create.cwd = repo.string();
    {
      const ClientCommand sending = ClientCommand(create);
      EXPECT_TRUE(co_await channel.send(sending));
    }
    auto created = co_await next_event_of<event::Created>(channel);
    EXPECT_TRUE(created.ok());
    if (!created) co_return;
    const std::uint64_t terminal = created->session.id;

    struct Case {
      std::uint32_t snapshot;
      std::vector<std::string> languages;
      std::vector<std::string> paths;
    };
    for (const Case &c : {Case{1, {"go"}, {"go.mod", "util.go", "worker.go"}},
                          Case{2, {"terraform"}, {"main.tf"}}}) {
      command::OpenWorkflowSources open;
      open.snapshot = c.snapshot;
      open.terminal = terminal;
      open.languages = c.languages;
      {
        const ClientCommand sending = ClientCommand(open);
        EXPECT_TRUE(co_await channel.send(sending));
      }
      auto opened = co_await next_event_of<event::WorkflowSourcesOpened>(channel);
      EXPECT_TRUE(opened.ok()) << c.languages.front();
      if (!opened) co_return;
      EXPECT_EQ(opened->snapshot, c.snapshot);
      EXPECT_FALSE(opened->error) << *opened->error;
      EXPECT_EQ(opened->root, repo.native()) << c.languages.front();
      std::vector<std::string> paths;
      for (const auto &entry : opened->files) paths.push_back(entry.path);
      EXPECT_EQ(paths, c.paths) << c.languages.front();
    }

    command::OpenWorkflowSources unknown;
    unknown.snapshot = 3;
    unknown.terminal = terminal + 1000;
    unknown.languages = {"go"};
    {
      const ClientCommand sending = ClientCommand(unknown);
      EXPECT_TRUE(co_await channel.send(sending));
    }
    auto refused = co_await next_event_of<event::WorkflowSourcesOpened>(channel);
    EXPECT_TRUE(refused.ok() && refused->snapshot == 3 && refused->error &&
                refused->error->starts_with("That terminal's shell has no folder."));
  });
}

// Over QUIC: a watch of an open Terraform snapshot and a watch of a number that names no open
// snapshot are dropped without a word. A read sent after them on the same stream is the next
// thing the window hears: no change notice comes before its answer. A watch of the open workflow
// snapshot is still taken (an edit of the watched file is then told).
TEST(SourceSnapshots, NativeWindowHearsNothingForWatchesOfTerraformOrOfNoSnapshot) {
  host_test::GitFixture fixture;
  const fs::path repo = host_test::temporal_go_repository(fixture, "repo");
  fixture.write("repo/main.tf", "variable \"region\" {}\n");
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start({});
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto &channel = client->commands;
    std::map<std::uint32_t, std::string> revisions;
    for (const auto &[snapshot, language] : {std::pair{1u, "go"}, std::pair{2u, "terraform"}}) {
      {
        const ClientCommand sending = open_sources(snapshot, repo, {language});
        EXPECT_TRUE(co_await channel.send(sending));
      }
      auto opened = co_await next_event_of<event::WorkflowSourcesOpened>(channel);
      EXPECT_TRUE(opened.ok() && opened->snapshot == snapshot && !opened->error) << language;
      if (!opened) co_return;
      revisions[snapshot] = opened->revision;
    }

    for (const auto &[snapshot, path] : {std::pair{2u, "main.tf"}, std::pair{70u, "worker.go"}}) {
      const ClientCommand sending = ClientCommand(command::WatchWorkflowSources{snapshot, {path}});
      EXPECT_TRUE(co_await channel.send(sending));
    }
    {
      const ClientCommand sending = read_sources(2, revisions[2], {"main.tf"});
      EXPECT_TRUE(co_await channel.send(sending));
    }
    // Every event up to the read's answer: none of them is a change notice.
    for (;;) {
      auto e = co_await channel.next();
      EXPECT_TRUE(e.ok()) << (e ? "" : e.error().report());
      if (!e) co_return;
      const auto *changed = std::get_if<event::WorkflowSourcesChanged>(&e->value);
      EXPECT_FALSE(changed) << "a change notice for snapshot " << changed->snapshot << ": "
                            << changed->error.value_or("");
      if (const auto *texts = std::get_if<event::WorkflowSourceTexts>(&e->value)) {
        EXPECT_EQ(texts->snapshot, 2u);
        EXPECT_FALSE(texts->error) << *texts->error;
        EXPECT_EQ(texts_paths(*texts), std::vector<std::string>{"main.tf"});
        break;
      }
    }

    // The workflow snapshot's own watch is served: an edit of its file is told.
    {
      const ClientCommand sending = ClientCommand(command::WatchWorkflowSources{1, {"worker.go"}});
      EXPECT_TRUE(co_await channel.send(sending));
    }
    {
      const ClientCommand sending = read_sources(1, revisions[1], {"worker.go"});
      EXPECT_TRUE(co_await channel.send(sending));
    }
    auto read = co_await next_event_of<event::WorkflowSourceTexts>(channel);
    EXPECT_TRUE(read.ok() && !read->error);
    fixture.write("repo/worker.go", std::string(kTemporalGoWorker) + "// edited\n");
    auto changed = co_await next_such<event::WorkflowSourcesChanged>(
        channel, [](const event::WorkflowSourcesChanged &e) { return e.snapshot == 1; });
    EXPECT_TRUE(changed && !changed->error && changed->revision != revisions[1]);
  });
}

// Whether `n` jobs come to be held, looked at every 10 ms (false only on a hang). The test's own
// thread must not block: the client's connection runs on it too.
asio::awaitable<bool> held_at_least(host_test::HeldJobs &held, std::size_t n) {
  const auto executor = co_await asio::this_coro::executor;
  for (auto waited = 0ms; waited < kEventDeadline; waited += 10ms) {
    if (held.posted() >= n) co_return true;
    asio::steady_timer tick(executor, 10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Over QUIC, with the host's blocking work held: while the serving task is busy with one read,
// four more wait in the snapshot's queue and the next is refused at once; the four are then
// answered in order and the snapshot keeps serving. A stale read ends it, and the read sent after
// its answer is refused as closed.
TEST(SourceSnapshots, NativeWindowQueuesFourReadsAndRefusesTheNext) {
  host_test::GitFixture fixture;
  const fs::path repo = host_test::temporal_go_repository(fixture, "repo");
  asio::thread_pool pool(2);
  host_test::HeldJobs held(pool.get_executor());
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options{.blocking = held.executor()};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto &channel = client->commands;
    {
      const ClientCommand sending = open_sources(1, repo, {"go"});
      EXPECT_TRUE(co_await channel.send(sending));
    }
    auto opened = co_await next_event_of<event::WorkflowSourcesOpened>(channel);
    EXPECT_TRUE(opened.ok() && !opened->error);
    if (!opened || opened->error) co_return;
    const std::string revision = opened->revision;

    held.hold();
    // A test that fails half-way still lets the held jobs run, so the service can stop.
    struct RunHeld {
      host_test::HeldJobs &jobs;
      ~RunHeld() {
        while (jobs.waiting() > 0) jobs.run_next();
      }
    } run_held{held};
    const std::vector<std::vector<std::string>> reads{
        {"go.mod"}, {"util.go"}, {"worker.go"}, {"go.mod", "util.go"}, {"go.mod", "worker.go"}};
    // The first read is in the serving task's hands once its job is posted.
    {
      const ClientCommand sending = read_sources(1, revision, reads[0]);
      EXPECT_TRUE(co_await channel.send(sending));
    }
    EXPECT_TRUE(co_await held_at_least(held, 1));
    for (std::size_t i = 1; i < reads.size(); ++i) {
      {
        const ClientCommand sending = read_sources(1, revision, reads[i]);
        EXPECT_TRUE(co_await channel.send(sending));
      }
    }
    {
      const ClientCommand sending = read_sources(1, revision, {"util.go", "worker.go"});
      EXPECT_TRUE(co_await channel.send(sending));
    }
    auto refused = co_await next_event_of<event::WorkflowSourceTexts>(channel);
    EXPECT_TRUE(refused.ok() && refused->error == std::string(shared_server::kSourcesQueued) &&
                refused->files.empty() && refused->revision == revision && !refused->stale);
    EXPECT_EQ(held.posted(), 1u) << "the queued reads wait for the one in hand";

    for (std::size_t i = 0; i < reads.size(); ++i) {
      EXPECT_TRUE(co_await held_at_least(held, i + 1));
      held.run_next();
      auto texts = co_await next_event_of<event::WorkflowSourceTexts>(channel);
      EXPECT_TRUE(texts.ok());
      if (!texts) co_return;
      EXPECT_FALSE(texts->error) << *texts->error;
      EXPECT_EQ(texts_paths(*texts), reads[i]);
    }

    // A stale read ends the snapshot; the read sent once its answer is in is refused as closed.
    {
      const ClientCommand sending = read_sources(1, std::string(revision.size(), '0'), {"go.mod"});
      EXPECT_TRUE(co_await channel.send(sending));
    }
    EXPECT_TRUE(co_await held_at_least(held, reads.size() + 1));
    held.run_next();
    auto stale = co_await next_event_of<event::WorkflowSourceTexts>(channel);
    EXPECT_TRUE(stale.ok() && stale->stale &&
                stale->error == std::string(workflow_sources::kSourcesOutOfDate));
    {
      const ClientCommand sending = read_sources(1, revision, {"go.mod"});
      EXPECT_TRUE(co_await channel.send(sending));
    }
    auto closed = co_await next_event_of<event::WorkflowSourceTexts>(channel);
    EXPECT_TRUE(closed.ok() && closed->error == std::string(shared_server::kSourcesClosed) &&
                closed->revision == revision);
    EXPECT_EQ(held.waiting(), 0u);
  });
  pool.join();
}

} // namespace
} // namespace terminal_host::test
