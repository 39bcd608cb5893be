#pragma once
// The daemon's command line: the options record `Args` with its optional subcommand `Command`.
//
// Every option is long-only and single-valued unless it is a list; numbers are plain unsigned
// decimal text up to 64 bits, range-checked later by the service that uses them. A command line
// the parser refuses never becomes an `Args`: the parser prints its message and the caller ends
// the process with the status it gives (2 refused, 0 help).

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/daemon/socket_address.h"
#include "apps/server/terminal_host/daemon/web_config.h"
#include "core/host/auth.h"

namespace terminal_host::daemon {

struct InitCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct LiveUpgrade {
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> binary;
  bool check = false;
};

struct IdentityCommand {
  enum class Kind { Show, Reset };
  Kind kind = Kind::Show;
  std::optional<std::filesystem::path> state_dir;
};

struct Identity {
  IdentityCommand command;
};

using Command = std::variant<InitCert, LiveUpgrade, Identity>;

// The defaults live with the parser's definitions, as text read like typed text: an `Args` comes
// from `parse_command_line`.
struct Args {
  bool daemon = false;
  bool remote = false;
  std::optional<std::filesystem::path> state_dir;
  std::optional<Command> command;
  SocketAddress listen;
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path token_file;
  std::uint64_t max_clients = 0;
  std::uint64_t max_sessions = 0;
  std::optional<std::filesystem::path> shell;
  std::optional<std::filesystem::path> cwd;
  SocketAddress web_listen;
  std::vector<SocketAddress> web_also_listen;
  SocketAddress webtransport_listen;
  std::vector<std::string> web_origin;
  std::filesystem::path web_assets;
  std::optional<std::filesystem::path> web_tls_cert;
  std::optional<std::filesystem::path> web_tls_key;
  bool web_connect = false;
  bool no_web = false;
  bool dev_auto_connect = false;
  std::optional<std::filesystem::path> web_hosts;
  // The `tailscale` program of discovery; none: found on PATH.
  std::optional<std::filesystem::path> tailscale;

  // The browser gateway's settings: copies of the web options, the token, and the folder for kept
  // forge tokens. Leaves `Args` unchanged.
  WebConfig web_config(core::auth::SecretToken token,
                       std::optional<std::filesystem::path> forge_folder) const;
};

// Either the parsed command line, or the status to end the process with after the parser has
// printed help (to `out`) or its refusal and the usage (to `err`).
struct Parsed {
  std::optional<Args> args;
  int exit_status = 0;
};

// `argv[0]` is the program path and not an argument.
Parsed parse_command_line(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

} // namespace terminal_host::daemon
