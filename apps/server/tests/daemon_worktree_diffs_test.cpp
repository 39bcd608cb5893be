// A window's worktree diff through the daemon's own native service over real QUIC: the whole
// list, then only the edited file's row; one hunk staged; a restore beside a planted link; a
// restore of a file git converts refused; a fifth diff refused. And the service stopped while a
// worktree's live list is still listing: the list ends before the service's pool goes.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <functional>

#include "apps/server/terminal_host/daemon/native_service.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/worktrees/index_edits.h"
#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/server_process.h"
#include "client/quic/config.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"
#include "core/commands/diff_commands.h"
#include "core/events/worktree_events.h"

namespace terminal_host::test {
namespace {

namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;

// The daemon's native service on 127.0.0.1 with a fresh certificate in `folder`, its shells
// /bin/sh started there; `pem` gets the certificate a client trusts.
asio::awaitable<std::unique_ptr<daemon::NativeService>> start_daemon_service(const fs::path &folder,
                                                                             std::string &pem) {
  daemon::ServiceSettings settings;
  settings.token = core::auth::SecretToken(kToken);
  settings.cert = folder / "localhost.pem";
  settings.key = folder / "localhost.key";
  settings.max_clients = 8;
  settings.sessions.shell = "/bin/sh";
  settings.sessions.start_folder = folder;
  settings.sessions.terminal_limit = 8;
  EXPECT_TRUE(tls::init_dev_cert(settings.cert, settings.key).ok());
  auto certified = tls::load_certified_key(settings.cert, settings.key);
  EXPECT_TRUE(certified.ok());
  if (!certified) co_return nullptr;
  pem = certified->cert_chain_pem;
  auto tls = quic::server_config(*certified, quic::kAlpn, quic::kStreamLimit);
  EXPECT_TRUE(tls.ok());
  if (!tls) co_return nullptr;
  asio::ip::udp::socket socket(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto starting = daemon::start_native_service(std::move(socket), std::move(*tls), settings);
  auto started = co_await std::move(starting);
  EXPECT_TRUE(started.ok()) << (started ? "" : started.error().report());
  if (!started) co_return nullptr;
  co_return std::move(*started);
}

asio::awaitable<std::optional<event::WorktreeFiles>> files_of(Channel &channel, std::uint32_t diff) {
  return next_such<event::WorktreeFiles>(
      channel, [diff](const event::WorktreeFiles &f) { return f.diff == diff; });
}

asio::awaitable<std::optional<core::worktrees::FileTexts>> texts_of(Channel &channel,
                                                                    std::string path) {
  const ClientCommand read(command::ReadWorktreeTexts{1, {path}});
  EXPECT_TRUE(co_await channel.send(read));
  auto texts = co_await next_such<event::WorktreeTexts>(
      channel, [&](const event::WorktreeTexts &t) { return t.diff == 1 && t.path == path; });
  if (!texts) co_return std::nullopt;
  EXPECT_FALSE(texts->error) << *texts->error;
  co_return texts->texts;
}

// The answer to a write: its error, "" when it was carried out, "no answer" when none came.
asio::awaitable<std::string> write(Channel &channel, const ClientCommand &c, std::uint32_t request) {
  EXPECT_TRUE(co_await channel.send(c));
  auto written = co_await next_such<event::WorktreeWritten>(
      channel, [request](const event::WorktreeWritten &w) { return w.request == request; });
  if (!written) co_return "no answer";
  co_return written->error.value_or("");
}

std::vector<std::string> paths_of(const event::WorktreeFiles &files) {
  std::vector<std::string> out;
  for (const auto &f : files.files) out.push_back(f.path);
  return out;
}

// The daemon's service with one window connected to it (none when either failed).
struct OneWindow {
  std::unique_ptr<daemon::NativeService> service;
  std::optional<NativeClient> window;
};

asio::awaitable<OneWindow> serve_one_window(const fs::path &folder) {
  OneWindow out;
  std::string pem;
  out.service = co_await start_daemon_service(folder, pem);
  if (!out.service) co_return out;
  auto client = co_await connect_to(out.service->local_addr().udp(), pem, kToken);
  EXPECT_TRUE(client.ok()) << (client ? "" : client.error().report());
  if (client) out.window.emplace(std::move(*client));
  co_return out;
}

TEST(DaemonWorktreeDiffs, AnEditShowsOneRowAHunkIsStagedAndUnsafeRestoresAreRefused) {
  host_test::GitFixture git;
  git.git("init -q -b main r");
  git.write("r/src/a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  git.write("r/f.txt", "line 0\nline 1\n");
  git.git("add -A", "r");
  git.git("commit -qm first", "r");
  const fs::path wt = fs::canonical(git.folder() / "r");
  // Two hunks in a.txt, far enough apart for git to keep them apart.
  git.write("r/src/a.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\nten\n");
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    OneWindow served = co_await serve_one_window(home.path());
    auto &[service, client] = served;
    if (!service) co_return;
    if (client) {
      Channel &commands = client->commands;
      const ClientCommand open(command::OpenWorktreeDiff{1, (wt / "src").string(), {}});
      EXPECT_TRUE(co_await commands.send(open));
      auto whole = co_await files_of(commands, 1);
      EXPECT_TRUE(whole && !whole->update && whole->worktree == wt.string());
      if (whole) EXPECT_EQ(paths_of(*whole), std::vector<std::string>{"src/a.txt"});

      git.write("r/f.txt", "line 0\nline one\n");
      auto update = co_await next_such<event::WorktreeFiles>(
          commands, [](const event::WorktreeFiles &f) { return f.diff == 1 && !f.files.empty(); });
      EXPECT_TRUE(update && update->update);
      if (update) {
        EXPECT_EQ(paths_of(*update), std::vector<std::string>{"f.txt"});
        EXPECT_TRUE(update->removed.empty());
      }

      // The first hunk staged through the index text the window was shown.
      auto a = co_await texts_of(commands, "src/a.txt");
      EXPECT_TRUE(a && a->index_id);
      command::SetWorktreeIndexText edit;
      edit.diff = 1;
      edit.request = 1;
      edit.path = "src/a.txt";
      edit.expected = a ? a->index_id : std::nullopt;
      edit.splice = core::worktrees::LineSplice{0, 1, "one\n"};
      EXPECT_EQ(co_await write(commands, edit, 1), "");
      const std::string staged = git.git("diff --cached -U0", "r");
      EXPECT_NE(staged.find("@@ -1 +1 @@\n-1\n+one\n"), std::string::npos) << staged;
      EXPECT_EQ(staged.find("ten"), std::string::npos) << staged;
      EXPECT_EQ(git.git("diff --name-only", "r"), "f.txt\nsrc/a.txt\n");
      EXPECT_EQ(git.git("show :src/a.txt", "r"), "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");

      // A link planted where a fixed temporary name would go is neither followed nor replaced.
      git.write("victim", "outside\n");
      git.sh("cd r && ln -s ../victim .f.txt.calloverdine-restore");
      auto f = co_await texts_of(commands, "f.txt");
      EXPECT_TRUE(f && f->folder_id);
      const ClientCommand restore(command::RestoreWorktreeFile{
          1, 2, "f.txt", f && f->folder_id ? *f->folder_id : "", {1, 2, "line 1\n"}});
      EXPECT_EQ(co_await write(commands, restore, 2), "");
      EXPECT_EQ(read_text(wt / "f.txt"), "line 0\nline 1\n");
      EXPECT_EQ(read_text(git.folder() / "victim"), "outside\n");
      EXPECT_TRUE(fs::is_symlink(wt / ".f.txt.calloverdine-restore"));

      // Line endings git converts on checkout: refused, the file as it was.
      git.git("config core.autocrlf true", "r");
      git.write("r/f.txt", "line 0\r\nline 1\r\n");
      auto crlf = co_await texts_of(commands, "f.txt");
      EXPECT_TRUE(crlf && crlf->folder_id);
      const ClientCommand converted(command::RestoreWorktreeFile{
          1, 3, "f.txt", crlf && crlf->folder_id ? *crlf->folder_id : "", {0, 1, "x\n"}});
      EXPECT_EQ(co_await write(commands, converted, 3), worktrees::diff::kConverted);
      EXPECT_EQ(read_text(wt / "f.txt"), "line 0\r\nline 1\r\n");

      // Four diffs open at once; a fifth is refused.
      for (std::uint32_t diff = 2; diff <= 5; ++diff) {
        const ClientCommand another(command::OpenWorktreeDiff{diff, wt.string(), {}});
        EXPECT_TRUE(co_await commands.send(another));
      }
      auto fifth = co_await files_of(commands, 5);
      EXPECT_TRUE(fifth && fifth->error == shared_server::kTooManyDiffs);
    }
    EXPECT_TRUE(co_await service->shutdown());
  });
}

TEST(DaemonWorktreeDiffs, TheServiceStopsWhileAWorktreeIsStillBeingListed) {
  host_test::GitFixture git;
  git.git("init -q -b main r");
  // Enough untracked files that the first listing takes a while.
  for (int i = 0; i < 1500; ++i)
    git.write(fs::path("r/many") / std::to_string(i % 30) / (std::to_string(i) + ".txt"), "x\ny\n");
  const fs::path wt = fs::canonical(git.folder() / "r");
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    OneWindow served = co_await serve_one_window(home.path());
    auto &[service, client] = served;
    if (!client) co_return;
    auto roots = repository::live::roots_changed();
    const ClientCommand open(command::OpenWorktreeDiff{1, wt.string(), {}});
    EXPECT_TRUE(co_await client->commands.send(open));
    while (!repository::live::find(wt)) {
      if (!co_await roots.changed()) break;
    }
    // The list's task is starting its watch or listing on the service's pool now.
    EXPECT_TRUE(co_await service->shutdown());
    EXPECT_EQ(repository::live::find(wt), nullptr);
    service.reset(); // joins the pool
  });
}

} // namespace
} // namespace terminal_host::test
