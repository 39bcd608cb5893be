#pragma once
// calloverdine-probe: commands to a running host through the native client, its answers on
// standard output. The host is found through its state directory: the address in "daemon.json"
// (or the one given), the certificate to pin in "localhost.pem" and the token in
// "session.token".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/result.h"
#include "core/terminal/input.h"

namespace probe {

// Where a daemon serves and how to prove oneself to it.
struct Target {
  boost::asio::ip::udp::endpoint address;
  std::string certificate_pem;
  std::string token;
  // Where the address and the credentials come from, for an error that has to name them:
  // "127.0.0.1:9999 (--address), with the certificate and token of /state".
  std::string described;

  // Errors name the file that is missing or unreadable ("no daemon to reach in ...: read ...").
  // With `address`, "daemon.json" is not read: the host serves there.
  static core::Result<Target>
  read(const std::filesystem::path &state_dir,
       const std::optional<boost::asio::ip::udp::endpoint> &address = std::nullopt);
};

// "127.0.0.1:9999" or "[::1]:9999", as the discovery file names the address.
std::optional<boost::asio::ip::udp::endpoint> parse_address(std::string_view text);

// Whether a host may send an event of this name (`raw --until`).
bool event_name(std::string_view name);

// The catalog of sessions as JSON.
struct Sessions {};
// A new session; its terminal id is printed.
struct New {
  std::optional<std::string> cwd;
  std::optional<std::string> name;
};
// Text typed into a terminal.
struct Type {
  std::uint64_t id = 0;
  std::string text;
};
// The visible screen once the terminal's output has been quiet for a while.
struct Screen {
  std::uint64_t id = 0;
};
struct Close {
  std::uint64_t id = 0;
};
// A conversation on one connection: command frames sent as they stand, in order, each event
// printed as one line of JSON until the host has been quiet for `quiet` after the last command.
// Without `commands`, they are read from standard input, one per line, and sent as they come.
struct Raw {
  std::vector<std::string> commands;
  std::chrono::milliseconds quiet{1000};
  // An event (its name, such as "ExecutionAccepted") the host's answer must hold: the quiet time
  // counts only once it or an Error has come, or `kAnswerLimit` has passed. A host under load
  // may take longer than the quiet time to answer, and say something else meanwhile.
  std::optional<std::string> until;
};
// A tunnel to a TCP port of the host's loopback, as `nc` would carry it: standard input goes to
// the port (its end ends the sending side) and what the port sends goes to standard output,
// until the port ends its side.
struct Tunnel {
  std::string host = "localhost";
  std::uint16_t port = 0;
};
using Request = std::variant<Sessions, New, Type, Screen, Close, Raw, Tunnel>;

boost::asio::awaitable<core::Status> run(const Target &target, const Request &request,
                                         std::ostream &out);

// What typing `text` sends: "\r" is the Enter key, "\n" is Ctrl+J and "\\" a backslash; any
// other text is typed as it stands.
std::vector<core::terminal::InputEvent> typed_input(std::string_view text);

// The screen's rows as printed: trailing blanks of each row and empty rows at the bottom left out.
std::string screen_lines(std::string_view dump);

} // namespace probe
