// A window's Kamal blocks end to end through its views, with fake ssh, docker and kamal programs:
// config reads, server samples and their failures, shared samplers and their limit, kamal runs
// and container logs.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/tests/support/fake_tools.h"
#include "apps/server/terminal_host/kamal/lines.h"
#include "apps/server/terminal_host/shared_server/views/files_blocks.h"
#include "core/events/kamal_events.h"
#include "core/kamal/rules.h"

namespace terminal_host::kamal {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
using namespace asio::experimental::awaitable_operators;
using core::kamal::KamalServer;
using core::shared::ClientCommand;
using std::chrono::milliseconds;

// Creates missing parent folders, and closes the file before returning, so a script written here
// can be run at once.
void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// An ssh that runs the remote command here, with the "server's" own tools and home: the
// system's tools and those of `remote` (never the host's docker), `remote` as its home.
std::string local_ssh(const fs::path &remote) {
  // The loop drops everything up to and including "--", and the next shift drops the host, so "-o
  // X -- web1 CMD" leaves CMD as $1. It is passed to sh -c as one string, the way a remote shell
  // would receive it.
  return "while [ $# -gt 0 ]; do a=$1; shift; [ \"$a\" = -- ] && break; done\nshift\n"
         "PATH=" + remote.string() + ":/usr/bin:/bin\nHOME=" + remote.string() +
         "\nexport PATH HOME\nexec sh -c \"$1\"\n";
}

// Owns everything one window needs: the loop, a pool for blocking work, the Kamal service and the
// fake tools. Tests adjust service->settings and add programs first, then hand a coroutine to
// run(), which makes the views and later takes them down. Commands go in through handle(), and
// their answers come back as events through next().
class KamalWindow : public ::testing::Test {
protected:
  KamalWindow() {
    service->executor = io.get_executor();
    service->blocking = blocking.get_executor();
    // Programs are looked up in the fake tools folder only, so a test that adds no ssh or kamal
    // can't pick up the machine's own.
    service->settings.programs.search_path = tools.folder().string();
    service->settings.timing.idle_end = milliseconds(100);
    service->pollers = std::make_shared<poller::Pollers>();
    service->runs = std::make_shared<core::async::Semaphore>(shared_server::kRunSlots);
    remote = tools.folder() / "remote";
    fs::create_directories(remote);
  }

  // Runs `body` with the window's views on the loop, then stops what the window still runs.
  void run(std::function<asio::awaitable<void>()> body) {
    shared_server::ViewServices services;
    services.kamal = service;
    views.emplace(shared_server::host_without_terminals("/tmp"), std::move(services));
    bool done = false;
    // A coroutine made from a lambda keeps using the lambda's captures after each wait. They live
    // in body, which is a parameter of run() and so outlasts the loop.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      done = true;
      // The views' own tasks would keep the loop busy, so it has to be stopped by hand once the
      // test body is finished.
      io.stop();
      // Thrown from inside a handler, the exception leaves io.run() and reaches the test
      // framework.
      if (e) std::rethrow_exception(e);
    });
    io.run();
    EXPECT_TRUE(done);
    // Dropping the views stops their tasks (ssh is killed, the streams are cancelled); the loop
    // runs on a little so those tasks finish instead of being torn down half-way.
    views.reset();
    // A stopped loop returns from run_for at once unless it is restarted first.
    io.restart();
    // Three seconds is the most it takes; it returns earlier when no work is left.
    io.run_for(std::chrono::seconds(3));
  }

  // The next event of the window; a test failure after a minute without one.
  asio::awaitable<shared_server::ServerEvent> next() {
    asio::steady_timer guard(io, std::chrono::seconds(60));
    // Whichever finishes first wins and the other is cancelled. Index 1 is the timer.
    auto got = co_await (views->next() || guard.async_wait(asio::use_awaitable));
    // An ASSERT can't be used here, because it contains a plain return, which a coroutine doesn't
    // allow.
    if (got.index() == 1 || !std::get<0>(got)) throw std::runtime_error("no Kamal event came");
    co_return std::move(*std::get<0>(got));
  }
  // Events of other types are dropped while waiting. Waiting for the end of a run this way loses
  // the output that came before it, which is why collect() below uses next() instead.
  template <class E> asio::awaitable<E> next_of() {
    for (;;) {
      auto e = co_await next();
      if (auto *wanted = std::get_if<E>(&e.value)) co_return std::move(*wanted);
    }
  }
  void handle(ClientCommand c) { EXPECT_FALSE(views->handle(std::move(c))); }
  void watch(std::uint32_t block, std::vector<KamalServer> servers) {
    handle(command::WatchKamal{block, std::move(servers)});
  }

  host_test::FakeTools tools;
  fs::path remote;
  asio::io_context io;
  asio::thread_pool blocking{1};
  std::shared_ptr<shared_server::KamalService> service = std::make_shared<shared_server::KamalService>();
  // Declared last, so it is destroyed before the loop and the service it uses. It is optional so
  // that run() can drop it while the loop can still finish its tasks.
  std::optional<shared_server::ConnectionViews> views;
};

TEST_F(KamalWindow, OpeningReadsTheDeployFilesInNameOrder) {
  const fs::path app = tools.folder() / "app";
  write_file(app / "config/deploy.yml", "service: web\n");
  write_file(app / "config/deploy.staging.yml", "servers: [web1]\n");
  write_file(app / "config/notes.yml", "no\n");
  // One byte over the limit for a single file.
  write_file(app / "config/deploy.big.yml", std::string(kConfigFileLimit + 1, 'x'));
  write_file(app / "config/deploy.bad.yml", "\xff\n");
  // Points to a perfectly good file, so only its being a link can exclude it.
  fs::create_symlink(app / "config/deploy.yml", app / "config/deploy.linked.yml");
  fs::create_directories(app / "src/lib");
  run([&]() -> asio::awaitable<void> {
    handle(command::OpenKamal{1, (app / "src/lib").string(), std::nullopt});
    handle(command::OpenKamal{2, (tools.folder() / "remote").string(), std::nullopt});
    // The folder is to come from terminal 7, but this host has no terminals.
    handle(command::OpenKamal{3, "", 7});
    // Keyed by block because the three answers may come in any order.
    std::map<std::uint32_t, event::KamalOpened> opened;
    while (opened.size() < 3) {
      auto e = co_await next_of<event::KamalOpened>();
      opened[e.kamal] = e;
    }
    // Outside a repository only the folder itself counts.
    EXPECT_EQ(opened[1].error, std::string(shared_server::kNoProject));
    EXPECT_EQ(opened[2].error, std::string(shared_server::kNoProject));
    EXPECT_EQ(opened[3].error, std::string(shared_server::kNoTerminalFolder));
    EXPECT_TRUE(opened[3].files.empty());
    // Block 1 failed before and may be opened again with another folder.
    handle(command::OpenKamal{1, app.string(), std::nullopt});
    auto read = co_await next_of<event::KamalOpened>();
    EXPECT_EQ(read.error, std::nullopt);
    EXPECT_EQ(read.root, app.string());
    // In byte order "deploy.staging.yml" comes before "deploy.yml", as "s" sorts before "y".
    const std::vector<core::kamal::KamalFile> files = {
        {"config/deploy.staging.yml", "servers: [web1]\n"}, {"config/deploy.yml", "service: web\n"}};
    EXPECT_EQ(read.files, files);
    // Each file left out is said, with why.
    const std::vector<std::string> said = {
        "config/deploy.bad.yml is left out: it is not UTF-8 text.",
        "config/deploy.big.yml is left out: it is larger than 256 KiB.",
        "config/deploy.linked.yml is left out: it is a symbolic link, and links are not followed."};
    // config/notes.yml is not mentioned, because it doesn't have the name of a deploy file and so
    // wasn't left out of anything.
    EXPECT_EQ(read.diagnostics, said);
  });
}

// Bounds that cut the list say so, and never cut the main deploy file: with 80 destination files
// (each before "deploy.yml" in byte order) config/deploy.yml is still read; with files passing
// 2 MiB together, it is read first and the ones cut are named.
TEST_F(KamalWindow, EveryCutOfTheDeployFilesIsSaidAndTheMainFileIsRead) {
  const fs::path many = tools.folder() / "many";
  write_file(many / "config/deploy.yml", "service: web\n");
  for (int i = 0; i < 80; ++i) write_file(many / fmt::format("config/deploy.d{:02}.yml", i), "servers: []\n");
  const fs::path heavy = tools.folder() / "heavy";
  write_file(heavy / "config/deploy.yml", "service: web\n");
  // Twelve files of 200 KiB are 2400 KiB, which is more than 2 MiB, although each of them is
  // within the limit for one file.
  for (int i = 0; i < 12; ++i) {
    write_file(heavy / fmt::format("config/deploy.h{:02}.yml", i), std::string(200 * 1024, 'x'));
  }
  run([&]() -> asio::awaitable<void> {
    handle(command::OpenKamal{1, many.string(), std::nullopt});
    auto read = co_await next_of<event::KamalOpened>();
    EXPECT_EQ(read.error, std::nullopt);
    // 81 files exist and 64 are read, so 17 are left out. The main file takes one place, leaving
    // 63 for d00 to d62.
    EXPECT_EQ(read.files.size(), kMaxConfigFiles);
    EXPECT_TRUE(std::any_of(read.files.begin(), read.files.end(),
                            [](const auto &file) { return file.path == "config/deploy.yml"; }));
    // The main file is chosen ahead of the others, but the list is still given in name order.
    EXPECT_TRUE(std::is_sorted(read.files.begin(), read.files.end(),
                               [](const auto &a, const auto &b) { return a.path < b.path; }));
    EXPECT_EQ(read.files.front().path, "config/deploy.d00.yml");
    EXPECT_EQ(read.diagnostics, std::vector<std::string>{
                                    "Only 64 deploy files are read: 17 more in config are left out."});

    handle(command::OpenKamal{2, heavy.string(), std::nullopt});
    read = co_await next_of<event::KamalOpened>();
    EXPECT_EQ(read.error, std::nullopt);
    // The main file and ten of 200 KiB fit in 2 MiB; the eleventh passes it.
    EXPECT_EQ(read.files.size(), 11u);
    // The EXPECT above doesn't end the test, and back() on an empty list would be undefined.
    if (read.files.empty()) co_return;
    EXPECT_EQ(read.files.back().path, "config/deploy.yml");
    // Ten files and the 13 bytes of the main file make 2048013 of 2097152 bytes. h10 would pass
    // that, so h10 and h11 are the two left out.
    EXPECT_EQ(read.diagnostics,
              std::vector<std::string>{"config/deploy.h10.yml and every deploy file after it (2 in "
                                       "all) are left out: together the deploy files pass 2 MiB."});
  });
}

TEST_F(KamalWindow, AWatchedServerGivesFullSamplesOfTheScript) {
  tools.add("ssh", local_ssh(remote));
  run([&]() -> asio::awaitable<void> {
    watch(1, {KamalServer{.host = "web1"}});
    auto probe = co_await next_of<event::KamalProbe>();
    // The event names the block, and the server by its position in the list that was watched.
    EXPECT_EQ(probe.kamal, 1u);
    EXPECT_EQ(probe.server, 0u);
    // The message is evaluated only when the check fails, which is just when error holds a value
    // to dereference.
    EXPECT_EQ(probe.error, std::nullopt) << *probe.error;
    EXPECT_TRUE(probe.output.starts_with("@time ")) << probe.output;
    EXPECT_NE(probe.output.find("\n@cores "), std::string::npos);
    EXPECT_NE(probe.output.find("\n@docker Docker is not installed on this server.\n"),
              std::string::npos);
    // The first sample of a sampler is full.
    EXPECT_TRUE(probe.output.ends_with("@full\n")) << probe.output;
    EXPECT_GT(probe.at, 0u);
  });
}

// One way for ssh to fail. body is the script that runs in place of the connection, error the
// exact text the user should see, and keys whether the sample must also report on the keys. The
// name becomes part of the test's name, so it may hold letters and digits only.
struct FailingSsh {
  const char *name;
  std::string body;
  std::string error;
  bool keys;
};

class KamalSampleFailure : public KamalWindow, public ::testing::WithParamInterface<FailingSsh> {};

TEST_P(KamalSampleFailure, IsASampleWithItsReason) {
  const fs::path key = tools.folder() / "keys/id_ed25519";
  write_file(key, "key");
  // "ssh -G" only prints the settings for a host. It is answered before body runs, so body stands
  // for the connection itself and the key file is still found.
  tools.add("ssh", "if [ \"$1\" = -G ]; then echo 'identityfile " + key.string() + "'; exit 0; fi\n" +
                       GetParam().body);
  tools.add("ssh-keygen", "exit 0\n");
  // Exit status 1 from ssh-add means an agent that holds no keys, which is expected below as an
  // empty list.
  tools.add("ssh-add", "exit 1\n");
  // Ends the NoAnswer case after a second; the "1 seconds" in its message comes from this setting.
  service->settings.timing.probe_limit = milliseconds(1000);
  run([&]() -> asio::awaitable<void> {
    watch(4, {KamalServer{.host = "web1", .user = "deploy"}});
    auto probe = co_await next_of<event::KamalProbe>();
    EXPECT_EQ(probe.output, "");
    EXPECT_EQ(probe.error, GetParam().error);
    if (GetParam().keys) {
      core::kamal::KamalKeys keys;
      keys.files = {{key.string(), true, false}};
      // An empty list and not an absent one: the agent was asked and had nothing.
      keys.agent = std::vector<std::string>{};
      EXPECT_EQ(probe.keys, keys);
    } else {
      EXPECT_EQ(probe.keys, std::nullopt);
    }
  });
}

// The reason shown is the last line of the error stream, so the warning and the 3000 lines of
// noise are passed over; with no such line the exit status is named. Status 255 is ssh's own
// failure and counts even after output has been printed. Only refused keys bring the report on the
// keys with them.
INSTANTIATE_TEST_SUITE_P(
    Ssh, KamalSampleFailure,
    ::testing::Values(
        FailingSsh{"RefusedKeys",
                   "echo 'Warning: something' >&2\necho 'deploy@web1: Permission denied (publickey).' >&2\n"
                   "exit 255\n",
                   "Could not reach deploy@web1: deploy@web1: Permission denied (publickey).", true},
        FailingSsh{"NoAnswer", "exec sleep 60\n", "deploy@web1 did not answer within 1 seconds.",
                   false},
        FailingSsh{"OwnFailureAfterOutput", "echo '@time 1'\nexit 255\n",
                   "Could not reach deploy@web1: ssh ended with exit status: 255", false},
        FailingSsh{"ChattyStandardError",
                   "i=0; while [ $i -lt 3000 ]; do echo \"noise line $i\" >&2; i=$((i+1)); done\n"
                   "echo 'Connection closed by 10.0.0.1 port 22' >&2\nexit 7\n",
                   "Could not reach deploy@web1: Connection closed by 10.0.0.1 port 22", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KamalWindow, AnSshThatFailsAfterPrintingTheScriptIsASuccess) {
  // Status 1 comes from the remote script, not from ssh, which uses 255 for its own failures; so
  // the output is kept and no error is given.
  tools.add("ssh", "echo '@time 1'\nexit 1\n");
  run([&]() -> asio::awaitable<void> {
    watch(1, {KamalServer{.host = "web1"}});
    auto probe = co_await next_of<event::KamalProbe>();
    EXPECT_EQ(probe.error, std::nullopt);
    EXPECT_EQ(probe.output, "@time 1\n");
  });
}

TEST_F(KamalWindow, BlocksWatchingOneServerShareItsSampler) {
  // The sample says which mode it was asked for.
  tools.add("ssh", "for a in \"$@\"; do last=$a; done\necho \"$last\"\n");
  // Short, so the samples the second block waits for follow quickly.
  service->settings.timing.period = milliseconds(200);
  run([&]() -> asio::awaitable<void> {
    watch(1, {KamalServer{.host = "web1"}});
    auto first = co_await next_of<event::KamalProbe>();
    EXPECT_EQ(first.output, "sh -s -- full 0s\n");
    watch(2, {KamalServer{.host = "web1"}});
    // Both blocks name the same server, so the second one adds no sampler.
    EXPECT_EQ(service->pollers->size(), 1u);
    // The second block gets the latest sample at once, and a full one soon after: the sample
    // under way when it joined may still be quick.
    bool full = false;
    int seen = 0;
    while (seen < 3 && !full) {
      auto probe = co_await next_of<event::KamalProbe>();
      // The first block goes on getting samples on the same stream of events.
      if (probe.kamal != 2) continue;
      ++seen;
      // The first sample is the one already at hand and proves nothing about the second block, so
      // only the next two are judged.
      if (seen > 1) full = probe.output == "sh -s -- full 0s\n";
    }
    EXPECT_TRUE(full);
  });
}

TEST_F(KamalWindow, TheSixtyFifthServerIsRefusedAndTheOthersGoOn) {
  tools.add("ssh", "echo '@time 1'\n");
  // Longer than the test, so no server is sampled a second time while the limit is checked.
  service->settings.timing.period = std::chrono::seconds(600);
  run([&]() -> asio::awaitable<void> {
    // Four blocks of 16 servers, s0 to s63, fill the limit of 64 exactly.
    for (std::uint32_t block = 0; block < 4; ++block) {
      std::vector<KamalServer> servers;
      for (int i = 0; i < 16; ++i)
        servers.push_back(KamalServer{.host = "s" + std::to_string(block * 16 + i)});
      watch(block, servers);
    }
    // Nothing has been awaited yet: the samplers exist as soon as the commands are handled.
    EXPECT_EQ(service->pollers->size(), poller::kMaxPollers);
    // s0 already has a sampler and can be shared even at the limit; s64 would need a new one. The
    // refusal must strike that server alone and not the whole block.
    watch(9, {KamalServer{.host = "s0"}, KamalServer{.host = "s64"}});
    std::map<std::uint32_t, event::KamalProbe> probes;
    while (probes.size() < 2) {
      auto probe = co_await next_of<event::KamalProbe>();
      if (probe.kamal == 9) probes[probe.server] = probe;
    }
    EXPECT_EQ(probes[0].error, std::nullopt);
    EXPECT_EQ(probes[0].output, "@time 1\n");
    EXPECT_EQ(probes[1].error, std::string(poller::kTooManyServers));
    // The refused server has not left a sampler behind.
    EXPECT_EQ(service->pollers->size(), poller::kMaxPollers);
  });
}

// Adds a project with a deploy file, so that a run gets past the check for a configuration. The
// kamal program is left to each test, since one of them needs it to be missing.
class KamalRun : public KamalWindow {
protected:
  KamalRun() {
    project = tools.folder() / "app";
    write_file(project / "config/deploy.yml", "service: web\n");
  }
  void program(const std::string &body) {
    // Placed in the project's own bin folder rather than among the fake tools, so these runs also
    // show that this program is found.
    write_file(project / "bin/kamal", "#!/bin/sh\n" + body);
    fs::permissions(project / "bin/kamal", fs::perms::owner_all);
  }
  // The default verb reaches the program as two arguments, "lock release". Tests for refusals
  // change the returned command before sending it.
  ClientCommand run_command(std::uint32_t id, std::string verb = "lock_release") {
    command::RunKamal run;
    run.run = id;
    run.root = project.string();
    run.action.verb = std::move(verb);
    return run;
  }
  // The run's output text and its end.
  asio::awaitable<std::pair<std::string, event::KamalRunEnded>> collect(std::uint32_t id) {
    std::string text;
    for (;;) {
      auto e = co_await next();
      if (auto *out = std::get_if<event::KamalRunOutput>(&e.value); out && out->run == id) {
        // However much a run prints, no single event carries more than this.
        EXPECT_LE(out->text.size(), kBatchLimit);
        text += out->text;
      }
      // The end must come after the last output, as whatever follows it is no longer added to the
      // text.
      if (auto *end = std::get_if<event::KamalRunEnded>(&e.value); end && end->run == id) {
        co_return std::pair{text, *end};
      }
    }
  }
  fs::path project;
};

TEST_F(KamalRun, OutputThenTheExitCode) {
  // Covers both streams, a CRLF ending, a last line without a newline and an exit code other than
  // 0. NO_COLOR is echoed to show that it is set to 1 for the run.
  program("echo \"$1 $2 $NO_COLOR\"\necho two >&2\nprintf 'three\\r\\nfour'\nexit 3\n");
  run([&]() -> asio::awaitable<void> {
    handle(run_command(1));
    auto [text, end] = co_await collect(1);
    // The two streams interleave; each line arrives whole.
    EXPECT_NE(text.find("lock release 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("two\n"), std::string::npos);
    EXPECT_NE(text.find("three\n"), std::string::npos) << text;
    EXPECT_NE(text.find("four\n"), std::string::npos) << text;
    // Order is kept within one stream; between standard output and the error stream there is no
    // fixed order.
    EXPECT_LT(text.find("three\n"), text.find("four\n"));
    // The size closes the gap that the searches leave: 15 + 4 + 6 + 5 = 30 bytes, so the carriage
    // return is gone, "four" has gained its newline and nothing else was added.
    EXPECT_EQ(text.size(), std::string("lock release 1\ntwo\nthree\nfour\n").size());
    EXPECT_EQ(end.code, 3);
    EXPECT_EQ(end.error, std::nullopt);
  });
}

TEST_F(KamalRun, BadBytesAndEndlessLinesNeitherStopTheRunNorLoseLines) {
  program("printf 'one\\n\\377bad\\n' >&2\n"
          "head -c 200000 /dev/zero | tr '\\0' 'x'\necho\n"
          "i=0; while [ $i -lt 2000 ]; do echo \"err $i\" >&2; echo \"out $i\"; i=$((i+1)); done\n"
          "echo last\n");
  run([&]() -> asio::awaitable<void> {
    handle(run_command(2));
    auto [text, end] = co_await collect(2);
    EXPECT_EQ(end.code, 0);
    // The byte 0xFF arrives as U+FFFD, three bytes in UTF-8, and the rest of its line survives.
    // The literal is split because "b" and "a" would be read as hex digits.
    EXPECT_NE(text.find("one\n\xef\xbf\xbd" "bad\n"), std::string::npos);
    // The long line starts a line: first of all when standard output won the race with the
    // error stream's two lines.
    const std::size_t long_line = text.find(std::string(kLineLimit - 100, 'x'));
    EXPECT_TRUE(long_line != std::string::npos && (long_line == 0 || text[long_line - 1] == '\n'));
    EXPECT_EQ(text.find(std::string(kLineLimit + 1, 'x')), std::string::npos);
    // Cut at the limit, and nothing of it lost below: a batch that the lines before it had
    // started once lost the line's end.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), static_cast<std::ptrdiff_t>(kLineLimit));
    // The last of 2000 lines on each stream: neither the bad byte nor the long line stopped the
    // reading.
    EXPECT_NE(text.find("err 1999\n"), std::string::npos);
    EXPECT_NE(text.find("out 1999\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("last\n") || text.find("last\n") != std::string::npos);
  });
}

TEST_F(KamalRun, RefusalsSayWhyNothingRan) {
  program("exit 0\n");
  run([&]() -> asio::awaitable<void> {
    auto unknown = run_command(1, "deploy");
    auto bad_app = run_command(2, "app_boot");
    auto no_file = run_command(3);
    // The project has a deploy file, but not the one named here.
    std::get<command::RunKamal>(no_file.value).action.config = "config/deploy.staging.yml";
    auto elsewhere = run_command(4);
    // This folder exists but holds no deploy file.
    std::get<command::RunKamal>(elsewhere.value).root = (tools.folder() / "remote").string();
    // The argument list is built first: a bad verb wins over a missing config.
    auto both = run_command(5, "App_Boot");
    std::get<command::RunKamal>(both.value).root = "/nowhere";
    for (auto *c : {&unknown, &bad_app, &no_file, &elsewhere, &both}) handle(std::move(*c));
    // Keyed by run, because the refusals may arrive in any order.
    std::map<std::uint32_t, std::string> errors;
    while (errors.size() < 5) {
      auto end = co_await next_of<event::KamalRunEnded>();
      // There is no exit code, since no program was started.
      EXPECT_EQ(end.code, std::nullopt);
      errors[end.run] = end.error.value_or("");
    }
    EXPECT_EQ(errors[1], core::kamal::kUnknownAction);
    EXPECT_EQ(errors[2], core::kamal::kBadAppAction);
    EXPECT_EQ(errors[3], shared_server::kNoConfig);
    EXPECT_EQ(errors[4], shared_server::kNoConfig);
    EXPECT_EQ(errors[5], core::kamal::kUnknownAction);
  });
}

TEST_F(KamalRun, AFifthRunWaitsForNoneAndIsRefused) {
  // Each run waits for a file in its working folder, which is the project, so the test decides
  // when the runs end.
  program("while [ ! -e release ]; do sleep 0.05; done\necho done\n");
  run([&]() -> asio::awaitable<void> {
    for (std::uint32_t id = 1; id <= 4; ++id) handle(run_command(id));
    handle(run_command(5));
    // The first four can't end before the file exists, so the first end to arrive must be the
    // refusal. It comes at once instead of the run being queued.
    auto refused = co_await next_of<event::KamalRunEnded>();
    EXPECT_EQ(refused.run, 5u);
    EXPECT_EQ(refused.error, std::string(shared_server::kTooManyRuns));
    write_file(project / "release", "");
    // The four runs finish in any order, so their ids are gathered in a set.
    std::set<std::uint32_t> ended;
    while (ended.size() < 4) {
      auto end = co_await next_of<event::KamalRunEnded>();
      EXPECT_EQ(end.code, 0);
      ended.insert(end.run);
    }
    // The slots are back.
    handle(run_command(6));
    // The file is still there, so this run ends by itself as soon as it gets a slot.
    auto [text, end] = co_await collect(6);
    EXPECT_EQ(text, "done\n");
    EXPECT_EQ(end.code, 0);
  });
}

TEST_F(KamalRun, WithoutAProgramKamalIsNotInstalled) {
  // No program() call here: the deploy file is present, so the run gets as far as looking for
  // kamal.
  run([&]() -> asio::awaitable<void> {
    handle(run_command(1));
    auto end = co_await next_of<event::KamalRunEnded>();
    EXPECT_EQ(end.error, std::string(shared_server::kNotInstalled));
    EXPECT_EQ(end.code, std::nullopt);
  });
}

TEST_F(KamalWindow, LogsArePrefixedBatchesThenAnEnd) {
  // In the docker call below, $4 is the number of lines asked for and $6 the container. Each
  // printed line repeats $4, which shows that the tail value gets through.
  tools.add("ssh", local_ssh(remote));
  // docker logs --timestamps --tail N -f NAME
  write_file(remote / "docker", "#!/bin/sh\ni=0\nwhile [ $i -lt 3 ]; do\n"
                                "  echo \"2026-12-14T09:00:0${i}Z line $i of $4\"\n  i=$((i+1))\ndone\n"
                                "[ \"$6\" = web-2 ] && echo 'no such container' >&2\nexit 0\n");
  fs::permissions(remote / "docker", fs::perms::owner_all);
  run([&]() -> asio::awaitable<void> {
    command::OpenKamalLogs open;
    open.logs = 3;
    open.server = KamalServer{.host = "web1"};
    // Followed together in one log, so each line needs its container's name in front.
    open.containers = {"web-1", "web-2"};
    open.tail = 100;
    handle(open);
    std::string text;
    for (;;) {
      auto lines = co_await next_of<event::KamalLogLines>();
      EXPECT_EQ(lines.logs, 3u);
      text += lines.text;
      if (lines.ended) {
        // The end is an event of its own without text, so no line can be overlooked in it.
        EXPECT_EQ(lines.text, "");
        // What docker wrote to its error stream for web-2 came as a line of that container and
        // doesn't count as a failure of the log.
        EXPECT_EQ(lines.error, std::nullopt);
        break;
      }
    }
    // Only presence is checked, since the lines of the two containers may interleave.
    for (const char *line : {"web-1 2026-12-14T09:00:00Z line 0 of 100\n",
                             "web-1 2026-12-14T09:00:02Z line 2 of 100\n",
                             "web-2 2026-12-14T09:00:01Z line 1 of 100\n",
                             "web-2 no such container\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    // By the time its end is delivered, the log no longer takes up a place.
    EXPECT_EQ(views->followed_logs(), 0u);
  });
}

TEST_F(KamalWindow, AnUnreachableServersLogEndsWithSshsReason) {
  tools.add("ssh", "echo 'ssh: connect to host web1 port 22: Connection refused' >&2\nexit 255\n");
  run([&]() -> asio::awaitable<void> {
    command::OpenKamalLogs open;
    open.logs = 1;
    open.server = KamalServer{.host = "web1"};
    open.containers = {"web"};
    handle(open);
    auto lines = co_await next_of<event::KamalLogLines>();
    // The very first event is already the end: ssh's message is given as the reason and not as a
    // log line.
    EXPECT_TRUE(lines.ended);
    EXPECT_EQ(lines.error, "ssh: connect to host web1 port 22: Connection refused");
  });
}

TEST_F(KamalWindow, ANinthLogIsRefusedAndClosingOneMakesRoom) {
  // Keeps each log open and silent for longer than the test lasts.
  tools.add("ssh", "exec sleep 600\n");
  run([&]() -> asio::awaitable<void> {
    command::OpenKamalLogs open;
    open.server = KamalServer{.host = "web1"};
    open.containers = {"web"};
    for (std::uint32_t id = 1; id <= 9; ++id) {
      open.logs = id;
      handle(open);
    }
    // The eight accepted logs print nothing, so the first event can only be the refusal of the
    // ninth.
    auto refused = co_await next_of<event::KamalLogLines>();
    EXPECT_EQ(refused.logs, 9u);
    EXPECT_TRUE(refused.ended);
    EXPECT_EQ(refused.error, std::string(shared_server::kTooManyLogs));
    EXPECT_EQ(views->followed_logs(), 8u);
    handle(command::CloseKamalLogs{3});
    // Log 42 was never opened; closing it must change nothing.
    handle(command::CloseKamalLogs{42});
    open.logs = 9;
    handle(open);
    // Closing log 3 left seven, and the ninth now takes the free place, using the same id that was
    // refused before.
    EXPECT_EQ(views->followed_logs(), 8u);
  });
}

} // namespace
} // namespace terminal_host::kamal
