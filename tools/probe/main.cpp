// calloverdine-probe: tries a running host by hand.
//
//   calloverdine-probe --state-dir DIR sessions
//   calloverdine-probe --state-dir DIR new [--cwd DIR] [--name NAME]     prints the terminal id
//   calloverdine-probe --state-dir DIR type ID 'echo hello\r'
//   calloverdine-probe --state-dir DIR screen ID
//   calloverdine-probe --state-dir DIR close ID
//   calloverdine-probe --state-dir DIR raw '"List"' '"GetClients"'    both on one connection
//   calloverdine-probe --state-dir DIR raw < commands                   one command per line
//   calloverdine-probe --address 127.0.0.1:9999 sessions               a host at that address
//   printf 'GET / HTTP/1.0\r\n\r\n' | calloverdine-probe tunnel 8080      a port of the host
//
// Exit status: 0 done, 1 failed (the error on standard error), 2 a command line it refuses.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <CLI/CLI.hpp>

#include <charconv>
#include <exception>
#include <iostream>

#include "client/storage/state_directory.h"
#include "tools/probe/probe.h"

namespace {

namespace asio = boost::asio;

// A CLI11 validator returns an empty string to accept. Comparing end with the end of the text
// refuses trailing characters, as in "12x"; ec catches a sign, as in "-1", and numbers too big for
// 64 bits.
const CLI::Validator kTerminalId(
    [](std::string &value) {
      std::uint64_t id = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
      return !value.empty() && ec == std::errc() && end == value.data() + value.size()
                 ? std::string()
                 : "expected a terminal id (an unsigned decimal number)";
    },
    "", "terminal id");

// Only tests the address; main parses the same text again to get the endpoint.
const CLI::Validator kAddress(
    [](std::string &value) {
      return probe::parse_address(value) ? std::string()
                                         : "expected IP:PORT (127.0.0.1:9999, [::1]:9999)";
    },
    "", "socket address");

// A misspelled name is refused as a command line error instead of being waited for in vain.
const CLI::Validator kEventName(
    [](std::string &value) {
      return probe::event_name(value)
                 ? std::string()
                 : "expected the name of an event the host sends (such as ExecutionAccepted, "
                   "HistoryRows, Created); \"" + value + "\" is none";
    },
    "", "event name");

// Expects text that kTerminalId has accepted, so the outcome of from_chars is not looked at;
// unreadable text would give 0.
std::uint64_t terminal_id(const std::string &text) {
  std::uint64_t id = 0;
  std::from_chars(text.data(), text.data() + text.size(), id);
  return id;
}

// Turns the asynchronous probe into a plain call. co_spawn only queues the coroutine; it makes
// progress inside context.run(), which blocks until no work is left. That also keeps target,
// request and result alive for as long as the handlers need them.
core::Status run_on_event_loop(const probe::Target &target, const probe::Request &request) {
  try {
    asio::io_context context;
    // Stands as the answer if run() returns without the completion handler having been called.
    core::Status result = core::Error("the probe did not finish");
    asio::co_spawn(context, probe::run(target, request, std::cout),
                   [&](std::exception_ptr failure, core::Status status) {
                     // An exception that escapes the coroutine arrives here as a pointer rather
                     // than being thrown; the catch below covers what run() and the setup throw.
                     result = failure ? core::Error("the probe ended abnormally") : std::move(status);
                   });
    // Runs until the connection's last handler is done, so that nothing is cut off mid-close.
    context.run();
    return result;
  } catch (const std::exception &e) {
    return core::Error(e.what());
  }
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app("Try a running calloverdine host by hand", "calloverdine-probe");
  // Exactly one subcommand per run, so one callback fills request, and the variables the
  // subcommands share, such as id, can't be overwritten by a second.
  app.require_subcommand(1);
  std::optional<std::string> state_dir;
  app.add_option("--state-dir", state_dir,
                 "The host's state directory, whose certificate and token the probe uses "
                 "(defaults to the local daemon's)");
  std::optional<std::string> address;
  app.add_option("--address", address,
                 "Where the host serves (127.0.0.1:9999, [::1]:9999), in place of the address "
                 "the state directory's daemon.json names")
      ->check(kAddress);

  // The options write into these variables by reference during app.parse, so they have to live
  // until it returns. request takes the type that matches the subcommand, and the event loop later
  // acts on it.
  probe::Request request;
  probe::New create;
  std::string id;
  std::string text;

  app.add_subcommand("sessions", "Print the catalog of sessions as JSON")->callback([&] {
    request = probe::Sessions{};
  });
  auto *make = app.add_subcommand("new", "Create a session and print its terminal id");
  make->add_option("--cwd", create.cwd, "The terminal's starting folder");
  make->add_option("--name", create.name, "The session's name");
  // Copies create when the subcommand has been parsed; a copy made while registering would hold
  // only the defaults.
  make->callback([&] { request = create; });
  auto *type = app.add_subcommand(
      "type", "Type text into a terminal (\\r is Enter, \\n is Ctrl+J, \\\\ a backslash)");
  type->add_option("ID", id, "Terminal id")->required()->check(kTerminalId);
  type->add_option("TEXT", text, "What to type")->required();
  // The callback runs after the ID has passed its check, which terminal_id relies on.
  type->callback([&] { request = probe::Type{terminal_id(id), text}; });
  auto *screen = app.add_subcommand(
      "screen", "Print a terminal's visible screen once its output has been quiet for 300 ms");
  screen->add_option("ID", id, "Terminal id")->required()->check(kTerminalId);
  screen->callback([&] { request = probe::Screen{terminal_id(id)}; });
  auto *close = app.add_subcommand("close", "Close a terminal");
  close->add_option("ID", id, "Terminal id")->required()->check(kTerminalId);
  close->callback([&] { request = probe::Close{terminal_id(id)}; });
  auto *tunnel = app.add_subcommand(
      "tunnel", "Carry standard input to a TCP port on the host's loopback and print what it "
                "sends back, until it ends its side (as nc would)");
  // Its initial host doubles as the default shown in the help, through capture_default_str.
  probe::Tunnel tunneled;
  tunnel->add_option("PORT", tunneled.port, "The TCP port on the host")
      ->required()
      ->check(CLI::Range(1, 65535));
  tunnel->add_option("--host", tunneled.host,
                     "The loopback name or address the host connects to (localhost, 127.0.0.1, "
                     "::1)")
      ->capture_default_str();
  tunnel->callback([&] { request = tunneled; });
  auto *raw = app.add_subcommand(
      "raw", "Send commands on one connection, in order, and print every event as JSON until "
             "the host has been quiet for a while; exits with 1 when it answers Error or nothing");
  probe::Raw conversation;
  raw->add_option("COMMAND", conversation.commands,
                  "A command's JSON, sent as it stands; without any, one per line from standard "
                  "input, each sent as it is read");
  // Parsed as a plain number of milliseconds, from 1 to 3600000 (one hour), and converted to a
  // duration in the callback.
  std::uint32_t quiet_ms = 1000;
  raw->add_option("--quiet-ms", quiet_ms,
                  "How long the host must stay quiet after the last command before the probe "
                  "ends, in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3600000u));
  raw->add_option("--until", conversation.until,
                  "An event the answer must hold (such as ExecutionAccepted): the quiet time "
                  "counts only once it or an Error has come; without it within 60 s the probe "
                  "fails")
      ->check(kEventName);
  // Has to set quiet before the copy into request, or the copy would miss it.
  raw->callback([&] {
    conversation.quiet = std::chrono::milliseconds(quiet_ms);
    request = conversation;
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // exit prints the help or the error. It returns 0 for a request such as --help; CLI11's
    // various error codes all become 2, which keeps them apart from the 1 of a failed probe.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // The local daemon's directory is looked up only when --state-dir is absent, so a failing lookup
  // doesn't matter to someone who names a folder.
  auto folder = state_dir ? core::Result<std::filesystem::path>(std::filesystem::path(*state_dir))
                          : local_host::state_directory();
  // Failures to find the folder, read the target or run the request all end up in result, and each
  // later step runs only if the earlier ones succeeded.
  core::Status result = folder ? core::ok() : core::Status(std::move(folder).error());
  if (result) {
    std::optional<boost::asio::ip::udp::endpoint> at;
    // Already accepted by kAddress. Without --address, at stays empty and the target is read with
    // no override.
    if (address) at = probe::parse_address(*address);
    auto target = probe::Target::read(*folder, at);
    result = target ? run_on_event_loop(*target, request) : core::Status(std::move(target).error());
  }
  // Pushes out what the probe printed before the error is written, so the two appear in order on a
  // shared terminal.
  std::cout.flush();
  if (!result) {
    std::cerr << result.error().report() << std::endl;
    return 1;
  }
  return 0;
}
