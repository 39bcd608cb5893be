// The daemon program run as a real process: exit statuses, the error report, the lock and the
// discovery file, the banner, the ready notice and the stop on a signal.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "apps/server/tests/support/git_fixture.h"
#include "core/events/connection_events.h"
#include "support/manager_host.h"
#include "support/native_service.h"
#include "support/pty_helpers.h"
#include "support/server_process.h"

namespace terminal_host::test {
namespace {

namespace fs = std::filesystem;

// Status 2 is for a command line that cannot be accepted, against 1 for a start that fails later.
// The state folder named in the same command line must not exist afterwards, which shows that the
// arguments are judged before the daemon makes its directory.
TEST(DaemonProcess, RefusedCommandLineEndsWithStatusTwoBeforeTouchingAnything) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  const Exited exited =
      run_server({{"--daemon", "--state-dir", state.string(), "--max-clients", "-1"}, {}, {}});
  EXPECT_EQ(exited.status, 2);
  EXPECT_NE(exited.err.find("--max-clients"), std::string::npos) << exited.err;
  EXPECT_EQ(exited.out, "");
  EXPECT_FALSE(fs::exists(state));
}

TEST(DaemonProcess, HelpEndsWithStatusZero) {
  const Exited exited = run_server({{"--help"}, {}, {}});
  EXPECT_EQ(exited.status, 0);
  EXPECT_NE(exited.out.find("Usage: calloverdine-server"), std::string::npos) << exited.out;
  EXPECT_EQ(exited.err, "");
}

// Each case compares the whole of standard error, so a stray log line or a lost cause fails it as
// surely as a wrong message. The cases differ in arguments and environment, where nullopt removes
// a variable from the child.
TEST(DaemonProcess, FailuresAreReportedOnStandardErrorWithTheirCauses) {
  TempFolder temp;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  // 4294967297 is 2^32 + 1: cut down to 32 bits it would be 1, which lies inside both ranges, so
  // the limits have to be checked before the number is narrowed. The HOME case shows that
  // XDG_STATE_HOME does not make up for an absent home, and the --help case that an inherited
  // upgrade socket is checked before help is printed.
  for (const Case &c : std::vector<Case>{
           {{"--daemon", "--state-dir", (temp.path() / "a").string(), "--listen", "0.0.0.0:0"},
            {},
            "Error: local daemon must bind loopback\n"},
           {{"--daemon", "--state-dir", (temp.path() / "b").string(), "--max-sessions",
             "4294967297"},
            {},
            "Error: max sessions must be between 1 and 10000\n"},
           {{"--daemon", "--state-dir", (temp.path() / "c").string(), "--max-clients",
             "4294967297"},
            {},
            "Error: max clients must be between 1 and 1024\n"},
           {{"--daemon"},
            {{"HOME", std::nullopt}, {"XDG_STATE_HOME", "/tmp"}},
            "Error: home directory is unavailable\n"},
           {{"live-upgrade", "--check", "--state-dir", (temp.path() / "d").string()},
            {},
            "Error: no daemon that can be live-upgraded serves " + (temp.path() / "d").string() +
                "\n"},
           {{"--help"},
            {{"CALLOVERDINE_LIVE_UPGRADE_FD", "1000"}},
            "Error: inherited live upgrade socket is not open\n"},
           {{},
            {{"CALLOVERDINE_LIVE_UPGRADE_FD", "three"}},
            "Error: invalid inherited live upgrade socket\n"},
           // Started by hand away from its certificate: the paths, the options that name them,
           // the folder they are taken from and how to make a pair.
           {{"--listen", "127.0.0.1:0"},
            {},
            "Error: use the certificate certs/localhost.pem and key certs/localhost.key (--cert, "
            "--key, taken from the folder " +
                fs::canonical(temp.path()).string() +
                "); `calloverdine-server init-cert --cert certs/localhost.pem --key "
                "certs/localhost.key` makes a pair, and --daemon or `make run` keep theirs in the "
                "state folder\n\nCaused by:\n    0: open certificate certs/localhost.pem\n    1: No "
                "such file or directory\n"},
       }) {
    // The working folder is the empty temporary one, so the case without --daemon finds no certs
    // folder there. The expected text uses the canonical path because the temporary folder may
    // itself be reached through a link.
    const Exited exited = run_server({c.args, c.env, temp.path()});
    EXPECT_EQ(exited.status, 1) << c.err;
    EXPECT_EQ(exited.err, c.err);
  }
}

// One daemon stays up while others are started on its directory, so the order matters: its
// discovery text is taken first, compared after each intruder, and expected to be gone once it is
// stopped.
TEST(DaemonProcess, ADaemonHoldsItsDirectoryPublishesItselfAndStopsCleanly) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  ServerProcess first(daemon_run(state));
  // Reading the address or the state files earlier would race with the start; the last banner line
  // marks the point from which they can be relied on.
  ASSERT_TRUE(first.wait_for_output(kLastBannerLine)) << first.out();

  const std::string address = announced_address(first.out());
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << first.out();
  // Port 0 asks the system to choose one. The banner has to show the port that was really bound,
  // or no client could use it.
  EXPECT_NE(address, "127.0.0.1:0");
  const std::string discovery = read_text(state / "daemon.json");
  EXPECT_EQ(discovery, "{\"version\":4,\"pid\":" + std::to_string(first.pid()) + ",\"address\":\"" +
                           address + "\"}");
  // The daemon made its certificate pair and token inside its private state directory.
  for (const char *name : {"localhost.pem", "localhost.key", "session.token", "daemon.lock"}) {
    EXPECT_TRUE(fs::is_regular_file(state / name)) << name;
  }
  // The mask leaves the nine permission bits, which must be the owner's three and no others.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second daemon on the same directory finds what it was started for: it ends at once,
  // silently and successfully, and leaves the first serving under its discovery file.
  const Exited second = run_server(daemon_run(state));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(read_text(state / "daemon.json"), discovery);
  // An unchanged file does not prove a living daemon, so a client command is run that has to find
  // it through the state folder and get an answer.
  const Exited listed = run_probe({{"--state-dir", state.string(), "sessions"}, {}, std::nullopt});
  EXPECT_EQ(listed.status, 0) << listed.err;

  // A host started by hand on the same directory fails at once with one line that names the
  // folder and the host serving it, and leaves that host alone.
  const std::string held = "Error: another terminal host serves the state folder " +
                           state.string() + " (process " + std::to_string(first.pid()) +
                           ", listening on " + address +
                           "); stop it first, or give another state folder with --state-dir\n";
  // One host with the browser gateway and one without. The working folder has no certs folder,
  // which by itself would stop such a host with the certificate error; getting the lock message
  // instead shows that the state folder is claimed before the certificate is looked for.
  for (const ServerRun &second :
       {ServerRun{{"--state-dir", state.string(), "--listen", "127.0.0.1:0", "--web-listen",
                   "127.0.0.1:0", "--webtransport-listen", "127.0.0.1:0"},
                  {},
                  temp.path()},
        ServerRun{{"--state-dir", state.string(), "--listen", "127.0.0.1:0", "--no-web"},
                  {},
                  temp.path()}}) {
    const Exited refused = run_server(second);
    // Prints the first argument, which is the same in both runs; the second run is the one with
    // --no-web.
    EXPECT_EQ(refused.status, 1) << second.args.front();
    EXPECT_EQ(refused.err, held);
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(read_text(state / "daemon.json"), discovery);

  // The signal is sent while nothing is connected, and wait() returns the status together with all
  // the output, including what the stop itself printed.
  first.signal(SIGTERM);
  const Exited stopped = first.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
  // The lock file outlives its holder. Were it unlinked, one process could hold a lock on the old
  // file while another locked a new file at the same path, and both would think themselves alone.
  EXPECT_TRUE(fs::exists(state / "daemon.lock"));
  // The stop says, once, what it kept.
  EXPECT_NE(stopped.out.find("stopped; the workspace and every terminal's screen and scrollback "
                             "are saved for the next start terminals=0 state_folder=\"" +
                             state.string() + "\""),
            std::string::npos)
      << stopped.out;

  // The lock is free again; SIGINT stops as SIGTERM does.
  ServerProcess third(daemon_run(state));
  ASSERT_TRUE(third.wait_for_output(kLastBannerLine)) << third.out();
  third.signal(SIGINT);
  EXPECT_EQ(third.wait().status, 0);
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
}

// SIGKILL gives the daemon no chance to run its clean-up, so the discovery file stays, while the
// kernel drops the lock with the process's last open descriptor. The next start must take the free
// lock as the truth and not the stale file.
TEST(DaemonProcess, AKilledDaemonLeavesAStateDirectoryTheNextOneAccepts) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  {
    ServerProcess killed(daemon_run(state));
    ASSERT_TRUE(killed.wait_for_output(kLastBannerLine)) << killed.out();
    killed.signal(SIGKILL);
    // An end by a signal has no exit status and shows up here as -1.
    EXPECT_EQ(killed.wait().status, -1);
  }
  EXPECT_TRUE(fs::exists(state / "daemon.json")); // stale, naming the killed process
  // The token is read between the two daemons so that the restart can be shown to keep it; a fresh
  // token would shut out clients that hold the old one.
  const std::string token = read_text(state / "session.token");

  ServerProcess next(daemon_run(state));
  ASSERT_TRUE(next.wait_for_output(kLastBannerLine)) << next.out();
  // The comma belongs to the search: without it, process 123 would also be found in a file that
  // names process 1234.
  EXPECT_NE(read_text(state / "daemon.json").find("\"pid\":" + std::to_string(next.pid()) + ","),
            std::string::npos);
  EXPECT_EQ(read_text(state / "session.token"), token);
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait().status, 0);
}

// The counterpart of the failing start without HOME: there the default folder had to be worked out
// from it, here --state-dir leaves nothing to work out.
TEST(DaemonProcess, AGivenStateDirectoryNeedsNoHome) {
  TempFolder temp;
  ServerRun run = daemon_run(temp.path() / "state");
  run.env["HOME"] = std::nullopt;
  ServerProcess daemon(run);
  ASSERT_TRUE(daemon.wait_for_output(kLastBannerLine)) << daemon.out();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().status, 0);
}

// Threads past the processors the host may run on only take turns on them, each post waking one
// more: the event loop has one thread per processor it may use (the calling thread among them),
// never one per processor of the machine.
TEST(DaemonProcess, TheEventLoopHasAThreadPerProcessorTheHostMayRunOn) {
  // The full set is kept for two uses: to find a processor this process is allowed on, and to put
  // the mask back later.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // Inherited by the daemon: the fork is made on this thread.
  cpu_set_t one;
  // The first allowed processor is used and not simply number 0, which a container or a cpuset may
  // exclude; asking for a processor outside the allowed set fails.
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  TempFolder temp;
  ServerRun run = daemon_run(temp.path() / "state");
  // The thread count is looked for in the server logger's output, so that logger is raised to
  // debug while the others stay at info.
  run.env["SPDLOG_LEVEL"] = "info,server=debug";
  // The daemon must be started between the two calls that set the affinity: a child takes its mask
  // at the fork, and putting the full mask back afterwards changes the test's thread without
  // touching the daemon.
  ServerProcess daemon(run);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(daemon.wait_for_output(kLastBannerLine)) << daemon.out();
  // At least two, so that one handler that blocks never stops the loop whole.
  EXPECT_NE(daemon.out().find("the event loop runs on 2 threads"), std::string::npos)
      << daemon.out();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().status, 0);
}

// Each run mixes options of two modes, and what is left on disk tells which mode ran.
TEST(DaemonProcess, ModesAreChosenSubcommandFirstThenTheGatewayThenTheHost) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  // A subcommand wins over --web-hosts.
  const Exited cert = run_server({{"--web-hosts", "hosts.json", "init-cert"}, {}, temp.path()});
  EXPECT_EQ(cert.status, 0) << cert.err;
  // The pair appears although hosts.json does not exist, so the registry was not needed for the
  // subcommand.
  EXPECT_TRUE(fs::exists(temp.path() / "certs" / "localhost.pem"));
  // --web-hosts wins over --daemon: no lock, no state directory, no terminal host; the missing
  // registry is what stops it, named with its option and the folder it is taken from.
  const Exited gateway = run_server(
      {{"--web-hosts", "hosts.json", "--daemon", "--state-dir", state.string()}, {}, temp.path()});
  EXPECT_EQ(gateway.status, 1);
  EXPECT_EQ(gateway.err, "Error: read the hosts registry hosts.json (--web-hosts, taken from the "
                         "folder " +
                             fs::canonical(temp.path()).string() +
                             ")\n\nCaused by:\n    No such file or directory\n");
  EXPECT_FALSE(fs::exists(state));
}

// The test holds the port itself, on a number the system picked, and keeps the socket until its
// end so that nothing can free the address while the server tries it.
TEST(DaemonProcess, ABusyPortFailsTheStartAndPublishesNothing) {
  boost::asio::io_context context;
  boost::asio::ip::udp::socket taken(
      context, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  TempFolder temp;
  const fs::path state = temp.path() / "state";
  ServerRun run = daemon_run(state);
  // daemon_run() puts the listening address last, and this line depends on that: an argument added
  // behind it would be overwritten in its place.
  run.args.back() = busy;
  const Exited exited = run_server(run);
  EXPECT_EQ(exited.status, 1);
  EXPECT_TRUE(exited.err.starts_with("Error: ")) << exited.err;
  // The banner must not have announced an address that was never bound, and the absent discovery
  // file says the same to programs.
  EXPECT_EQ(exited.out.find("listening on"), std::string::npos) << exited.out;
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
  // The lock was released with the failed start.
  ServerProcess after(daemon_run(state));
  ASSERT_TRUE(after.wait_for_output(kLastBannerLine)) << after.out();
}

// The failure is placed late on purpose: the service is already up when the discovery file cannot
// be written, so the start has to undo more than in the busy port test.
TEST(DaemonProcess, AFailureAfterTheServiceStartedStopsItInOrderAndReleasesTheLock) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  // A folder where the discovery file goes: the file cannot be put in its place.
  fs::create_directories(state / "daemon.json" / "in-the-way");
  // A file cannot be renamed over a directory, and the folder inside it also defeats a plain
  // removal, so publishing must fail. The obstacle has to be there still afterwards, because the
  // guard has no claim to it.
  const Exited exited = run_server(daemon_run(state));
  EXPECT_EQ(exited.status, 1);
  EXPECT_TRUE(exited.err.starts_with("Error: ")) << exited.err;
  EXPECT_EQ(exited.out.find(kLastBannerLine), std::string::npos) << exited.out;
  EXPECT_TRUE(fs::exists(state / "daemon.json" / "in-the-way"));

  // With the obstacle gone the same folder must serve at once, which it cannot if the failed start
  // left its lock held.
  fs::remove_all(state / "daemon.json");
  ServerProcess after(daemon_run(state));
  ASSERT_TRUE(after.wait_for_output(kLastBannerLine)) << after.out();
  after.signal(SIGTERM);
  EXPECT_EQ(after.wait().status, 0);
}

// A certificate without its key could only be completed with a key that does not match or by
// replacing the file already there. The start does neither: it fails and writes no key.
TEST(DaemonProcess, AHalfCertificatePairIsRefusedAndNotCompleted) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  fs::create_directories(state);
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before the server starts.
  std::ofstream(state / "localhost.pem") << "not a pair";
  const Exited exited = run_server(daemon_run(state));
  EXPECT_EQ(exited.status, 1);
  EXPECT_EQ(exited.err, "Error: local daemon certificate pair is incomplete\n");
  EXPECT_FALSE(fs::exists(state / "localhost.key"));
}

// The test plays the service manager by owning the datagram socket that NOTIFY_SOCKET names. The
// socket is bound before the daemon starts, since a notice sent to a path nobody has bound would
// be lost.
TEST(DaemonProcess, TellsTheServiceManagerItIsReady) {
  TempFolder temp;
  const fs::path socket_path = temp.path() / "notify.sock";
  const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short of the array, so the path keeps
  // its terminating zero.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  ServerRun run = daemon_run(temp.path() / "state");
  run.env["NOTIFY_SOCKET"] = socket_path.string();
  ServerProcess daemon(run);
  ASSERT_TRUE(daemon.wait_for_output(kLastBannerLine)) << daemon.out();
  // The notice follows the banner: wait for it (a minute only ends a hang).
  const timeval patience{60, 0};
  ASSERT_EQ(::setsockopt(manager, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  // A datagram arrives whole in one receive. The buffer is longer than the expected text, so
  // anything added to the notice would show in the comparison.
  char buffer[64] = {};
  const ssize_t n = ::recv(manager, buffer, sizeof buffer, 0);
  ::close(manager);
  // A timeout gives -1, which becomes an empty string here and fails the comparison without a
  // negative length ever reaching the string.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().status, 0);
}

// The lock and the discovery file depend on the state folder, not on --daemon. What differs
// without --daemon is where certificate and token live, and that a folder already served is an
// error and no quiet success.
TEST(DaemonProcess, WithoutDaemonModeAStateDirectoryIsStillLockedAndPublished) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  // The run is kept in a variable because it is started twice. It listens on port 0, so the second
  // start cannot fail on a busy port: its refusal has to come from the lock.
  const ServerRun run{{"--state-dir", state.string(), "--listen", "127.0.0.1:0", "--no-web"},
                      {{"NOTIFY_SOCKET", std::nullopt}},
                      temp.path()};
  // A host without --daemon does not make a certificate pair, so one has to be written into the
  // working folder first.
  ASSERT_EQ(run_server({{"init-cert"}, {}, temp.path()}).status, 0);
  ServerProcess first(run);
  ASSERT_TRUE(first.wait_for_output(kLastBannerLine)) << first.out();
  // The token beside the certificate in the working folder's "certs", as without --daemon.
  EXPECT_TRUE(fs::exists(temp.path() / "certs" / "session.token"));
  // Files made for the shells go to the state folder, while the token stays beside the
  // certificate.
  EXPECT_TRUE(fs::exists(state / "shell-integration"));
  // It says where it serves, as a daemon does, so that a second start can name it.
  const std::string address = announced_address(first.out());
  EXPECT_EQ(read_text(state / "daemon.json"), "{\"version\":4,\"pid\":" +
                                                  std::to_string(first.pid()) +
                                                  ",\"address\":\"" + address + "\"}");

  const Exited refused = run_server(run);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: another terminal host serves the state folder " + state.string() +
                             " (process " + std::to_string(first.pid()) + ", listening on " +
                             address +
                             "); stop it first, or give another state folder with --state-dir\n");
  EXPECT_EQ(refused.out, "");
  // A daemon started there finds the folder served and ends quietly, as beside a daemon.
  const Exited daemon = run_server(daemon_run(state));
  EXPECT_EQ(daemon.status, 0);
  // Joining both streams checks in one comparison that neither has any text.
  EXPECT_EQ(daemon.out + daemon.err, "");

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait().status, 0);
  // The host removes its discovery file at a stop just as a daemon does, so no later start reports
  // an address nobody listens on.
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
}

// A folder whose lock is held by a process that has not named itself (a host still starting, or
// one whose discovery file is gone or names a process that has ended) is refused all the same
// to a host started by hand.
TEST(DaemonProcess, AFolderHeldByAHostThatHasNotPublishedItselfIsRefused) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  fs::create_directories(state);
  // The test process takes the lock in the host's stead. O_CLOEXEC keeps the descriptor out of the
  // servers started below, whose own opens of the file then meet a lock that belongs to someone
  // else.
  const int lock = ::open((state / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string refused =
      "Error: another terminal host serves the state folder " + state.string() +
      " (it has not published its process and address in daemon.json yet: it may still be "
      "starting); stop it first, or give another state folder with --state-dir\n";
  // Three reasons to distrust the file while the lock is held: it is not there, it has a good
  // address but the impossible process 0, or it names process 1, which exists, with an address
  // that does not parse. All three lead to the same message, since none gives a process and
  // address worth repeating.
  for (const char *discovery : {"", "{\"version\":4,\"pid\":0,\"address\":\"127.0.0.1:9\"}",
                                "{\"version\":4,\"pid\":1,\"address\":\"not an address\"}"}) {
    // An entry with no text writes nothing, so that pass runs with the lock alone. The later
    // entries each replace the file before the server starts.
    if (*discovery != '\0') std::ofstream(state / "daemon.json") << discovery;
    const Exited exited = run_server(
        {{"--state-dir", state.string(), "--listen", "127.0.0.1:0", "--no-web"}, {}, temp.path()});
    EXPECT_EQ(exited.status, 1) << discovery;
    EXPECT_EQ(exited.err, refused) << discovery;
    // A daemon does not need to know who holds the folder: it ends quietly all the same.
    const Exited daemon = run_server(daemon_run(state));
    EXPECT_EQ(daemon.status, 0) << discovery;
    EXPECT_EQ(daemon.out + daemon.err, "") << discovery;
  }
  ::close(lock);
}

// Without --state-dir there is nothing to lock, publish or save, and the closing message has to
// say so where the message of a host with a folder tells what it kept.
TEST(DaemonProcess, AHostWithoutAStateFolderSaysAtItsStopThatItKeptNothing) {
  TempFolder temp;
  ASSERT_EQ(run_server({{"init-cert"}, {}, temp.path()}).status, 0);
  // NO_COLOR keeps colour codes out of the log line, which is matched below together with its
  // level and logger name.
  ServerProcess host({{"--listen", "127.0.0.1:0", "--no-web"},
                      {{"NOTIFY_SOCKET", std::nullopt}, {"NO_COLOR", "1"}},
                      temp.path()});
  ASSERT_TRUE(host.wait_for_output(kLastBannerLine)) << host.out();
  host.signal(SIGTERM);
  const Exited stopped = host.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find(" info server: stopped; nothing is saved, since no state folder was "
                             "given (--state-dir): the workspace and its terminals lived in memory "
                             "only terminals=0\n"),
            std::string::npos)
      << stopped.out;
}

// A workbench folder holding the five files the browser gateway serves.
fs::path stub_workbench(const fs::path &folder) {
  fs::create_directories(folder);
  // Each file holds its own name as its content, enough to be found and served without a built
  // workbench.
  for (const char *name : {"index.html", "style.css", "bootstrap.js", "app.js", "app_bg.wasm"}) {
    std::ofstream(folder / name) << name;
  }
  return folder;
}

// Both browser listeners on ports the system chooses, so tests can run side by side and beside a
// real host. Each option stands directly before its value, which the busy port test needs when it
// replaces one.
const std::vector<std::string> kLoopbackWeb = {"--web-listen", "127.0.0.1:0",
                                               "--webtransport-listen", "127.0.0.1:0"};

// Runs without --no-web, so the banner has a browser address and other closing lines than the host
// alone.
TEST(DaemonProcess, WithoutNoWebTheBrowserGatewayStartsAndStopsFirst) {
  TempFolder temp;
  ServerRun run{{"--listen", "127.0.0.1:0", "--web-assets",
                 stub_workbench(temp.path() / "dist").string()},
                {{"NOTIFY_SOCKET", std::nullopt}},
                temp.path()};
  run.args.insert(run.args.end(), kLoopbackWeb.begin(), kLoopbackWeb.end());
  ASSERT_EQ(run_server({{"init-cert"}, {}, temp.path()}).status, 0);
  ServerProcess daemon(run);
  ASSERT_TRUE(daemon.wait_for_output(kLastBannerLine)) << daemon.out();
  // The output is copied before the signal because the check on its ending holds for the banner
  // alone: the stop writes further lines behind it.
  const std::string out = daemon.out();
  EXPECT_NE(out.find("\nBrowser UI: http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nUse `make client` to open it. Connection token file: "
                            "certs/session.token\nCtrl+C stops the server and its sessions.\n"))
      << out;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().status, 0);
}

// Four listeners can each meet a taken port. One case makes one of them fail, and the message must
// name that listener's own option, or the reader would change the wrong address.
TEST(DaemonProcess, ABusyPortIsOneLineThatNamesItsOptionAndNoBannerAnnouncesAService) {
  boost::asio::io_context context;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  // Both sockets stay bound to the end of the test. UDP and TCP ports are separate, so each case
  // needs a holder of the protocol its listener uses.
  boost::asio::ip::udp::socket udp_taken(context, {loopback, 0});
  boost::asio::ip::tcp::acceptor tcp_taken(context, {loopback, 0});
  const std::string udp_busy = "127.0.0.1:" + std::to_string(udp_taken.local_endpoint().port());
  const std::string tcp_busy = "127.0.0.1:" + std::to_string(tcp_taken.local_endpoint().port());

  TempFolder temp;
  ASSERT_EQ(run_server({{"init-cert"}, {}, temp.path()}).status, 0);
  const std::string workbench = stub_workbench(temp.path() / "dist").string();
  struct Case {
    std::string option;
    std::string busy;
    std::string err; // all of standard error: one line
  };
  // Builds the ending shared by the three browser listeners; the first case writes its own because
  // its hint also names the protocol and the address.
  const auto hint = [](const std::string &option) {
    return "; stop what holds it, or give another address with " + option + "\n";
  };
  // The listener's own words, the system's, and the way out; the native service's line is the
  // system's words alone, its hint naming the address.
  for (const Case &c : std::vector<Case>{
           {"--listen", udp_busy,
            "Error: Address already in use; stop what holds UDP " + udp_busy +
                ", or give another address with --listen\n"},
           {"--web-listen", tcp_busy,
            "Error: bind browser HTTP service on " + tcp_busy + ": Address already in use" +
                hint("--web-listen")},
           {"--web-also-listen", tcp_busy,
            "Error: bind browser HTTP service on " + tcp_busy + ": Address already in use" +
                hint("--web-also-listen")},
           {"--webtransport-listen", udp_busy,
            "Error: bind browser HTTP/3 endpoint on " + udp_busy + ": Address already in use" +
                hint("--webtransport-listen")},
       }) {
    // Every option of the table appears in the arguments, here or in kLoopbackWeb, so the search
    // for it below always finds an entry with a value behind it. The others keep port 0, which
    // leaves just the replaced one to fail.
    ServerRun run{{"--listen", "127.0.0.1:0", "--web-assets", workbench, "--web-also-listen",
                   "127.0.0.1:0"},
                  {{"NOTIFY_SOCKET", std::nullopt}},
                  temp.path()};
    run.args.insert(run.args.end(), kLoopbackWeb.begin(), kLoopbackWeb.end());
    *(std::find(run.args.begin(), run.args.end(), c.option) + 1) = c.busy;
    const Exited exited = run_server(run);
    EXPECT_EQ(exited.status, 1) << c.option;
    EXPECT_EQ(exited.err, c.err);
    // Nothing was announced that the failed start took back.
    EXPECT_EQ(exited.out.find("listening on"), std::string::npos) << exited.out;
    // The browser address belongs to the banner too, so a failed native listener must hold it
    // back, and a failed browser listener the native address.
    EXPECT_EQ(exited.out.find("Browser UI"), std::string::npos) << exited.out;
  }
}

// Each case makes the folder unusable in another way, and the message must tell both the path and
// where it came from: the option, HOME or XDG_STATE_HOME. That origin tells the reader what to
// change.
TEST(DaemonProcess, AnUnusableStateFolderIsNamedWithWhereItCameFrom) {
  TempFolder temp;
  const fs::path file = temp.path() / "file";
  std::ofstream(file) << "not a folder";
  const fs::path lock_is_a_folder = temp.path() / "lock-is-a-folder";
  fs::create_directories(lock_is_a_folder / "daemon.lock");
  const fs::path link = temp.path() / "link";
  fs::create_directory_symlink(lock_is_a_folder, link);
  // Ends where the cause begins. The cause is mostly the system's wording and is left unchecked,
  // except for the symbolic link, where the guard's own message is known and added.
  const std::string given = " (--state-dir)\n\nCaused by:\n    ";
  const std::string under_home = ", the default under HOME; pass --state-dir to use another\n\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err; // the start of standard error
  };
  // The case about HOME also removes XDG_STATE_HOME, because one inherited from whoever runs the
  // tests would supply the default folder instead.
  std::vector<Case> cases{
      {"under a regular file",
       {"--state-dir", (file / "state").string()},
       {},
       "Error: use the state folder " + (file / "state").string() + given},
      {"a regular file",
       {"--state-dir", file.string()},
       {},
       "Error: use the state folder " + file.string() + given},
      {"its lock file a folder",
       {"--state-dir", lock_is_a_folder.string()},
       {},
       "Error: use the state folder " + lock_is_a_folder.string() + given},
      {"a symbolic link",
       {"--state-dir", link.string()},
       {},
       "Error: use the state folder " + link.string() + given +
           "daemon state directory cannot be a symlink\n"},
      {"the default under a HOME it cannot write in",
       {},
       {{"HOME", file.string()}, {"XDG_STATE_HOME", std::nullopt}},
       "Error: use the state folder " + file.string() + "/.local/state/calloverdine" + under_home},
      {"the default under XDG_STATE_HOME",
       {},
       {{"XDG_STATE_HOME", (file / "state").string()}},
       "Error: use the state folder " + (file / "state" / "calloverdine").string() +
           ", the default under XDG_STATE_HOME; pass --state-dir to use another\n\n"},
  };
  // Permissions hold back every user but the superuser.
  if (::geteuid() != 0) {
    const fs::path closed = temp.path() / "closed";
    fs::create_directories(closed);
    // Read and search without write: the folder can be entered and listed, but nothing can be
    // created in it.
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({"in a folder it may not write in",
                     {"--state-dir", (closed / "state").string()},
                     {},
                     "Error: use the state folder " + (closed / "state").string() + given});
  }
  for (const Case &c : cases) {
    // The case's own arguments follow the common ones. A case that tests a default adds none, so
    // no --state-dir is given and the folder comes from the environment.
    ServerRun run{{"--daemon", "--listen", "127.0.0.1:0"}, c.env, temp.path()};
    run.args.insert(run.args.end(), c.args.begin(), c.args.end());
    run.env["NOTIFY_SOCKET"] = std::nullopt;
    const Exited exited = run_server(run);
    EXPECT_EQ(exited.status, 1) << c.name;
    // Compared from the start, since the text after the expected part may be the system's.
    EXPECT_TRUE(exited.err.starts_with(c.err)) << c.name << ": " << exited.err;
    EXPECT_EQ(exited.out, "") << c.name;
  }
}

// `make client` opens the Browser UI of the host serving its state folder at the address that
// host listens on, whatever port it was given; without a host there, the default address.
TEST(DaemonProcess, MakeClientOpensTheAddressTheRunningHostListensOn) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  ServerRun run{{"--state-dir", state.string(), "--listen", "127.0.0.1:0", "--web-assets",
                 stub_workbench(temp.path() / "dist").string()},
                {{"NOTIFY_SOCKET", std::nullopt}},
                temp.path()};
  run.args.insert(run.args.end(), kLoopbackWeb.begin(), kLoopbackWeb.end());
  ASSERT_EQ(run_server({{"init-cert"}, {}, temp.path()}).status, 0);
  const fs::path client = fs::path(CALLOVERDINE_SOURCE_DIR) / "scripts" / "client";
  // With echo as the browser, the address the script would open comes out on its standard output.
  // CLIENT_URL is removed so that a value set by whoever runs the tests does not reach the script.
  const auto open_client = [&](const fs::path &folder, const char *browser = "echo") {
    ServerProcess opening({{"--state-dir", folder.string()},
                           {{"BROWSER", browser}, {"CLIENT_URL", std::nullopt}},
                           temp.path()},
                          client);
    return opening.wait();
  };

  // The folder named here was never created, so there is no discovery file to read: the script
  // still succeeds with the default address and says why on standard error.
  const Exited nobody = open_client(temp.path() / "no-host");
  EXPECT_EQ(nobody.status, 0) << nobody.err;
  EXPECT_EQ(nobody.out, "http://127.0.0.1:8091/\n");
  EXPECT_NE(nobody.err.find("no terminal host serves " + (temp.path() / "no-host").string()),
            std::string::npos)
      << nobody.err;
  // A browser program that cannot open it (a machine without a desktop): the address is printed.
  const Exited headless = open_client(temp.path() / "no-host", "false");
  EXPECT_EQ(headless.status, 0) << headless.err;
  EXPECT_EQ(headless.out, "Open http://127.0.0.1:8091/ in a web browser.\n");

  ServerProcess host(run);
  ASSERT_TRUE(host.wait_for_output(kLastBannerLine)) << host.out();
  const std::string out = host.out();
  const std::string label = "\nBrowser UI: ";
  const auto at = out.find(label);
  ASSERT_NE(at, std::string::npos) << out;
  // The label starts with the newline before it, so the search for the line's end begins one
  // further on. With the label at 100 and 13 characters long, a 22 character address runs from 113
  // and its newline is at 135: 135 - 100 - 13 = 22.
  std::string url = out.substr(at + label.size(), out.find('\n', at + 1) - at - label.size());
  // The script's output ends in a slash, so the banner's address is brought to the same form
  // before the two are compared.
  if (!url.ends_with("/")) url += "/";
  // Were the host on the default address, the last comparison would hold even if the script had
  // never looked for the host, so that case ends the test here.
  ASSERT_NE(url, "http://127.0.0.1:8091/");

  const Exited opened = open_client(state);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, url + "\n");
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait().status, 0);
}

// Automatic connection gives the token to whoever loads the page, so it goes with loopback
// listeners alone. The other listeners are on loopback here, which leaves the browser one as the
// reason for the refusal.
TEST(DaemonProcess, DevAutoConnectRefusesABrowserListenerOtherMachinesReach) {
  TempFolder temp;
  ASSERT_EQ(run_server({{"init-cert"}, {}, temp.path()}).status, 0);
  // Refused before the browser listener is bound: nothing listens on every address.
  const Exited exited = run_server(
      {{"--listen", "127.0.0.1:0", "--web-assets", stub_workbench(temp.path() / "dist").string(),
        "--dev-auto-connect", "--web-listen", "0.0.0.0:0", "--webtransport-listen", "127.0.0.1:0"},
       {{"NOTIFY_SOCKET", std::nullopt}},
       temp.path()});
  EXPECT_EQ(exited.status, 1);
  // The address appears with port 0, as it was given; once bound it would have a real port.
  EXPECT_NE(exited.err.find("automatic connection hands the gateway token to pages of this machine "
                            "only, but the browser listener 0.0.0.0:0 is not a loopback address"),
            std::string::npos)
      << exited.err;
}

// The gateway is started with a host that cannot be reached: its certificate file does not exist
// and nothing is expected to answer at its address. One bad host must not keep the gateway from
// starting.
TEST(DaemonProcess, WebHostsRunsTheGatewayAlone) {
  TempFolder temp;
  const fs::path gw = temp.path() / "gw";
  fs::create_directories(gw);
  std::ofstream(gw / "daemon.token") << std::string(64, 'a');
  // The stream creates the file with whatever the umask allows, so the token is narrowed to its
  // owner before the gateway reads it.
  fs::permissions(gw / "daemon.token", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(gw / "hosts.json")
      << R"({"hosts":[{"id":"a","label":"A","server":"127.0.0.1:1","trust_cert":"missing.pem",)"
         R"("token_file":"daemon.token"}]})";
  ServerRun run{{"--web-hosts", (gw / "hosts.json").string(), "--token-file",
                 (temp.path() / "gw.token").string(), "--web-assets",
                 stub_workbench(temp.path() / "dist").string()},
                {},
                temp.path()};
  run.args.insert(run.args.end(), kLoopbackWeb.begin(), kLoopbackWeb.end());
  ServerProcess gateway(run);
  // One complete line is enough to wait for: the gateway prints its own banner, without the
  // closing line of a host.
  ASSERT_TRUE(gateway.wait_for_output("\n")) << gateway.out();
  EXPECT_TRUE(gateway.out().starts_with("Browser gateway: http://127.0.0.1:")) << gateway.out();
  EXPECT_TRUE(fs::exists(temp.path() / "gw.token"));
  // The token went to the path given by --token-file, and no certificate was made, so the default
  // certs folder never came to be.
  EXPECT_FALSE(fs::exists(temp.path() / "certs"));
  gateway.signal(SIGTERM);
  EXPECT_EQ(gateway.wait().status, 0);
}

// A newcomer's gateway run from a folder of their own (its token in the default
// certs/session.token, its account file beside the registry) that cannot start: the folder is left
// as it was, so the next start makes the account afresh with the registry as it is then.
TEST(DaemonProcess, AGatewayThatCannotStartLeavesItsFolderAsItFoundIt) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  TempFolder temp;
  const fs::path folder = temp.path() / "here";
  fs::create_directories(folder);
  // The certificate, the token and the registry are all written before the first listing is taken,
  // so they count as part of the folder as it was found.
  ASSERT_EQ(
      run_server({{"init-cert", "--cert", "host.pem", "--key", "host.key"}, {}, folder}).status, 0);
  std::ofstream(folder / "host.token") << std::string(64, 'a');
  fs::permissions(folder / "host.token", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(folder / "hosts.json")
      << R"({"account_file":"state/web.json","hosts":[{"id":"a","label":"A",)"
         R"("server":"127.0.0.1:1","trust_cert":"host.pem","token_file":"host.token"}]})";
  // Lists files and folders alike, by paths relative to the folder. Directory order is not
  // specified, so the names are sorted before two listings can be compared. Contents are not
  // looked at.
  const auto listing = [&] {
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
      found.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = listing();
  // Placed beside the folder and not inside it, so that the workbench does not show up in the
  // listing.
  const std::string workbench = stub_workbench(temp.path() / "dist").string();
  const struct Case {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {
      {"the page not built", {"--web-assets", (temp.path() / "no-page").string()}},
      {"a busy port", {"--web-assets", workbench, "--web-listen", busy}},
  };
  for (const Case &c : cases) {
    ServerRun run{
        {"--web-hosts", "hosts.json", "--webtransport-listen", "127.0.0.1:0"}, {}, folder};
    run.args.insert(run.args.end(), c.args.begin(), c.args.end());
    // A case that brings its own --web-listen must not get a second one, so the loopback address
    // is added just where none was given.
    if (std::find(run.args.begin(), run.args.end(), "--web-listen") == run.args.end()) {
      run.args.insert(run.args.end(), {"--web-listen", "127.0.0.1:0"});
    }
    const Exited exited = run_server(run);
    EXPECT_EQ(exited.status, 1) << c.name << ": " << exited.err;
    // The first listing serves both passes, so anything the first failure left would fail the
    // second as well. An empty certs or state folder is enough, as folders are listed too.
    EXPECT_EQ(listing(), before) << c.name;
  }
}

// No host runs here: the subcommand works on the files of the state folder directly, and an empty
// folder simply means not enrolled.
TEST(DaemonProcess, IdentityShowsAndForgetsTheEnrolment) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  fs::create_directories(state);
  const ServerRun show{{"identity", "show", "--state-dir", state.string()}, {}, std::nullopt};
  const Exited never = run_server(show);
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.out, "This host is not enrolled to an account.\n");

  // An empty object stands in for an enrolment, so forgetting has to work without details to read
  // from the file.
  std::ofstream(state / "identity.json") << "{}";
  // The top-level --state-dir serves when the subcommand names none.
  const ServerRun reset{{"--state-dir", state.string(), "identity", "reset"}, {}, std::nullopt};
  const Exited forgotten = run_server(reset);
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(forgotten.out, "Forgotten. Only this host's token opens it now.\n");
  EXPECT_FALSE(fs::exists(state / "identity.json"));
  // Resetting twice is no error. The second run finds nothing to forget and gives the same answer
  // as show.
  EXPECT_EQ(run_server(reset).out, "This host is not enrolled to an account.\n");
}

// The pair is read back after the first run and compared after the second, byte for byte, since a
// replaced pair would lock out clients that trust the old certificate.
TEST(DaemonProcess, InitCertWritesAPairOnceAndNeverOverwrites) {
  TempFolder temp;
  const Exited made = run_server({{"init-cert"}, {}, temp.path()});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "Certificate: certs/localhost.pem\nPrivate key: certs/localhost.key\n");
  const std::string cert = read_text(temp.path() / "certs" / "localhost.pem");
  const std::string key = read_text(temp.path() / "certs" / "localhost.key");
  EXPECT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);

  const Exited again = run_server({{"init-cert"}, {}, temp.path()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("Error: ")) << again.err;
  EXPECT_EQ(read_text(temp.path() / "certs" / "localhost.pem"), cert);
  EXPECT_EQ(read_text(temp.path() / "certs" / "localhost.key"), key);
}

// Goes the whole way of a terminal: a client connects with the daemon's own certificate and token,
// creates a session, types into it, reads the screen, and the stop then writes the session into
// the workspace file.
TEST(DaemonProcess, AClientWorksATerminalThatTheSavedWorkspaceKeeps) {
  namespace command = core::shared::command;
  namespace event = core::shared::event;
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  ServerRun run = daemon_run(state, {"--shell", "/bin/sh"});
  // A home of its own keeps the personal start files of whoever runs the tests out of the shell,
  // and the fixed prompt keeps the screen predictable.
  run.env["HOME"] = temp.path().string();
  run.env["PS1"] = "$ ";
  ServerProcess daemon(run);
  ASSERT_TRUE(daemon.wait_for_output(kLastBannerLine)) << daemon.out();
  const auto announced = announced_endpoint(daemon.out());
  ASSERT_TRUE(announced) << daemon.out();
  const asio::ip::udp::endpoint endpoint = *announced;
  const std::string certificate = read_text(state / "localhost.pem");
  std::string token = read_text(state / "session.token");
  // The token is sent without the newline a text file may end with, since the daemon compares it
  // with the bare token.
  while (!token.empty() && token.back() == '\n')
    token.pop_back();

  // Declared outside the coroutine because the checks on them come after it has ended.
  std::uint64_t id = 0;
  std::string screen;
  run_service_test([&]() -> asio::awaitable<void> {
    auto client = co_await connect_to(endpoint, certificate, token);
    EXPECT_TRUE(client.ok()) << (client ? "" : client.error().report());
    // Inside the coroutine a failed check is EXPECT followed by co_return: the ASSERT macros use a
    // plain return, which a coroutine does not allow.
    if (!client) co_return;
    Channel &commands = client->commands;

    command::Create create;
    create.size = {80, 24, 8, 16};
    create.cwd = temp.path().string();
    const ClientCommand create_command(create);
    EXPECT_TRUE(co_await commands.send(create_command));
    auto created = co_await next_answer(commands);
    const auto *info = created ? std::get_if<event::Created>(&created->value) : nullptr;
    EXPECT_TRUE(info != nullptr) << (created ? created->name() : created.error().message());
    if (!info) co_return;
    id = info->session.id;

    // The typed text has the sum and not its result, so hello-42 can come from the shell's output
    // alone. Looking for text that was typed as it stands would succeed on the terminal's echo,
    // with no shell running.
    const ClientCommand type(command::Input{id, core::terminal::TextInput{"echo hello-$((6*7))"}});
    // Enter goes as a key press of its own, after the text, so both kinds of input are used and
    // the line runs when the second arrives.
    core::terminal::KeyInput enter;
    enter.key = "Enter";
    const ClientCommand press(command::Input{id, enter});
    EXPECT_TRUE(co_await commands.send(type));
    EXPECT_TRUE(co_await commands.send(press));
    screen = co_await dump_until(commands, id, "hello-42");
  });
  EXPECT_NE(screen.find("hello-42"), std::string::npos) << screen;

  // The stop comes before workspace.json is read, so the file is the finished one and not a state
  // from the middle of a run.
  daemon.signal(SIGTERM);
  const Exited stopped = daemon.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // The terminal was created inside the saved workspace.
  ASSERT_NE(id, 0u);
  // Depends on the check for 0 above: the digit 0 would turn up in almost any file and prove
  // nothing.
  EXPECT_NE(read_text(state / "workspace.json").find(std::to_string(id)), std::string::npos);
}

// The HTTP answer to `request` on a new connection to the browser listener, up to its close.
std::string browser_answer(std::uint16_t port, const std::string &request) {
  // Needs a server that closes the connection, since the answer is read until then; a request on a
  // connection kept open has to ask for the close itself.
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // A minute is far more than an answer takes, so this limit just ends a hang.
  const timeval hang{60, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  // The server may refuse and close before it has taken the whole request. The write then fails
  // while an answer is waiting to be read, so its error does not end the exchange.
  boost::system::error_code ignored;
  asio::write(socket, asio::buffer(request), ignored);
  std::string got;
  std::array<char, 4096> chunk;
  for (;;) {
    // Reads on the bare descriptor, where the timeout set above comes back as an ordinary error
    // and ends the loop.
    const ssize_t n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
    if (n > 0) {
      got.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The close, the timeout and other errors all end here with what has arrived so far, so a
      // caller sees a failure as a short or empty answer.
      return got;
    }
  }
}

// The same terminal, over the same connection, is used before and after the bad request. A host
// that had crashed or restarted would lose both, so the second command's output shows that neither
// happened.
TEST(DaemonProcess, ARequestPastTheBrowserListenersBoundsLeavesTheHostAndItsShellsRunning) {
  namespace command = core::shared::command;
  TempFolder temp;
  ASSERT_EQ(run_server({{"init-cert"}, {}, temp.path()}).status, 0);
  ServerRun run{{"--listen", "127.0.0.1:0", "--shell", "/bin/sh", "--web-assets",
                 stub_workbench(temp.path() / "dist").string()},
                {{"NOTIFY_SOCKET", std::nullopt}, {"HOME", temp.path().string()}, {"PS1", "$ "}},
                temp.path()};
  run.args.insert(run.args.end(), kLoopbackWeb.begin(), kLoopbackWeb.end());
  ServerProcess daemon(run);
  ASSERT_TRUE(daemon.wait_for_output(kLastBannerLine)) << daemon.out();
  const std::string out = daemon.out();
  const auto announced = announced_endpoint(out);
  ASSERT_TRUE(announced) << out;
  const std::string browser_ui = "Browser UI: http://127.0.0.1:";
  const std::size_t ui = out.find(browser_ui);
  ASSERT_NE(ui, std::string::npos) << out;
  // The prefix ends at the colon, so the text begins with the port, and stoi stops at the first
  // character that is not a digit.
  const auto web_port = static_cast<std::uint16_t>(std::stoi(out.substr(ui + browser_ui.size())));
  const std::string certificate = read_text(temp.path() / "certs" / "localhost.pem");
  std::string token = read_text(temp.path() / "certs" / "session.token");
  while (!token.empty() && token.back() == '\n')
    token.pop_back();

  std::string before;
  std::string after;
  std::string refused;
  run_service_test([&]() -> asio::awaitable<void> {
    auto client = co_await connect_to(*announced, certificate, token);
    EXPECT_TRUE(client.ok()) << (client ? "" : client.error().report());
    if (!client) co_return;
    Channel &commands = client->commands;
    const std::uint64_t id = co_await create_session(*client);
    // An id of 0 means that no session was created, so there is nothing to type into.
    if (id == 0) co_return;
    // Takes the line by value so that the text belongs to the coroutine while it is suspended, and
    // is moved from there into the command.
    const auto type = [&](std::string line) -> asio::awaitable<void> {
      const ClientCommand text(command::Input{id, core::terminal::TextInput{std::move(line)}});
      core::terminal::KeyInput enter;
      enter.key = "Enter";
      const ClientCommand press(command::Input{id, enter});
      EXPECT_TRUE(co_await commands.send(text));
      EXPECT_TRUE(co_await commands.send(press));
    };
    // The sum is there for the same reason as in the test above: before-42 is in the output but
    // not in the typed line.
    co_await type("echo before-$((6*7))");
    before = co_await dump_until(commands, id, "before-42");

    // No token, no Host, a route that takes no body: the body is read after its handler, and
    // its trailer holds a field longer than a message's field can be.
    refused = browser_answer(
        web_port, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Long: " +
                      std::string(70000, 'a') + "\r\n\r\n");

    co_await type("echo after-$((6*7))");
    after = co_await dump_until(commands, id, "after-42");
  });
  EXPECT_NE(before.find("before-42"), std::string::npos) << before;
  // 431 is HTTP's status for header fields that are too large. It must arrive as a proper answer,
  // where a dropped connection would have given an empty string.
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 431 ")) << refused.substr(0, 300);
  EXPECT_NE(after.find("after-42"), std::string::npos) << after;
  // A well-formed request must still get its page from the same listener. It asks for the
  // connection to be closed, since browser_answer reads up to the close.
  const std::string page = browser_answer(
      web_port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                            web_port));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 300);

  daemon.signal(SIGTERM);
  const Exited stopped = daemon.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// The stop has to end within a limit although one job can never finish. The test makes sure that
// the job is really stuck before it sends the signal, then checks that the state was saved and the
// folder released.
TEST(DaemonProcess, AStopLeavesBehindAJobStuckOnAFifo) {
  namespace command = core::shared::command;
  namespace event = core::shared::event;
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  // A repository whose ".gitignore" is a FIFO: reading its rules never ends while no one writes.
  host_test::GitFixture git;
  git.git("init -q repo");
  git.write("repo/file", "text\n");
  // The commit is made while .gitignore does not exist yet: git reads that file when adding, and
  // would itself hang on the FIFO.
  git.git("add file && git commit -qm one", "repo");
  const fs::path fifo = git.folder() / "repo/.gitignore";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  ServerRun run = daemon_run(state, {"--shell", "/bin/sh"});
  run.env["HOME"] = temp.path().string();
  ServerProcess daemon(run);
  ASSERT_TRUE(daemon.wait_for_output(kLastBannerLine)) << daemon.out();
  const auto announced = announced_endpoint(daemon.out());
  ASSERT_TRUE(announced) << daemon.out();
  const std::string certificate = read_text(state / "localhost.pem");
  std::string token = read_text(state / "session.token");
  while (!token.empty() && token.back() == '\n')
    token.pop_back();

  std::uint64_t id = 0;
  // -1 means not open yet; the loop below runs until this is a descriptor or the time is up.
  int writer = -1;
  run_service_test([&]() -> asio::awaitable<void> {
    auto client = co_await connect_to(*announced, certificate, token);
    EXPECT_TRUE(client.ok()) << (client ? "" : client.error().report());
    if (!client) co_return;
    Channel &commands = client->commands;
    command::Create create;
    create.size = {80, 24, 8, 16};
    create.cwd = temp.path().string();
    EXPECT_TRUE(co_await commands.send(ClientCommand(create)));
    auto created = co_await next_event_of<event::Created>(commands);
    EXPECT_TRUE(created.ok());
    if (created) id = created->session.id;

    // The request that gets stuck: listing the repository's worktrees makes the host read its
    // ignore rules. No answer is awaited, as none can come while the FIFO is silent.
    command::ListWorktrees list;
    list.request = 1;
    list.folder = (git.folder() / "repo").string();
    EXPECT_TRUE(co_await commands.send(ClientCommand(list)));
    // A reader waits in the FIFO's open once a writer can open it without waiting. The writer
    // stays open and silent: the reader then waits in its read instead.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (writer < 0 && std::chrono::steady_clock::now() < until) {
      // Opening a FIFO for writing without blocking fails as long as no one has it open for
      // reading, so success is the proof that the job has reached it.
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      pause.expires_after(std::chrono::milliseconds(20));
      // Waiting on a timer lets other work of this context go on between attempts, which come 20
      // milliseconds apart for at most 30 seconds.
      if (writer < 0) co_await pause.async_wait(asio::use_awaitable);
    }
  });
  ASSERT_NE(id, 0u);
  // Without a reader the job was never stuck, and a quick stop would prove nothing.
  ASSERT_GE(writer, 0) << "nothing read the repository's FIFO";

  // The writer is still open here and must stay so until the daemon has ended: closing it would
  // give the reader an end of file, and the job would finish by itself.
  daemon.signal(SIGTERM);
  // The stop's own limit, and room for a loaded machine.
  const auto stopped = daemon.wait_for(std::chrono::seconds(30));
  ::close(writer);
  ASSERT_TRUE(stopped) << "still running after SIGTERM";
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
  // The terminal was saved before the stuck work was left behind.
  EXPECT_NE(read_text(state / "workspace.json").find(std::to_string(id)), std::string::npos);
  // The lock is free: a new daemon serves the same directory.
  ServerProcess next(daemon_run(state));
  // A lock of this kind stays held while a leftover process has its descriptor. The new daemon
  // would then end quietly, and its banner would never come.
  EXPECT_TRUE(next.wait_for_output(kLastBannerLine)) << next.out();
}

} // namespace
} // namespace terminal_host::test
