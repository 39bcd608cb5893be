#pragma once
// calloverdine-probe: one command to a running daemon through the native client, its answer on
// standard output. The daemon is found through its state directory: the address in
// "daemon.json", the certificate to pin in "localhost.pem" and the token in "session.token".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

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

  // Errors name the file that is missing or unreadable ("no daemon serves ...: read ...").
  static core::Result<Target> read(const std::filesystem::path &state_dir);
};

// "127.0.0.1:9999" or "[::1]:9999", as the discovery file names the address.
std::optional<boost::asio::ip::udp::endpoint> parse_address(std::string_view text);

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
// One command frame sent as it stands; every event of the next second printed as JSON.
struct Raw {
  std::string text;
};
using Request = std::variant<Sessions, New, Type, Screen, Close, Raw>;

boost::asio::awaitable<core::Status> run(const Target &target, const Request &request,
                                         std::ostream &out);

// What typing `text` sends: "\r" is the Enter key, "\n" is Ctrl+J and "\\" a backslash; any
// other text is typed as it stands.
std::vector<core::terminal::InputEvent> typed_input(std::string_view text);

// The screen's rows as printed: trailing blanks of each row and empty rows at the bottom left out.
std::string screen_lines(std::string_view dump);

} // namespace probe
