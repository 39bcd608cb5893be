/*
 * Checks the search for listening ports from the bottom up: single rows of the kernel's socket
 * tables, whole tables, the merged and shortened answer, a scan of live processes, and the queue
 * of requests. The parsing and merging tests work on fixed text and values. The scan test forks
 * real process trees that listen on loopback, and matches the ports found to terminals through the
 * process id of each tree's shell. The last test runs the request side on an event loop with a
 * one-thread pool for the blocking work.
 */
#include "apps/server/terminal_host/listening/connection_listening.h"
#include "apps/server/terminal_host/listening/listening.h"
#include "apps/server/terminal_host/sessions/process_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace terminal_host::listening {
namespace {

namespace asio = boost::asio;

constexpr const char *kRow =
    "   0: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 12345 1";

// Builds a row from the four fields the parser's verdict is tested on; the rest stay fixed.
std::string row(std::string_view address, std::string_view port, std::string_view state = "0A",
                std::string_view inode = "12345") {
  return fmt::format("  1: {}:{} 00000000:0000 {} 00000000:00000000 00:00000000 00000000 0 0 {} 1",
                     address, port, state, inode);
}

TEST(ProcNetRow, AcceptsOnlyLoopbackReachableListeners) {
  EXPECT_EQ(parse_proc_net_row(kRow), (Socket{3000, 12345}));
  // An IPv6 address is four such 32-bit words, each with its bytes reversed. The last word of ::1
  // is therefore 01000000, and 2001:db8::1 starts with B80D0120.
  const std::string v6_any(32, '0');
  const std::string v6_loop = std::string(24, '0') + "01000000";
  const std::string v6_mapped = std::string(16, '0') + "FFFF00000100007F";
  const std::string v6_global = "B80D0120000000000000000001000000";
  // Loopback and "any" addresses pass, as both can be reached from this machine. The port needs
  // exactly four digits of either case, but the state must be 0A in capitals. An inode must be all
  // digits and fit 64 bits, so 2^64 fails. An address of 16 digits is neither IPv4 nor IPv6, and
  // the row before the empty one ends ahead of its inode.
  struct Case {
    std::string line;
    bool accepted;
  } cases[] = {
      {row("00000000", "0BB8"), true},
      {row(v6_any, "0BB8"), true},
      {row(v6_loop, "0bb8"), true},
      {row(v6_mapped, "0BB8"), true},
      {row("0501A8C0", "0BB8"), false}, // 192.168.1.5
      {row(v6_global, "0BB8"), false},
      {row("0100007F", "0BB8", "01"), false},
      {row("0100007F", "0BB8", "0a"), false},
      {row("0100007F", "BB8"), false},
      {row("0100007F", "00BB8"), false},
      {row("0100007F", "0BB8", "0A", "+12345"), false},
      {row("0100007F", "0BB8", "0A", "12a"), false},
      {row("0100007F", "0BB8", "0A", "18446744073709551616"), false},
      {row("00000000100007F0", "0BB8"), false},
      {"0: 0100007F:0BB8 00000000:0000 0A 0 0 0 0 0", false},
      {"", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse_proc_net_row(c.line).has_value(), c.accepted) << c.line;
}

TEST(ProcNetRow, AddressesAndNumbers) {
  EXPECT_EQ(proc_net_address("0100007F")->to_string(), "127.0.0.1");
  EXPECT_EQ(proc_net_address(std::string(24, '0') + "01000000")->to_string(), "::1");
  EXPECT_EQ(proc_net_address(std::string(16, '0') + "FFFF00000100007F")->to_string(),
            "::ffff:127.0.0.1");
  // A sign is refused even though it fills the length to eight characters.
  EXPECT_FALSE(proc_net_address("+100007F"));
  EXPECT_FALSE(proc_net_address("0100007"));
  EXPECT_EQ(decimal("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(decimal(""));
  EXPECT_FALSE(decimal("-1"));
  // This is 2^32, one more than 32 bits hold.
  EXPECT_FALSE(decimal32("4294967296"));
}

TEST(ProcNetTable, SkipsHeaderAndPortsOutOfRange) {
  // The ports are 80, 1024, 32767, 32768 and 50000, so both edges of the kept range, 1024 to
  // 32767, are tested from inside, and 32768 just outside it. The last row also ends in a carriage
  // return.
  const std::string text =
      std::string(kRow) + "\n" + row("0100007F", "0050") + "\n" +
      row("0100007F", "0400", "0A", "1") + "\n" + row("0100007F", "7FFF", "0A", "2") + "\n" +
      row("0100007F", "8000", "0A", "3") + "\n" + row("0100007F", "C350", "0A", "4") + "\r\n";
  // The first line is a header even when it looks like a row.
  EXPECT_EQ(table_sockets(text), (std::vector<Socket>{{1024, 1}, {32767, 2}}));
}

ListeningPort port(std::uint16_t p, std::string program = {},
                   std::optional<std::uint64_t> terminal = {}) {
  return ListeningPort{p, std::move(program), terminal};
}

TEST(ListeningAnswer, OneRowPerPortPreferringAKnownProgram) {
  // Port 5000 comes first without a program and takes the first named row, "vite"; the later
  // "late" does not replace it. Port 3000 already has a name and keeps it. The result is sorted by
  // port, not by arrival.
  const auto rows = answer({port(5000), port(3000, "node", 7), port(5000, "vite", 8),
                            port(3000, "other"), port(5000, "late")});
  EXPECT_EQ(rows, (std::vector<ListeningPort>{port(3000, "node", 7), port(5000, "vite", 8)}));
}

TEST(ListeningAnswer, CutKeepsTerminalRowsFirst) {
  std::vector<ListeningPort> rows;
  for (std::uint16_t p = 2000; p < 2070; ++p)
    rows.push_back(port(p, "x"));
  // Row p - 2000 holds port p. These three lie near the end, where a plain cut by port number
  // would lose them.
  for (std::uint16_t p : {2065, 2067, 2069})
    rows[p - 2000].terminal = 1;
  const auto cut = answer(rows);
  ASSERT_EQ(cut.size(), kMaxRows);
  EXPECT_TRUE(std::is_sorted(cut.begin(), cut.end(),
                             [](const auto &a, const auto &b) { return a.port < b.port; }));
  // The three terminal rows take their places first, and the lowest 61 others, 2000 to 2060, fill
  // the rest. Sorting by port comes after the choice, so 2065 directly follows 2060.
  EXPECT_EQ(cut[60].port, 2060);
  EXPECT_EQ(cut[61].port, 2065);
  EXPECT_EQ(cut.back().port, 2069);
}

// A fake terminal: a session leader (its "shell") whose child listens on a loopback port.
class FakeTerminal {
public:
  // `low` and `high` bound the port the child binds.
  FakeTerminal(std::uint16_t low, std::uint16_t high) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The shell starts a session of its own, and the listener forked from it inherits that session
    // and process group. This ties the port to the shell, and lets the destructor kill both with
    // one signal to the negative process id.
    shell_ = ::fork();
    if (shell_ == 0) {
      ::setsid();
      if (::fork() == 0) listen_and_wait(fds[1], low, high);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    // These reads block until the listener has its port open, so a scan after construction cannot
    // come too early. A failed read leaves 0, which the test checks for.
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    if (::read(fds[0], &listener_, sizeof listener_) != sizeof listener_) listener_ = 0;
    ::close(fds[0]);
  }
  ~FakeTerminal() {
    ::kill(-shell_, SIGKILL);
    ::waitpid(shell_, nullptr, 0);
  }
  pid_t shell() const { return shell_; }
  pid_t listener() const { return listener_; }
  std::uint16_t port() const { return port_; }

private:
  [[noreturn]] static void listen_and_wait(int out, std::uint16_t low, std::uint16_t high) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The ports tried run from low up to but not including high. The start depends on the process
    // id, so that runs side by side seldom collide, and each retry jumps by 7919: with 20000 to
    // 32000 and process 12345, the first try is 20345 and the second 28264.
    const std::uint16_t span = static_cast<std::uint16_t>(high - low);
    for (std::uint16_t i = 0; i <= span; ++i) {
      const std::uint16_t p = static_cast<std::uint16_t>(low + (::getpid() + i * 7919u) % span);
      addr.sin_port = htons(p);
      if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0) {
        // Written only once the socket listens, port first and then process id, in the order the
        // constructor reads them.
        const pid_t self = ::getpid();
        [[maybe_unused]] auto a = ::write(out, &p, sizeof p);
        [[maybe_unused]] auto b = ::write(out, &self, sizeof self);
        ::pause();
      }
    }
    ::_exit(1);
  }
  pid_t shell_ = -1;
  pid_t listener_ = 0;
  std::uint16_t port_ = 0;
};

std::optional<ListeningPort> find_port(const std::vector<ListeningPort> &rows, std::uint16_t p) {
  for (const auto &r : rows) {
    if (r.port == p) return r;
  }
  return std::nullopt;
}

TEST(ListeningScan, NamesTheProgramAndTerminalOfAPortInRange) {
  // The two ranges lie on either side of the limit of 32767, so only the first port may show up in
  // the scan.
  FakeTerminal inside(20000, 32000);
  FakeTerminal outside(40000, 60000);
  ASSERT_NE(inside.port(), 0);
  ASSERT_NE(outside.port(), 0);
  const Shells shells{{inside.shell(), 7}, {outside.shell(), 8}};
  const auto rows = scan(shells, sessions::process_name);
  const auto found = find_port(rows, inside.port());
  ASSERT_TRUE(found) << inside.port();
  EXPECT_EQ(found->terminal, 7u);
  // Named from its command line (this test program's file name), not the kernel's short name,
  // which would cut it to 15 characters.
  EXPECT_EQ(found->program, std::filesystem::path(program_invocation_name).filename().string());
  // Proves that the name is long enough for the check above to tell the full name from a cut one.
  EXPECT_GT(found->program.size(), 15u);
  EXPECT_FALSE(find_port(rows, outside.port()));
  // Without the shell in the map the port is still listed, without a terminal.
  const auto unowned = find_port(scan({}, sessions::process_name), inside.port());
  ASSERT_TRUE(unowned);
  EXPECT_FALSE(unowned->terminal);
}

TEST(ConnectionListening, QuickRequestsAreAllAnsweredTheLaterOnesByOneScan) {
  asio::io_context loop;
  asio::thread_pool blocking(1);
  // Counts how often the shells are asked for, which stands for the number of scans.
  int shells_taken = 0;
  ConnectionListening listening(loop.get_executor(), {.shells =
                                                          [&] {
                                                            ++shells_taken;
                                                            return Shells{};
                                                          },
                                                      .program_name = sessions::process_name,
                                                      .blocking = blocking.get_executor()});
  auto done = asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<std::vector<std::uint32_t>> {
        // Nothing suspends between these calls, so requests 2 and 3 arrive before the first scan
        // can be answered. They then share one further scan, which makes two scans for three
        // answers.
        listening.start(1);
        listening.start(2);
        listening.start(3);
        std::vector<std::uint32_t> answered;
        for (int i = 0; i < 3; ++i) {
          auto a = co_await listening.next();
          if (a) answered.push_back(a->request);
        }
        co_return answered;
      },
      asio::use_future);
  // Returns once the coroutine has ended and no work is left, so the future below is ready.
  loop.run();
  EXPECT_EQ(done.get(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(shells_taken, 2);
  blocking.join();
}

} // namespace
} // namespace terminal_host::listening
