// The daemon and calloverdine-probe as real processes on a temporary state directory: a terminal
// made, typed into and read back through the probe; the probe's refusals of bad input. Then two
// windows (the native client library over QUIC) on one daemon: what each is told is true and
// comes in the order of its commands; a managed run started, watched, stopped and read back; the
// daemon's memory after rounds of watched terminals full of links.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/workspace/store.h"
#include "client/shared_client/client.h"
#include "client/shared_client/within.h"
#include "core/commands/execution_commands.h"
#include "core/commands/history_commands.h"
#include "core/events/connection_events.h"
#include "core/events/execution_events.h"
#include "core/events/history_events.h"
#include "core/events/session_events.h"
#include "support/git_fixture.h"
#include "support/native_service.h"
#include "support/pty_helpers.h"
#include "support/resident_memory.h"
#include "support/server_process.h"

namespace terminal_host::test {
namespace {

namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;

// One daemon on a temporary state directory, its shells /bin/sh started in `root`.
class Daemon : public ShellDaemon {
public:
  explicit Daemon(const fs::path &root) : ShellDaemon(root) {}

  bool running() const { return process_ != nullptr; }

  // Starts the daemon and waits for its banner.
  void start() {
    launch();
    ASSERT_TRUE(process_->wait_for_output(kLastBannerLine)) << process_->out();
  }
  // Starts the daemon, and leaves it starting.
  void launch() {
    ServerRun how = run();
    if (log_filter) how.env["SPDLOG_LEVEL"] = *log_filter;
    if (listen) *(std::find(how.args.begin(), how.args.end(), "--listen") + 1) = *listen;
    process_ = std::make_unique<ServerProcess>(how);
  }
  // Waits until the daemon's output holds `text`.
  bool wrote(const std::string &text) const { return process_->wait_for_output(text); }
  pid_t pid() const { return process_->pid(); }
  std::string output() const { return process_->out(); }
  // SPDLOG_LEVEL for the next start; none leaves it unset.
  std::optional<std::string> log_filter;
  // --listen of the next start; none takes a free port.
  std::optional<std::string> listen;
  Exited stop(int signal) {
    process_->signal(signal);
    Exited exited = process_->wait();
    process_.reset();
    return exited;
  }

  // How a window reaches the running daemon: the announced address, its certificate, its token.
  shared_client::ClientConfig client_config() const {
    shared_client::ClientConfig config;
    if (auto address = announced_endpoint(process_->out())) config.server = *address;
    config.server_name = "localhost";
    config.trust_cert = state() / "localhost.pem";
    config.auth_token = read_text(state() / "session.token");
    while (!config.auth_token.empty() && config.auth_token.back() == '\n')
      config.auth_token.pop_back();
    return config;
  }

  // The sessions' catalog, read again until it holds `text` (places are sampled each second).
  std::string sessions_with(const std::string &text) const {
    std::string sessions;
    for (int attempt = 0; attempt < 600; ++attempt) {
      sessions = answer({"sessions"});
      if (sessions.find(text) != std::string::npos) return sessions;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return sessions;
  }

private:
  std::unique_ptr<ServerProcess> process_;
};

TEST(DaemonEndToEnd, AProbeMakesATerminalTypesIntoItAndReadsItsScreen) {
  TempFolder temp;
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);
  Daemon daemon(temp.path());
  daemon.start();

  const std::string id = daemon.answer({"new", "--cwd", work.string(), "--name", "probe"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  daemon.answer({"type", id, "echo hello\\r"});
  const std::string screen = daemon.screen_with_row(id, "hello");
  EXPECT_NE(screen.find("\nhello\n"), std::string::npos) << screen;
  // Rows end without blanks, and the empty rows below the last text are left out.
  EXPECT_EQ(screen.find(" \n"), std::string::npos) << screen;
  EXPECT_NE(screen.back(), '\n');

  daemon.answer({"type", id, "pwd\\r"});
  EXPECT_NE(daemon.screen_with_row(id, work.string()).find(work.string()), std::string::npos);

  // The name given names the session and its terminal; a terminal made without one is named
  // "~/" wherever it starts.
  const std::string unnamed = daemon.answer({"new", "--cwd", work.string()});
  const std::string catalog = daemon.answer({"sessions"});
  EXPECT_TRUE(catalog.starts_with("[{")) << catalog;
  EXPECT_NE(catalog.find("{\"id\":" + id + ",\"group\":{\"id\":" + id +
                         ",\"name\":\"probe\"},\"name\":\"probe\","),
            std::string::npos)
      << catalog;
  EXPECT_NE(catalog.find("{\"id\":" + unnamed + ",\"group\":{\"id\":" + unnamed), std::string::npos);
  EXPECT_NE(catalog.find("},\"name\":\"~/\","), std::string::npos) << catalog;
  daemon.answer({"close", unnamed});

  daemon.answer({"close", id});
  EXPECT_EQ(daemon.answer({"sessions"}).find("\"id\":" + id + ","), std::string::npos);
  // A terminal that is not there, closed or never made, is said to be missing by every command
  // that names one.
  for (const std::string &missing : {id, std::string("99")}) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"close", missing}, {"type", missing, "x"}, {"screen", missing}}) {
      const Exited refused = daemon.probe(args);
      EXPECT_EQ(refused.status, 1) << args[0] << " " << missing;
      EXPECT_EQ(refused.err, "Error: session does not exist\n") << args[0] << " " << missing;
    }
  }

  const Exited stopped = daemon.stop(SIGINT);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");
}

// Raised to debug, the log tells the host's life: each window that connects and leaves (its
// peer, why it left), the commands it sends, a terminal created in its folder, its shell's end,
// the terminal closed. At the default level none of it is written.
TEST(DaemonEndToEnd, RaisedToDebugTheLogTellsWindowsCommandsAndTerminals) {
  TempFolder temp;
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);
  Daemon daemon(temp.path());
  daemon.log_filter = "info,terminal_host=debug";
  daemon.start();
  const std::string id = daemon.answer({"new", "--cwd", work.string()});
  daemon.answer({"type", id, "exit 3\\r"});
  EXPECT_TRUE(daemon.wrote("A terminal's shell ended session_id=" + id + " exit_code=3"));
  daemon.answer({"close", id});
  EXPECT_TRUE(daemon.wrote("Closed terminal session_id=" + id));
  const std::string out = daemon.stop(SIGTERM).out;

  for (const std::string &line : std::vector<std::string>{
           "terminal_host::shared_server: Shared client connected client_id=", " peer=127.0.0.1:",
        "terminal_host::shared_server: Shared client disconnected client_id=", " reason=\"",
        " command=Create\n", " command=Close\n",
        "terminal_host::sessions: Created terminal session_id=" + id + " session=\"",
        " folder=\"" + work.string() + "\""}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Keys are only at trace level.
  EXPECT_EQ(out.find(" command=Input"), std::string::npos) << out;

  Daemon quiet(temp.path() / "quiet");
  fs::create_directories(temp.path() / "quiet");
  quiet.start();
  quiet.answer({"close", quiet.answer({"new", "--cwd", work.string()})});
  const std::string plain = quiet.stop(SIGTERM).out;
  EXPECT_EQ(plain.find("Shared client"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Created terminal"), std::string::npos) << plain;
}

TEST(DaemonEndToEnd, ARestartBringsTheTerminalBackInItsFolderWithItsScrollback) {
  TempFolder temp;
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);
  Daemon daemon(temp.path());
  daemon.start();
  const std::string id = daemon.answer({"new", "--cwd", work.string()});
  daemon.answer({"type", id, "echo hello\\r"});
  daemon.screen_with_row(id, "hello");
  ASSERT_EQ(daemon.stop(SIGINT).status, 0);

  daemon.start();
  const std::string catalog = daemon.answer({"sessions"});
  EXPECT_NE(catalog.find("\"id\":" + id + ","), std::string::npos) << catalog;
  EXPECT_NE(daemon.screen_with_row(id, "hello").find("echo hello"), std::string::npos);
  daemon.answer({"type", id, "pwd\\r"});
  EXPECT_NE(daemon.screen_with_row(id, work.string()).find(work.string()), std::string::npos);

  // A daemon killed outright leaves a state directory the next start takes, terminal and all.
  EXPECT_EQ(daemon.stop(SIGKILL).status, -1);
  daemon.start();
  EXPECT_NE(daemon.answer({"sessions"}).find("\"id\":" + id + ","), std::string::npos);
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

// A host the probe cannot reach is named, with the folder whose certificate and token were
// tried, in the same words whichever command met it: a token the host refuses, an address where
// nothing answers.
TEST(DaemonEndToEnd, TheProbeNamesTheHostItCouldNotReach) {
  TempFolder temp;
  Daemon daemon(temp.path());
  daemon.start();
  const std::string address = announced_address(daemon.output());

  const fs::path stranger = temp.path() / "stranger";
  fs::create_directories(stranger);
  fs::copy_file(daemon.state() / "localhost.pem", stranger / "localhost.pem");
  std::ofstream(stranger / "session.token") << std::string(64, 'e');
  boost::asio::io_context context;
  const boost::asio::ip::udp::socket silent(
      context, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string nowhere = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  struct Case {
    const char *name;
    fs::path folder;
    std::string address;
    std::string cause;
  };
  for (const Case &c : {Case{"a refused token", stranger, address, "check the token file"},
                        Case{"nothing at the address", daemon.state(), nowhere,
                             "nothing answered at " + nowhere + "; is the host running?"}}) {
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"sessions"}, std::vector<std::string>{"raw", "\"List\""}}) {
      std::vector<std::string> args{"--state-dir", c.folder.string(), "--address", c.address};
      args.insert(args.end(), command.begin(), command.end());
      const Exited exited = run_probe({args, {}, std::nullopt});
      EXPECT_EQ(exited.status, 1) << c.name;
      EXPECT_TRUE(exited.err.starts_with("Error: reach the host at " + c.address +
                                         " (--address), with the certificate and token of " +
                                         c.folder.string() + "\n\nCaused by:\n"))
          << c.name << ": " << exited.err;
      EXPECT_NE(exited.err.find(c.cause), std::string::npos) << c.name << ": " << exited.err;
    }
  }
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

// `tunnel` carries standard input to a port of the host's loopback and prints its answer.
TEST(DaemonEndToEnd, TheProbeCarriesATunnelToAPortOfTheHost) {
  TempFolder temp;
  Daemon daemon(temp.path());
  daemon.start();
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // Echoes one connection until its end, upper-cased so the answer is told from the input.
  std::thread echo([&] {
    boost::system::error_code error;
    boost::asio::ip::tcp::socket peer = acceptor.accept(error);
    std::string all;
    char buffer[4096];
    while (!error) {
      const std::size_t n = peer.read_some(boost::asio::buffer(buffer), error);
      all.append(buffer, n);
    }
    for (char &c : all) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    boost::asio::write(peer, boost::asio::buffer(all), error);
    peer.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
  });

  ServerProcess probe({{"--state-dir", daemon.state().string(), "tunnel",
                        std::to_string(acceptor.local_endpoint().port())},
                       {},
                       std::nullopt},
                      probe_program(), ProcessInput::Piped);
  probe.write_input("through the tunnel\n");
  probe.close_input();
  const Exited exited = probe.wait();
  echo.join();
  EXPECT_EQ(exited.status, 0) << exited.err;
  EXPECT_EQ(exited.out, "THROUGH THE TUNNEL\n");

  // A port where nothing listens is refused, and said so.
  const std::uint16_t closed = acceptor.local_endpoint().port();
  acceptor.close();
  const Exited refused = daemon.probe({"tunnel", std::to_string(closed)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: open a tunnel to localhost port " +
                                      std::to_string(closed)))
      << refused.err;
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

TEST(DaemonEndToEnd, ASavedWorkspaceBeyondTheTerminalLimitIsRefusedBeforeAnyShellStarts) {
  TempFolder temp;
  Daemon daemon(temp.path());
  daemon.start();
  daemon.answer({"new"});
  daemon.answer({"new"});
  ASSERT_EQ(daemon.stop(SIGTERM).status, 0);
  const std::string saved = read_text(daemon.state() / "workspace.json");

  const Exited refused = run_server(daemon.run({"--max-sessions", "1"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: saved workspace exceeds terminal limit\n");
  EXPECT_EQ(refused.out.find("listening on"), std::string::npos) << refused.out;
  EXPECT_EQ(read_text(daemon.state() / "workspace.json"), saved);
  EXPECT_FALSE(fs::exists(daemon.state() / "daemon.json"));
}

TEST(DaemonEndToEnd, TheCatalogShowsATerminalsBranchAndWorktree) {
  TempFolder temp;
  host_test::GitFixture repo;
  repo.git("init -q main");
  repo.write("main/a.txt", "a\n");
  repo.git("add a.txt && git commit -qm one && git worktree add -q ../fix-login -b feature/x",
           "main");
  Daemon daemon(temp.path());
  daemon.start();

  const std::string id = daemon.answer({"new", "--cwd", (repo.folder() / "main").string()});
  const std::string main_place = "\"git\":{\"head\":\"main\"}";
  EXPECT_NE(daemon.sessions_with(main_place).find(main_place), std::string::npos);
  daemon.answer({"type", id, "git switch -q -c x\\r"});
  const std::string switched = "\"git\":{\"head\":\"x\"}";
  EXPECT_NE(daemon.sessions_with(switched).find(switched), std::string::npos);

  daemon.answer({"new", "--cwd", (repo.folder() / "fix-login").string()});
  const std::string linked = "\"git\":{\"worktree\":\"fix-login\",\"head\":\"feature/x\"}";
  EXPECT_NE(daemon.sessions_with(linked).find(linked), std::string::npos);
  const Exited listed = daemon.probe({"raw", "\"List\""});
  EXPECT_NE(listed.out.find(linked), std::string::npos) << listed.out;
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

TEST(DaemonEndToEnd, TheProbeRefusesBadInputWithClearErrors) {
  TempFolder temp;
  Daemon daemon(temp.path());

  // No daemon there yet.
  Exited exited = daemon.probe({"sessions"});
  EXPECT_EQ(exited.status, 1);
  EXPECT_TRUE(exited.err.starts_with("Error: no host to reach in " + daemon.state().string() +
                                     ": read daemon.json"))
      << exited.err;

  daemon.start();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err; // the start of standard error
  };
  for (const Case &c : std::vector<Case>{
           {{"screen", "-1"}, 2, ""},
           {{"type", "12x", "ls"}, 2, ""},
           {{"launch"}, 2, ""},
           {{"type", "4242", "ls\\r"}, 1, "Error: "},
           // An --until that names no event is refused before anything is sent.
           {{"raw", "--until", "NoSuchEvent", "\"List\""}, 2, "--until: expected the name of an event"},
           {{"tunnel", "0"}, 2, ""},
       }) {
    exited = daemon.probe(c.args);
    EXPECT_EQ(exited.status, c.status) << c.args.front() << ": " << exited.err;
    EXPECT_TRUE(exited.err.starts_with(c.err)) << exited.err;
    EXPECT_EQ(exited.out, "");
  }

  // A command the host cannot read is answered with an Error event, which ends the probe with
  // status 1; the connection stays, so a command after it is answered too.
  exited = daemon.probe({"raw", "{\"NoSuchCommand\":{}}", "\"List\""});
  EXPECT_EQ(exited.status, 1) << exited.err;
  EXPECT_EQ(exited.err, "Error: the daemon answered with 1 Error event\n");
  const auto error = exited.out.find("{\"Error\":");
  EXPECT_NE(error, std::string::npos) << exited.out;
  EXPECT_NE(exited.out.find("{\"Catalog\":", error), std::string::npos) << exited.out;
  exited = daemon.probe({"raw", "\"List\""});
  EXPECT_EQ(exited.status, 0) << exited.err;
  EXPECT_NE(exited.out.find("{\"Catalog\":"), std::string::npos) << exited.out;

  // The daemon served on through all of it.
  EXPECT_EQ(daemon.answer({"sessions"}), "[]");
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

// --- conversations through the probe

// A command's JSON, as the probe takes it: an argument, or a line of its standard input.
std::string probe_json(ClientCommand command) {
  auto text = core::json::to_string(command);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// The event a line of the probe's output holds; none when the line holds no event.
std::optional<ServerEvent> probe_output_event(const std::optional<std::string> &line) {
  if (!line) return std::nullopt;
  auto parsed = core::json::parse<ServerEvent>(*line);
  EXPECT_TRUE(parsed.ok()) << *line;
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// `calloverdine-probe raw` on the daemon's state directory, its commands written by the test.
ServerProcess probe_conversation(const ShellDaemon &daemon) {
  return ServerProcess({{"--state-dir", daemon.state().string(), "raw"}, {}, std::nullopt},
                       probe_program(), ProcessInput::Piped);
}

TEST(DaemonEndToEnd, AConversationOpensAHistoryAndReadsAPageOfIt) {
  TempFolder temp;
  host_test::GitFixture repo;
  repo.git("init -q -b main r");
  for (const char *subject : {"first", "second", "third"}) {
    repo.git(std::string("commit -q --allow-empty -m ") + subject, "r");
  }
  const fs::path worktree = fs::canonical(repo.folder() / "r");
  Daemon daemon(temp.path());
  daemon.start();

  ServerProcess probe = probe_conversation(daemon);
  probe.write_input(
      probe_json(command::OpenHistory{1, worktree.string(), std::nullopt, false, {}}) + "\n");
  const auto opened = probe_output_event(probe.wait_for_line("{\"HistoryOpened\":"));
  ASSERT_TRUE(opened) << probe.out();
  EXPECT_EQ(std::get<event::HistoryOpened>(opened->value).worktree, worktree.string());
  // The page is asked for once the history is known, on the same connection.
  probe.write_input(probe_json(command::ReadHistory{1, 1, 2, {}, false}) + "\n");
  const auto page = probe_output_event(probe.wait_for_line("{\"HistoryRows\":"));
  ASSERT_TRUE(page) << probe.out();
  probe.close_input();
  const Exited exited = probe.wait();
  EXPECT_EQ(exited.status, 0) << exited.err;

  const auto &rows = std::get<event::HistoryRows>(page->value);
  EXPECT_EQ(rows.history, 1u);
  EXPECT_EQ(rows.from, 1u);
  std::vector<std::string> summaries;
  for (const auto &row : rows.rows)
    summaries.push_back(row.summary);
  EXPECT_EQ(summaries, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

TEST(DaemonEndToEnd, AConversationWritesToTheStandardInputOfItsRunAndNoOtherCan) {
  TempFolder temp;
  Daemon daemon(temp.path());
  daemon.start();
  ServerProcess probe = probe_conversation(daemon);

  core::execution::ExecutionRequest request;
  request.request_id = *core::execution::RequestId::parse(*core::execution::new_id("req_"));
  request.argv = {"cat"};
  request.accept_stdin = true;
  probe.write_input(probe_json(command::StartExecution{request}) + "\n");
  const auto accepted = probe_output_event(probe.wait_for_line("{\"ExecutionAccepted\":"));
  ASSERT_TRUE(accepted) << probe.out();
  const auto run = std::get<event::ExecutionAccepted>(accepted->value).record.run_id;

  // Another connection may not write to the run's standard input.
  ServerProcess other = probe_conversation(daemon);
  other.write_input(probe_json(command::WriteExecutionInput{run, "aGkK"}) + "\n");
  const auto refused = probe_output_event(other.wait_for_line("{\"Error\":"));
  ASSERT_TRUE(refused) << other.out();
  EXPECT_EQ(std::get<event::Error>(refused->value).message, "another client owns execution stdin");
  other.close_input();
  EXPECT_EQ(other.wait().status, 1);

  probe.write_input(
      probe_json(command::WatchExecution{run, {{core::execution::OutputStream::Stdout, 0}}, true}) +
      "\n");
  probe.write_input(probe_json(command::WriteExecutionInput{run, "aGVsbG8K"}) + "\n"); // "hello\n"
  probe.write_input(probe_json(command::CloseExecutionInput{run}) + "\n");
  const auto output = probe_output_event(probe.wait_for_line("{\"ExecutionOutput\":"));
  ASSERT_TRUE(output) << probe.out();
  EXPECT_EQ(std::get<event::ExecutionOutput>(output->value).data_base64, "aGVsbG8K");
  probe.close_input();
  const Exited exited = probe.wait();
  EXPECT_EQ(exited.status, 0) << exited.err;
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

TEST(DaemonEndToEnd, TheProbeReachesAHostStartedWithoutDaemonThroughItsFolderOrItsAddress) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  fs::create_directories(state);
  const std::string cert = (state / "localhost.pem").string();
  const std::string key = (state / "localhost.key").string();
  ASSERT_EQ(run_server({{"init-cert", "--cert", cert, "--key", key}, {}, temp.path()}).status, 0);
  // As `make run` starts it: the state folder's certificate pair and token.
  ServerProcess host({{"--state-dir", state.string(), "--cert", cert, "--key", key, "--token-file",
                       (state / "session.token").string(), "--listen", "127.0.0.1:0", "--no-web",
                       "--shell", "/bin/sh"},
                      {{"NOTIFY_SOCKET", std::nullopt}, {"NO_COLOR", "1"}},
                      temp.path()});
  ASSERT_TRUE(host.wait_for_output(kLastBannerLine)) << host.out();
  const std::string address = announced_address(host.out());
  const auto probe = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", state.string()});
    return run_probe({std::move(args), {}, std::nullopt});
  };

  // The host publishes itself in its folder, as a daemon does; an address given is used instead.
  const Exited created = probe({"new", "--cwd", temp.path().string()});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.find('\n'));
  const Exited listed = probe({"--address", address, "sessions"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"id\":" + id + ","), std::string::npos) << listed.out;

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait().status, 0);
}

// --- two windows on one daemon

using Clock = std::chrono::steady_clock;
using shared_client::Client;

// Long enough to run out only when something hangs.
constexpr auto kPatience = std::chrono::seconds(30);
constexpr core::terminal::TerminalSize kSize{80, 24, 8, 16};

asio::awaitable<core::Result<Client>> open_window(shared_client::ClientConfig config,
                                                  bool attention = false) {
  shared_client::ConnectOptions options;
  options.attention = attention;
  auto connecting = Client::connect_raw_with(config, std::move(options));
  co_return co_await std::move(connecting);
}

// The window's next event named `name` (any event when empty), passing over the others; none
// once its events end or `deadline` passes.
asio::awaitable<std::optional<ServerEvent>> next_named(Client &window, std::string_view name,
                                                       Clock::time_point deadline) {
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    auto receiving = window.events.recv();
    auto got = co_await shared_client::within(deadline - now, std::move(receiving));
    if (!got || !*got) co_return std::nullopt;
    if (name.empty() || (*got)->name() == name) co_return std::move(**got);
  }
}

// A catalog's entry of terminal `id`; null when the event is no catalog or does not list it.
const core::shared::SessionInfo *entry(const ServerEvent &e, std::uint64_t id) {
  const auto *catalog = std::get_if<event::Catalog>(&e.value);
  if (!catalog) return nullptr;
  for (const auto &info : catalog->sessions)
    if (info.id == id) return &info;
  return nullptr;
}

// The first catalog from now on whose entry of `id` (null when unlisted) satisfies `wanted`.
template <class Wanted>
asio::awaitable<bool> catalog_until(Client &window, std::uint64_t id, Wanted wanted) {
  const auto deadline = Clock::now() + kPatience;
  while (auto e = co_await next_named(window, "Catalog", deadline)) {
    if (wanted(entry(*e, id))) co_return true;
  }
  co_return false;
}

// (Commands and texts are named before each co_await: GCC 12 destroys a temporary made inside a
// co_await expression twice.)
asio::awaitable<void> send(Client &window, const ClientCommand &c) {
  ClientCommand copy = c;
  EXPECT_TRUE(co_await window.commands.send(std::move(copy))) << "the window closed";
}

// A new session's terminal in `cwd`: its id, or 0.
asio::awaitable<std::uint64_t> create(Client &window, const fs::path &cwd,
                                      const std::optional<core::terminal::TerminalCommand> &run) {
  command::Create c;
  c.size = kSize;
  c.cwd = cwd.string();
  c.execution = run;
  const ClientCommand creating(std::move(c));
  co_await send(window, creating);
  auto created = co_await next_named(window, "Created", Clock::now() + kPatience);
  EXPECT_TRUE(created.has_value()) << "no Created";
  if (!created) co_return 0;
  co_return std::get<event::Created>(created->value).session.id;
}

asio::awaitable<void> type_line(Client &window, std::uint64_t id, const std::string &line) {
  const ClientCommand text(command::Input{id, core::terminal::TextInput{line}});
  co_await send(window, text);
  core::terminal::KeyInput enter;
  enter.key = "Enter";
  const ClientCommand press(command::Input{id, enter});
  co_await send(window, press);
}

// A window that connects while the host is starting waits for it, within its handshake time, as a
// script does that restarts a daemon killed outright and lists its terminals at once, at the
// address that "daemon.json" still names (the new daemon listens there too, as a daemon on its
// default port does): the window's first packets reach that port before anything listens there
// again.
TEST(DaemonEndToEnd, WindowsWaitForADaemonThatIsStarting) {
  TempFolder temp;
  Daemon daemon(temp.path());
  daemon.log_filter = "info,server=debug";
  daemon.start();
  daemon.listen = announced_address(daemon.output());
  const shared_client::ClientConfig config = daemon.client_config();
  const std::string id = daemon.answer({"new", "--name", "kept"});

  for (int restart = 1; restart <= 4; ++restart) {
    EXPECT_EQ(daemon.stop(SIGKILL).status, -1);
    daemon.launch();
    // The start has begun; the port is bound a moment later.
    ASSERT_TRUE(daemon.wrote("the event loop runs on")) << daemon.output();
    run_service_test([&]() -> asio::awaitable<void> {
      auto window = co_await open_window(config);
      EXPECT_TRUE(window.ok()) << "restart " << restart << ": "
                               << (window ? "" : window.error().joined());
      if (!window) co_return;
      auto welcome = co_await next_named(*window, "Welcome", Clock::now() + kPatience);
      const auto *sessions = welcome ? &std::get<event::Welcome>(welcome->value).sessions : nullptr;
      EXPECT_TRUE(sessions &&
                  std::any_of(sessions->begin(), sessions->end(),
                              [&](const auto &s) { return std::to_string(s.id) == id; }))
          << "restart " << restart;
      (void)co_await std::move(*window).shutdown();
    });
    ASSERT_TRUE(daemon.wrote(kLastBannerLine)) << daemon.output();
  }
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

// Two windows of one daemon, each a native client; `body` gets the home its shells start in.
class DaemonWindows : public testing::Test {
protected:
  void SetUp() override {
    home_ = fs::canonical(temp_.path());
    daemon_.start();
    config_ = daemon_.client_config();
  }
  void TearDown() override {
    if (!daemon_.running()) return;
    const Exited exited = daemon_.stop(SIGTERM);
    EXPECT_EQ(exited.status, 0);
    // The daemon's log tells why a window waited in vain, or why the stop failed.
    // It logs on its standard output, beside its banner.
    if (HasFailure()) std::cerr << "The daemon's log:\n" << exited.out << exited.err;
  }

  TempFolder temp_;
  fs::path home_;
  Daemon daemon_{temp_.path()};
  shared_client::ClientConfig config_;
};

const std::optional<core::terminal::TerminalCommand> kShell;

TEST_F(DaemonWindows, TheCatalogFollowsTheProgramsFolderAndTheRecordTheShells) {
  const fs::path start = home_ / "start";
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(start);
  fs::create_directories(elsewhere);
  const fs::path saved = daemon_.state() / "workspace.json";
  run_service_test([&]() -> asio::awaitable<void> {
    auto window = co_await open_window(config_);
    EXPECT_TRUE(window.ok()) << (window ? "" : window.error().report());
    if (!window) co_return;
    const std::uint64_t id = co_await create(*window, start, kShell);
    if (id == 0) co_return;
    const std::string run_elsewhere = "(cd " + elsewhere.string() + " && exec cat)";
    co_await type_line(*window, id, run_elsewhere);

    // The catalog shows where the running program is, and so does List.
    const auto shows_elsewhere = [&](const core::shared::SessionInfo *info) {
      return info && info->folder == elsewhere.string();
    };
    EXPECT_TRUE(co_await catalog_until(*window, id, shows_elsewhere));
    const ClientCommand list(command::List{});
    co_await send(*window, list);
    auto listed = co_await next_named(*window, "Catalog", Clock::now() + kPatience);
    EXPECT_TRUE(listed && shows_elsewhere(entry(*listed, id)));

    // Back at a prompt the catalog names no folder, not the one the terminal started in; the
    // saved record follows the shell.
    core::terminal::KeyInput end_of_input;
    end_of_input.key = "d";
    end_of_input.text = "d";
    end_of_input.modifiers.control = true;
    const ClientCommand end_cat(command::Input{id, end_of_input});
    co_await send(*window, end_cat);
    const std::string change_folder = "cd /var/log";
    co_await type_line(*window, id, change_folder);
    const auto at_prompt = [](const core::shared::SessionInfo *info) {
      return info && !info->folder;
    };
    EXPECT_TRUE(co_await catalog_until(*window, id, at_prompt));
    std::optional<std::string> recorded;
    for (const auto deadline = Clock::now() + kPatience;
         recorded != "/var/log" && Clock::now() < deadline;) {
      co_await shared_client::sleep_for(std::chrono::milliseconds(100));
      auto store = workspace::WorkspaceStore::open(saved);
      if (!store) continue;
      const auto state = (*store)->snapshot();
      if (auto it = state.terminals.find(id); it != state.terminals.end()) recorded = it->second.cwd;
    }
    EXPECT_EQ(recorded, "/var/log");
    (void)co_await std::move(*window).shutdown();
  });
}

TEST_F(DaemonWindows, AWindowThatLeavesLetsGoOfTheSizeAndTheClipboard) {
  const fs::path go = home_ / "go";
  run_service_test([&]() -> asio::awaitable<void> {
    auto a = co_await open_window(config_);
    auto b = co_await open_window(config_);
    EXPECT_TRUE(a.ok() && b.ok());
    if (!a || !b) co_return;
    const std::uint64_t id = co_await create(*a, home_, kShell);
    if (id == 0) co_return;
    // A sizes the terminal itself and types the program that writes the clipboard later.
    const ClientCommand resize(command::Resize{id, {100, 30, 8, 16}});
    co_await send(*a, resize);
    const std::string program = "while [ ! -e " + go.string() +
                                " ]; do sleep 0.1; done; printf '\\033]52;c;aGVsbG8=\\a'";
    co_await type_line(*a, id, program);
    const ClientCommand attach(command::Attach{id});
    co_await send(*b, attach);
    const auto sized_by_a = [](const core::shared::SessionInfo *info) {
      return info && info->size.cols == 100;
    };
    EXPECT_TRUE(co_await catalog_until(*b, id, sized_by_a));

    const std::uint64_t gone = a->client_id;
    EXPECT_TRUE((co_await std::move(*a).shutdown()).ok());
    // Once the host no longer lists A, nothing of A's holds.
    bool left = false;
    const ClientCommand ask_clients(command::GetClients{});
    for (const auto deadline = Clock::now() + kPatience; !left && Clock::now() < deadline;) {
      co_await send(*b, ask_clients);
      auto clients = co_await next_named(*b, "Clients", deadline);
      if (!clients) break;
      left = true;
      for (const auto &c : std::get<event::Clients>(clients->value).clients) left &= c.id != gone;
    }
    EXPECT_TRUE(left);

    const ClientCommand view_size(command::ResizeView{id, {90, 25, 8, 16}});
    co_await send(*b, view_size);
    const auto sized_by_b = [](const core::shared::SessionInfo *info) {
      return info && info->size.cols == 90 && info->size.rows == 25;
    };
    EXPECT_TRUE(co_await catalog_until(*b, id, sized_by_b));
    std::ofstream{go};
    auto written = co_await next_named(*b, "Clipboard", Clock::now() + kPatience);
    EXPECT_TRUE(written && std::get<event::Clipboard>(written->value).session_id == id);
    (void)co_await std::move(*b).shutdown();
  });
}

TEST_F(DaemonWindows, AnExitedShellStaysWithItsScreenAndACommandMadeToCloseCloses) {
  run_service_test([&]() -> asio::awaitable<void> {
    auto window = co_await open_window(config_);
    EXPECT_TRUE(window.ok());
    if (!window) co_return;
    const std::uint64_t shell = co_await create(*window, home_, kShell);
    if (shell == 0) co_return;
    const std::string last = "echo last-words; exit 3";
    co_await type_line(*window, shell, last);
    const auto finished = [](const core::shared::SessionInfo *info) {
      return info && info->exited && info->exit_code == 3;
    };
    EXPECT_TRUE(co_await catalog_until(*window, shell, finished));
    const ClientCommand dump(command::Dump{shell, {}});
    co_await send(*window, dump);
    auto dumped = co_await next_named(*window, "Dump", Clock::now() + kPatience);
    EXPECT_TRUE(dumped && std::get<event::Dump>(dumped->value).text.find("last-words") !=
                              std::string::npos);

    // keep_open false: the block goes with its command.
    const std::optional<core::terminal::TerminalCommand> run_once =
        core::terminal::TerminalCommand{{"/bin/sh", "-c", "exit 4"}};
    const std::uint64_t once = co_await create(*window, home_, run_once);
    if (once == 0) co_return;
    bool closed = false;
    const auto deadline = Clock::now() + kPatience;
    while (!closed) {
      auto e = co_await next_named(*window, "Catalog", deadline);
      if (!e) break;
      closed = entry(*e, shell) && !entry(*e, once);
    }
    EXPECT_TRUE(closed);
    (void)co_await std::move(*window).shutdown();
  });
}

// Rounds of a watched terminal whose command prints 200,000 links of 8 KB each and ends, which
// closes the terminal: what the host took to show them to the window (frames encoded,
// compressed and queued on the event loop's threads, snapshots freed on the terminal's thread
// after its end) is given back once each has closed, so that round after round the host stays
// near where it started. A sanitizer build brings its own allocator, without arenas or trims:
// the measure holds in the release build.
TEST_F(DaemonWindows, WatchedTerminalsFullOfLinksGiveTheirMemoryBackOnceClosed) {
#ifdef CALLOVERDINE_ASAN
  GTEST_SKIP() << "AddressSanitizer brings its own allocator: no arenas, no trims";
#else
  constexpr long kMiB = 1 << 20;
  const std::optional<core::terminal::TerminalCommand> links = core::terminal::TerminalCommand{
      {"/bin/sh", "-c",
       "awk 'BEGIN { u = sprintf(\"%8000s\", \"\"); gsub(/ /, \"x\", u); "
       "for (i = 0; i < 200000; i++) printf \"\\033]8;;https://example.com/%d/%s\\033\\\\%d"
       "\\033]8;;\\033\\\\\\n\", i, u, i }'"}};
  run_service_test(
      [&]() -> asio::awaitable<void> {
        auto window = co_await open_window(config_);
        EXPECT_TRUE(window.ok());
        if (!window) co_return;
        // The terminal is listed, then no longer: its command has ended and it has closed.
        const auto watch_until_closed = [&](std::uint64_t id) -> asio::awaitable<bool> {
          bool seen = false;
          const auto deadline = Clock::now() + std::chrono::minutes(3);
          while (auto e = co_await next_named(*window, "Catalog", deadline)) {
            const bool listed = entry(*e, id) != nullptr;
            if (seen && !listed) co_return true;
            seen |= listed;
          }
          co_return false;
        };
        // The lowest the host comes to within `span`, or as soon as it is within `bound`.
        const auto settled = [&](std::chrono::seconds span, long bound) -> asio::awaitable<long> {
          long lowest = resident_bytes(daemon_.pid());
          for (const auto until = Clock::now() + span; lowest > bound && Clock::now() < until;) {
            co_await shared_client::sleep_for(std::chrono::milliseconds(100));
            lowest = std::min(lowest, resident_bytes(daemon_.pid()));
          }
          co_return lowest;
        };
        // Where the host is with the window connected and no terminal yet.
        const long before = co_await settled(std::chrono::seconds(3), 0);
        std::vector<long> rounds;
        for (int round = 0; round < 4; ++round) {
          const std::uint64_t id = co_await create(*window, home_, links);
          if (id == 0) co_return;
          EXPECT_TRUE(co_await watch_until_closed(id)) << "round " << round;
          rounds.push_back(co_await settled(std::chrono::seconds(30), before + 8 * kMiB));
        }
        std::string figures;
        for (const long after : rounds) {
          figures += fmt::format(" {:.1f}", double(after) / kMiB);
          EXPECT_LE(after, before + 8 * kMiB);
        }
        std::cout << "resident MiB before the first round " << double(before) / kMiB
                  << ", after each round" << figures << "\n";
        (void)co_await std::move(*window).shutdown();
      },
      std::chrono::seconds(900));
#endif
}

TEST_F(DaemonWindows, ABellReachesAWatchingWindowAsAttentionWithoutProgramFields) {
  run_service_test([&]() -> asio::awaitable<void> {
    auto a = co_await open_window(config_);
    auto b = co_await open_window(config_, true);
    EXPECT_TRUE(a.ok() && b.ok());
    if (!a || !b) co_return;
    const std::uint64_t id = co_await create(*a, home_, kShell);
    if (id == 0) co_return;
    const std::string ring = "printf '\\a'";
    co_await type_line(*a, id, ring);
    auto rung = co_await next_named(*b, "TerminalAttention", Clock::now() + kPatience);
    EXPECT_TRUE(rung.has_value());
    if (rung) {
      const auto &attention = std::get<event::TerminalAttention>(rung->value).value;
      EXPECT_EQ(attention.session_id, id);
      EXPECT_FALSE(attention.program.has_value());
    }
    (void)co_await std::move(*a).shutdown();
    (void)co_await std::move(*b).shutdown();
  });
}

TEST_F(DaemonWindows, AnswersKeepTheOrderOfTheCommandsAndNoneIsLost) {
  run_service_test([&]() -> asio::awaitable<void> {
    auto window = co_await open_window(config_);
    EXPECT_TRUE(window.ok());
    if (!window) co_return;
    command::Create create;
    create.size = kSize;
    create.cwd = home_.string();
    const ClientCommand creating(create);
    const ClientCommand list(command::List{});
    co_await send(*window, creating);
    co_await send(*window, creating);
    co_await send(*window, list);
    for (std::uint32_t request = 1; request <= 3; ++request) {
      const ClientCommand ports(command::ListListening{request});
      co_await send(*window, ports);
    }

    // Broadcast catalogs may come at any time, but the List answer never before the two
    // creations sent first: a catalog without terminals would be that answer.
    std::vector<std::uint64_t> created;
    std::vector<std::uint32_t> ports_answered;
    bool listed = false;
    const auto deadline = Clock::now() + kPatience;
    while (!listed || ports_answered.size() < 3) {
      auto e = co_await next_named(*window, "", deadline);
      if (!e) break;
      if (const auto *made = std::get_if<event::Created>(&e->value)) {
        created.push_back(made->session.id);
      } else if (const auto *ports = std::get_if<event::Listening>(&e->value)) {
        ports_answered.push_back(ports->request);
      } else if (const auto *catalog = std::get_if<event::Catalog>(&e->value); catalog && !listed) {
        EXPECT_FALSE(catalog->sessions.empty()) << "List answered before the creations";
        if (created.size() == 2) {
          listed = true;
          EXPECT_TRUE(entry(*e, created[0]) && entry(*e, created[1]));
        }
      }
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(ports_answered, (std::vector<std::uint32_t>{1, 2, 3}));
    (void)co_await std::move(*window).shutdown();
  });
}

namespace execution = core::execution;

execution::ExecutionRequest run_request(std::vector<std::string> argv) {
  execution::ExecutionRequest request;
  request.request_id = *execution::RequestId::parse(*execution::new_id("req_"));
  request.argv = std::move(argv);
  return request;
}

using Names = std::vector<std::string_view>;
const Names kAccepted{"ExecutionAccepted", "Error"};
const Names kOutput{"ExecutionOutput", "Error"};
const Names kRecord{"ExecutionRecord", "Error"};

std::string name_of(const std::optional<ServerEvent> &e) {
  return e ? std::string(e->name()) : std::string("nothing");
}

// The window's next event among `names`, passing over the others; none on a hang.
asio::awaitable<std::optional<ServerEvent>> next_of(Client &window, const Names &names) {
  const auto deadline = Clock::now() + kPatience;
  while (auto e = co_await next_named(window, "", deadline)) {
    if (std::find(names.begin(), names.end(), e->name()) != names.end()) co_return e;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<execution::ExecutionRecord>> start_run(Client &window,
                                                                     const execution::ExecutionRequest &request,
                                                                     bool fresh) {
  const ClientCommand start(command::StartExecution{request});
  co_await send(window, start);
  auto e = co_await next_of(window, kAccepted);
  const auto *accepted = e ? std::get_if<event::ExecutionAccepted>(&e->value) : nullptr;
  EXPECT_TRUE(accepted) << name_of(e);
  if (!accepted) co_return std::nullopt;
  EXPECT_EQ(accepted->fresh, fresh);
  co_return accepted->record;
}

TEST_F(DaemonWindows, AManagedRunIsWatchedStoppedAndKnownAgain) {
  const auto request = run_request({"sh", "-c", "echo hi; sleep 100"});
  const auto big = run_request({"sh", "-c", "head -c 33554433 /dev/zero; echo x >&2"});
  run_service_test([&]() -> asio::awaitable<void> {
    auto window = co_await open_window(config_);
    EXPECT_TRUE(window.ok());
    if (!window) co_return;
    EXPECT_TRUE(window->automation.managed_executions && window->automation.execution_watch);
    auto started = co_await start_run(*window, request, true);
    if (!started) co_return;
    const auto run = started->run_id;
    const ClientCommand watch(
        command::WatchExecution{run, {{execution::OutputStream::Stdout, 0}}, true});
    co_await send(*window, watch);
    auto output = co_await next_of(*window, kOutput);
    const auto *hi = output ? std::get_if<event::ExecutionOutput>(&output->value) : nullptr;
    EXPECT_TRUE(hi && hi->data_base64 == "aGkK") << name_of(output);

    const ClientCommand stop(command::StopExecution{run});
    co_await send(*window, stop);
    auto stopping = co_await next_of(*window, kRecord);
    const auto *first = stopping ? std::get_if<event::ExecutionRecord>(&stopping->value) : nullptr;
    EXPECT_TRUE(first && first->record.state == execution::ExecutionState::Stopping);
    auto ended = co_await next_of(*window, kRecord);
    const auto *last = ended ? std::get_if<event::ExecutionRecord>(&ended->value) : nullptr;
    EXPECT_TRUE(last);
    if (!last) co_return;
    EXPECT_EQ(last->record.state, execution::ExecutionState::Finished);
    EXPECT_EQ(last->record.outcome->kind, execution::OutcomeKind::Stopped);
    EXPECT_EQ(last->record.outcome->signal, 15);
    auto again = co_await start_run(*window, request, false);
    EXPECT_TRUE(again && again->run_id == run);

    // A stream keeps its first 32 MiB: the rest is cut, and reading past the end is refused.
    auto kept = co_await start_run(*window, big, true);
    if (!kept) co_return;
    const ClientCommand follow_big(command::WatchExecution{kept->run_id, {}, true});
    co_await send(*window, follow_big);
    auto big_end = co_await next_of(*window, kRecord);
    const auto *big_last = big_end ? std::get_if<event::ExecutionRecord>(&big_end->value) : nullptr;
    EXPECT_TRUE(big_last);
    if (!big_last) co_return;
    const auto &stdout_kept = big_last->record.output.at(execution::OutputStream::Stdout);
    EXPECT_EQ(stdout_kept.next_offset, 33554432u);
    EXPECT_TRUE(stdout_kept.truncated && !stdout_kept.complete);
    const auto &stderr_kept = big_last->record.output.at(execution::OutputStream::Stderr);
    EXPECT_TRUE(stderr_kept.complete && stderr_kept.next_offset == 2);
    const ClientCommand past(
        command::ReadExecutionOutput{kept->run_id, execution::OutputStream::Stdout, 33554433});
    co_await send(*window, past);
    auto refused = co_await next_of(*window, kOutput);
    const auto *error = refused ? std::get_if<event::Error>(&refused->value) : nullptr;
    EXPECT_TRUE(error && error->message == "output offset is beyond the journal");
    (void)co_await std::move(*window).shutdown();
  });
}

} // namespace
} // namespace terminal_host::test
