/*
 * Runs word lists through parse_command_line inside the test process, with string streams where
 * the standard ones would be, and checks the result: either Args, or no Args but an exit status
 * and text on one stream. Lines that must parse go through accepted, which hands on the Args
 * alone; refusals and help use parse directly, since they need the status and both streams. The
 * later tests call parse_socket_address, is_loopback and upgrade_report without a command line and
 * compare their results with fixed tables or text.
 */
#include "apps/server/terminal_host/daemon/args.h"
#include "apps/server/terminal_host/daemon/subcommands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace terminal_host::daemon {
namespace {

// What one parse left behind. The two texts are copies, so they outlive the streams that parse
// declares locally.
struct Outcome {
  Parsed parsed;
  std::string out;
  std::string err;
};

// Puts a program name first, as argv[0], so an empty list still gives a count of 1 and words
// starts at the first real argument.
Outcome parse(std::vector<std::string> words) {
  // These pointers borrow the characters of words, which is taken by value and lives until the
  // return; words must not change once they are collected.
  std::vector<const char *> argv{"calloverdine-server"};
  for (const auto &word : words)
    argv.push_back(word.c_str());
  std::ostringstream out;
  std::ostringstream err;
  Parsed parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(parsed), out.str(), err.str()};
}

// For lines that must parse. It uses EXPECT because ASSERT cannot return from a function with a
// result; the parser's own error text explains a failure.
Args accepted(std::vector<std::string> words) {
  Outcome outcome = parse(words);
  EXPECT_TRUE(outcome.parsed.args) << outcome.err;
  // After a refusal the caller gets default Args instead of dereferencing an empty optional, so
  // its remaining checks still run and report.
  return outcome.parsed.args.value_or(Args{});
}

// Dereferences without a check, so pass only text that parses as an address.
SocketAddress listen_address(const std::string &text) { return *parse_socket_address(text); }

TEST(DaemonArgs, EmptyCommandLineGivesEveryDefault) {
  const Args args = accepted({});
  EXPECT_EQ(args.listen.to_string(), "127.0.0.1:9999");
  EXPECT_EQ(args.web_listen.to_string(), "127.0.0.1:8091");
  EXPECT_EQ(args.webtransport_listen.to_string(), "127.0.0.1:8443");
  EXPECT_EQ(args.cert, "certs/localhost.pem");
  EXPECT_EQ(args.key, "certs/localhost.key");
  EXPECT_EQ(args.token_file, "certs/session.token");
  EXPECT_EQ(args.web_assets, "apps/web/dist");
  EXPECT_EQ(args.max_clients, 32u);
  EXPECT_EQ(args.max_sessions, 64u);
  EXPECT_FALSE(args.daemon || args.remote || args.web_connect || args.no_web ||
               args.dev_auto_connect);
  // These are optionals, so an option that was not given stays distinct from one given with some
  // value.
  EXPECT_FALSE(args.state_dir || args.shell || args.cwd || args.web_tls_cert || args.web_tls_key ||
               args.web_hosts || args.command);
  EXPECT_TRUE(args.web_also_listen.empty());
  EXPECT_TRUE(args.web_origin.empty());
}

TEST(DaemonArgs, TakesEveryValueKind) {
  const Args args = accepted({"--daemon",
                              "--remote",
                              "--state-dir",
                              "/s",
                              "--listen",
                              "[::1]:7000",
                              "--max-clients",
                              "18446744073709551615",
                              "--max-sessions",
                              "0",
                              "--shell",
                              "/bin/zsh",
                              "--cwd",
                              "~",
                              "--web-also-listen",
                              "10.1.2.3:80",
                              "--web-also-listen",
                              "[fe80::1%1]:81",
                              "--web-origin",
                              "https://a.example,b",
                              "--web-origin",
                              "https://c.example"});
  EXPECT_TRUE(args.daemon && args.remote);
  EXPECT_EQ(args.state_dir, std::filesystem::path("/s"));
  EXPECT_EQ(args.listen, listen_address("[::1]:7000"));
  // This is 2^64 - 1, the largest 64-bit count. One more, 18446744073709551616, is among the
  // refused lines further down.
  EXPECT_EQ(args.max_clients, 18446744073709551615u);
  EXPECT_EQ(args.max_sessions, 0u);
  EXPECT_EQ(args.shell, std::filesystem::path("/bin/zsh"));
  EXPECT_EQ(args.cwd, std::filesystem::path("~")); // taken verbatim, never expanded
  // Must be an ASSERT: the index [1] below would read past the end of a shorter list.
  ASSERT_EQ(args.web_also_listen.size(), 2u);
  EXPECT_EQ(args.web_also_listen[1].to_string(), "[fe80::1%1]:81");
  // Repeating the option appends in the order given, and a comma does not split a value: two uses
  // give two entries, the first with its comma intact.
  EXPECT_EQ(args.web_origin,
            (std::vector<std::string>{"https://a.example,b", "https://c.example"}));
}

// Options before the subcommand's word belong to the host, those after it to the subcommand.
// Reading the wrong alternative with std::get throws, which fails the test.
TEST(DaemonArgs, Subcommands) {
  const Args show = accepted({"identity", "show", "--state-dir", "/p"});
  ASSERT_TRUE(show.command);
  const auto &identity = std::get<Identity>(*show.command);
  EXPECT_EQ(identity.command.kind, IdentityCommand::Kind::Show);
  EXPECT_EQ(identity.command.state_dir, std::filesystem::path("/p"));

  const Args reset = accepted({"identity", "reset"});
  EXPECT_EQ(std::get<Identity>(*reset.command).command.kind, IdentityCommand::Kind::Reset);

  // The same option on both sides of the word fills two separate fields: /a for the host, /b for
  // the upgrade.
  const Args upgrade = accepted({"--state-dir", "/a", "live-upgrade", "--state-dir", "/b"});
  EXPECT_EQ(upgrade.state_dir, std::filesystem::path("/a"));
  EXPECT_EQ(std::get<LiveUpgrade>(*upgrade.command).state_dir, std::filesystem::path("/b"));

  const Args check = accepted({"live-upgrade", "--check"});
  const auto &live = std::get<LiveUpgrade>(*check.command);
  EXPECT_TRUE(live.check);
  EXPECT_FALSE(live.state_dir || live.binary);

  // A value given before the word does not flow into the subcommand: init-cert keeps its default
  // certificate path although the host's is top.pem, while --key after the word reaches it.
  const Args cert = accepted({"--cert", "top.pem", "init-cert", "--key", "k.pem"});
  EXPECT_EQ(cert.cert, "top.pem");
  EXPECT_EQ(std::get<InitCert>(*cert.command).cert, "certs/localhost.pem");
  EXPECT_EQ(std::get<InitCert>(*cert.command).key, "k.pem");
}

// The accepted side of the rules between options; the next test holds the refused side. For
// example --remote passes here beside --daemon and is refused there alone.
TEST(DaemonArgs, RelationsThatHold) {
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"--daemon", "--remote"},
           {"--web-connect", "--daemon"},
           {"--web-tls-cert", "c.pem", "--web-tls-key", "k.pem"},
           {"--dev-auto-connect"},
           {"--web-hosts", "hosts.json", "--daemon"},
       }) {
    EXPECT_TRUE(parse(words).parsed.args) << words.front();
  }
}

// Covers missing partners, conflicting options, malformed values, repeats of single-value options,
// unknown words and misplaced subcommand options. Counts are plain digits, so a sign or 0x is
// refused, and 2^64 is refused rather than wrapped to 0. The byte 0xff can never occur in UTF-8,
// so that origin is not text.
TEST(DaemonArgs, RefusedCommandLinesEndWithStatusTwoAndSayWhy) {
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"--remote"},
           {"--web-tls-cert", "c.pem"},
           {"--web-tls-key", "k.pem"},
           {"--web-connect", "--no-web"},
           {"--dev-auto-connect", "--daemon"},
           {"--dev-auto-connect", "--no-web"},
           {"--dev-auto-connect", "--web-hosts", "h.json"},
           {"--dev-auto-connect", "--web-also-listen", "127.0.0.1:1"},
           {"--listen", "localhost:9999"},
           {"--listen", "127.0.0.1"},
           {"--listen", "::1:9999"},
           {"--listen", "127.0.0.1:65536"},
           {"--listen", "127.0.0.1:9999", "--listen", "127.0.0.1:9998"},
           {"--daemon", "--daemon"},
           {"--daemon=false"},
           {"--max-clients", "-1"},
           {"--max-clients", "0x10"},
           {"--max-clients", "+5"},
           {"--max-sessions", "18446744073709551616"},
           {"--state-dir", ""},
           {"--web-origin", "\xff"},
           {"--unknown"},
           {"-d"},
           {"serve"},
           {"init-cert", "--daemon"},
           {"identity", "--state-dir", "/x", "show"},
           {"init-cert", "identity", "show"},
       }) {
    const Outcome outcome = parse(words);
    // Prints the whole list because several cases start with the same word, such as --listen.
    EXPECT_FALSE(outcome.parsed.args) << ::testing::PrintToString(words);
    EXPECT_EQ(outcome.parsed.exit_status, 2) << ::testing::PrintToString(words);
    EXPECT_NE(outcome.err.find("Usage:"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

// Help yields no Args although its status is 0, so a caller has to test for Args, not for a
// nonzero status, before it starts anything.
TEST(DaemonArgs, HelpGoesToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> words;
    std::string shows;
  };
  // Each phrase is looked for in the page its words select, so the help word and the --help flag
  // are both tried at the top level and below it.
  for (const auto &c : std::vector<Case>{
           {{"--help"}, "Host persistent shared Ghostty terminal sessions over QUIC"},
           {{"-h"}, "Run the private local daemon without a browser listener"},
           {{"help"}, "--web-connect"},
           {{"help", "identity"}, "The accounts that may open this host without its token"},
           {{"help", "identity", "reset"}, "Forget them: only the host's token opens it"},
           {{"live-upgrade", "--help"}, "Only report, by exit status, whether that daemon"},
           {{"identity", "show", "--help"}, "State directory of the host (defaults to the local"},
       }) {
    const Outcome outcome = parse(c.words);
    EXPECT_FALSE(outcome.parsed.args);
    EXPECT_EQ(outcome.parsed.exit_status, 0);
    EXPECT_NE(outcome.out.find(c.shows), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
  const std::string help = parse({"--help"}).out;
  for (const char *shown : {"<LISTEN>", "127.0.0.1:9999", "<TOKEN_FILE>", "<WEB_ALSO_LISTEN>",
                            "Shared bearer credential; created privately on first server start"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
}

// Unlike help that was asked for, this text goes to standard error with status 2, because the line
// names no action to run.
TEST(DaemonArgs, IdentityWithoutItsWordShowsItsHelpAsARefusal) {
  const Outcome outcome = parse({"identity"});
  EXPECT_FALSE(outcome.parsed.args);
  EXPECT_EQ(outcome.parsed.exit_status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("Print the owners and the backend keys this host trusts"),
            std::string::npos);
}

TEST(DaemonArgs, WebConfigCopiesTheWebOptions) {
  const Args args = accepted({"--web-listen", "0.0.0.0:80", "--web-also-listen", "10.0.0.1:80",
                              "--web-origin", "https://x.example", "--web-tls-cert", "c.pem",
                              "--web-tls-key", "k.pem", "--max-clients", "7", "--tailscale",
                              "/opt/ts/tailscale"});
  const auto token = core::auth::SecretToken(std::string(64, 'a'));
  const WebConfig config = args.web_config(token, std::filesystem::path("/forge"));
  EXPECT_EQ(config.listen, listen_address("0.0.0.0:80"));
  EXPECT_EQ(config.also_listen, std::vector{listen_address("10.0.0.1:80")});
  // Not given on this command line, so the default address must come through.
  EXPECT_EQ(config.webtransport_listen, listen_address("127.0.0.1:8443"));
  EXPECT_EQ(config.origins, std::vector<std::string>{"https://x.example"});
  EXPECT_EQ(config.assets, "apps/web/dist");
  // Guards the two dereferences below. The pair holds the certificate first and the key second.
  ASSERT_TRUE(config.tls);
  EXPECT_EQ(config.tls->first, "c.pem");
  EXPECT_EQ(config.tls->second, "k.pem");
  EXPECT_EQ(config.token.text(), token.text());
  EXPECT_EQ(config.forge_folder, std::filesystem::path("/forge"));
  EXPECT_EQ(config.max_clients, 7u);
  EXPECT_EQ(config.tailscale, std::filesystem::path("/opt/ts/tailscale"));

  // Without the two TLS options the pair is absent altogether, not a pair of empty paths.
  EXPECT_FALSE(accepted({}).web_config(token, std::nullopt).tls);
  EXPECT_FALSE(accepted({}).web_config(token, std::nullopt).tailscale);
}

// Accepted text must also be written back unchanged. Port 0 is allowed, but a missing, empty,
// negative or above-65535 port is not. IPv6 needs brackets and IPv4 must not have them; host names
// and the short form 127.1 are refused.
TEST(SocketAddress, ReadsIpLiteralsWithAPort) {
  struct Case {
    const char *text;
    const char *written; // nullptr: refused
  };
  for (const Case &c : std::initializer_list<Case>{
           {"127.0.0.1:9999", "127.0.0.1:9999"},
           {"0.0.0.0:0", "0.0.0.0:0"},
           {"[::1]:9999", "[::1]:9999"},
           {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
           {"[fe80::1%2]:443", "[fe80::1%2]:443"},
           {"127.0.0.1", nullptr},
           {"127.0.0.1:", nullptr},
           {"127.0.0.1:99999", nullptr},
           {"127.0.0.1:-1", nullptr},
           {"localhost:80", nullptr},
           {"::1:80", nullptr},
           {"[127.0.0.1]:80", nullptr},
           {"127.1:80", nullptr},
           {"", nullptr},
       }) {
    const auto parsed = parse_socket_address(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      // Ends the whole test at the first failure, since the next line dereferences the result.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->to_string(), c.written);
    }
  }
}

TEST(SocketAddress, LoopbackIsAllOf127Slash8AndOnlyTheV6LoopbackItself) {
  struct Case {
    const char *text;
    bool loopback;
  };
  for (const Case &c : std::initializer_list<Case>{
           {"127.0.0.1:1", true},
           {"127.1.2.3:1", true},
           {"127.255.255.255:1", true},
           {"[::1]:1", true},
           {"128.0.0.1:1", false},
           {"0.0.0.0:1", false},
           {"[::]:1", false},
           {"[::ffff:127.0.0.1]:1", false},
       }) {
    EXPECT_EQ(is_loopback(listen_address(c.text).ip), c.loopback) << c.text;
  }
}

// Scripts read the upgrade's report line by line: its text is fixed to the byte, the middle dots
// included, with whole milliseconds rounded half to even, and the early exports counted in the
// export step rather than as a step of their own.
TEST(LiveUpgradeReport, PrintsTheThreeLinesScriptsRead) {
  live_upgrade::Done done;
  done.pid = 4242;
  done.terminals = 3;
  // The values ending in .5 are exact in binary, so they are true ties for the rounding.
  done.timings = {.start_new_daemon = 124.4,
                  .preview_terminals = 4.25,
                  .close_endpoint = 2.5,
                  .export_terminals = 1.25,
                  .send_terminals = 0.4,
                  .rebuild_terminals = 17.5,
                  .start_serving = 3.0,
                  .clients_away = 41.5,
                  .terminals_paused = 40.6,
                  .total = 180.5};
  // Ties go to the even neighbour: 2.5 gives 2, 17.5 gives 18, 41.5 gives 42 and 180.5 gives 180.
  // Export is summed before rounding: 4.25 + 1.25 = 5.5 gives 6, where rounding each part first
  // would give 5. The total is a field of its own, not the sum of the printed steps, which is 153.
  EXPECT_EQ(upgrade_report(done),
            "Daemon upgraded: now PID 4242; 3 terminals kept running.\n"
            "Took 180 ms. Clients could not connect for 42 ms; terminals went unread for 41 ms.\n"
            "  start new daemon 124 \xc2\xb7 close endpoint 2 \xc2\xb7 export 6 \xc2\xb7 send 0 "
            "\xc2\xb7 rebuild 18 \xc2\xb7 start serving 3\n");
}

} // namespace
} // namespace terminal_host::daemon
