/*
 * Carries out one management command and returns its status. `run_subcommand` picks the handler by
 * the command's type; the identity and upgrade handlers first settle the state folder through
 * `subcommand_state_dir`, while the certificate handler needs only its two paths. Handlers return
 * early on the first failure, so a success report is printed only after the work it describes. The
 * upgrade handler either probes the daemon or asks it to upgrade, never both in one run.
 */
#include "apps/server/terminal_host/daemon/subcommands.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "apps/server/terminal_host/identity/store.h"
#include "apps/server/terminal_host/live_upgrade/old_daemon.h"
#include "apps/server/terminal_host/live_upgrade/upgrade_request.h"
#include "client/storage/state_directory.h"
#include "client/tls/dev_cert.h"

namespace terminal_host::daemon {
namespace {

// Joins several lambdas into one callable, so that `std::visit` chooses by the alternative's type.
// An alternative without a matching lambda does not compile.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

void print(const std::string &text) { std::fputs(text.c_str(), stdout); }

core::Status init_cert(const InitCert &command) {
  TRY(tls::init_dev_cert(command.cert, command.key));
  print(fmt::format("Certificate: {}\nPrivate key: {}\n", command.cert.string(),
                    command.key.string()));
  return core::ok();
}

core::Status identity_command(const Identity &command, const Args &args) {
  const auto state_dir = TRY(subcommand_state_dir(command.command.state_dir, args));
  if (command.command.kind == IdentityCommand::Kind::Show) {
    print(TRY(identity::show(state_dir)) + "\n");
  } else if (TRY(identity::reset(state_dir))) {
    print("Forgotten. Only this host's token opens it now.\n");
  } else {
    print("This host is not enrolled to an account.\n");
  }
  return core::ok();
}

// The new build as the daemon will run it: absolute against the current folder, "." components
// and doubled separators dropped, links and ".." kept as written.
core::Result<std::filesystem::path> absolute_binary(const std::filesystem::path &given) {
  if (given.empty()) return core::Error("cannot make an empty path absolute");
  const std::filesystem::path joined =
      given.is_absolute() ? given : std::filesystem::current_path() / given;
  // Rebuilt from the root part by part: in /work, "./out//srv" becomes "/work/out/srv", and
  // "../srv" becomes "/work/../srv". Folding ".." away as text could name another file when the
  // folder before it is a link.
  std::filesystem::path clean = "/";
  for (const auto &part : joined.relative_path()) {
    if (part.empty() || part == ".") continue;
    clean /= part;
  }
  return clean;
}

// 2.5 gives 2 and 3.5 gives 4. Each duration is rounded by itself, so printed steps need not add
// up to the printed total.
long whole_millis(double millis) { return std::lrint(millis); } // ties to the even number

core::Status live_upgrade_command(const LiveUpgrade &command, const Args &args) {
  const std::filesystem::path state_dir = TRY(subcommand_state_dir(command.state_dir, args));
  // A build named is checked here first, for the check too: what the daemon would refuse is
  // said before it is asked.
  std::filesystem::path binary;
  if (command.binary) {
    binary = TRY(absolute_binary(*command.binary));
    TRY(live_upgrade::check_new_build(binary));
  }
  // Every path through this block returns, so a check cannot fall through to the upgrade request
  // below.
  if (command.check) {
    const auto answer = live_upgrade::probe(state_dir);
    if (!answer) {
      return core::Error(
          fmt::format("no daemon that can be live-upgraded serves {}", state_dir.string()));
    }
    // The answer has two layers: an empty outer one means no daemon to ask, a failed inner one
    // means a daemon was found but gave no usable reply.
    if (!*answer) {
      return core::Error(
          fmt::format("the daemon serving {} did not answer the probe", state_dir.string()));
    }
    const live_upgrade::UpgradeStatus &status = **answer;
    print(fmt::format("terminals={}\n", status.terminals));
    // A missing count is printed as "unknown", because 0 would claim that no run is active.
    print(status.active_executions ? fmt::format("runs={}\n", *status.active_executions)
                                   : std::string("runs=unknown\n"));
    // Flushed before a refusal can be returned, so the counts are already out when the caller
    // handles the error.
    std::fflush(stdout);
    if (status.blocked) {
      return core::Error(fmt::format("the daemon would refuse a live upgrade: {}", *status.blocked));
    }
    print(fmt::format("The daemon serving {} can be live-upgraded; its terminals keep running.\n",
                      state_dir.string()));
    // Only a start tells a daemon of this program from another program, and a start of the build
    // beside the running daemon is no check: said, not promised.
    if (command.binary) {
      print(fmt::format("{} was checked as a file only, not started: the upgrade finds out whether "
                        "it is a daemon of this program, and one that is not leaves the daemon "
                        "serving.\n",
                        binary.string()));
    }
    return core::ok();
  }
  if (!command.binary) {
    std::error_code error;
    // With no build named, the daemon is asked to change to the program running this command. The
    // link is resolved here because the same path, opened by the daemon, would lead to the
    // daemon's own executable.
    binary = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return core::Error::from_error_code(error);
  }
  const live_upgrade::Done done = TRY(live_upgrade::request_upgrade(state_dir, binary));
  print(upgrade_report(done));
  return core::ok();
}

} // namespace

// The placeholders are filled by position, so the arguments must keep the order of the text. The
// two export times are added before rounding: 12.3 and 4.4 print as 17, where rounding each first
// would give 16.
std::string upgrade_report(const live_upgrade::Done &done) {
  const live_upgrade::UpgradeTimings &t = done.timings;
  // The early exports are exports too, only taken while clients were still served: scripts read
  // this line's six steps.
  return fmt::format(
      "Daemon upgraded: now PID {}; {} terminals kept running.\n"
      "Took {} ms. Clients could not connect for {} ms; terminals went unread for {} ms.\n"
      "  start new daemon {} \u00b7 close endpoint {} \u00b7 export {} \u00b7 send {} \u00b7 "
      "rebuild {} \u00b7 start serving {}\n",
      done.pid, done.terminals, whole_millis(t.total), whole_millis(t.clients_away),
      whole_millis(t.terminals_paused), whole_millis(t.start_new_daemon),
      whole_millis(t.close_endpoint), whole_millis(t.preview_terminals + t.export_terminals),
      whole_millis(t.send_terminals), whole_millis(t.rebuild_terminals),
      whole_millis(t.start_serving));
}

// The default is looked up only when neither option is given, so a failing lookup cannot stop a
// command whose folder was named.
core::Result<std::filesystem::path>
subcommand_state_dir(const std::optional<std::filesystem::path> &own, const Args &args) {
  if (own) return *own;
  if (args.state_dir) return *args.state_dir;
  return local_host::state_directory();
}

// The variant must hold a command. `init_cert` receives no `args`, so a state folder given before
// the subcommand word has no effect on it.
core::Status run_subcommand(const Command &command, const Args &args) {
  return std::visit(Overloaded{[](const InitCert &c) { return init_cert(c); },
                               [&](const Identity &c) { return identity_command(c, args); },
                               [&](const LiveUpgrade &c) { return live_upgrade_command(c, args); }},
                    command);
}

} // namespace terminal_host::daemon
