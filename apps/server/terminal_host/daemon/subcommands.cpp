#include "apps/server/terminal_host/daemon/subcommands.h"

#include <fmt/format.h>

#include <cstdio>

#include "client/storage/state_directory.h"
#include "client/tls/dev_cert.h"

namespace terminal_host::daemon {
namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

core::Status init_cert(const InitCert &command) {
  TRY(tls::init_dev_cert(command.cert, command.key));
  std::fputs(
      fmt::format("Certificate: {}\nPrivate key: {}\n", command.cert.string(), command.key.string())
          .c_str(),
      stdout);
  return core::ok();
}

core::Status identity(const Identity &command, const Args &args) {
  TRY(subcommand_state_dir(command.command.state_dir, args));
  // identity::show and identity::reset plug in here with the host identity store.
  return core::Error("the host identity store is not part of this build yet");
}

core::Status live_upgrade(const LiveUpgrade &command, const Args &args) {
  TRY(subcommand_state_dir(command.state_dir, args));
  // upgrade_request::probe and upgrade_request::request_upgrade plug in here.
  return core::Error("live upgrades are not part of this build yet");
}

} // namespace

core::Result<std::filesystem::path>
subcommand_state_dir(const std::optional<std::filesystem::path> &own, const Args &args) {
  if (own) return *own;
  if (args.state_dir) return *args.state_dir;
  return local_host::state_directory();
}

core::Status run_subcommand(const Command &command, const Args &args) {
  return std::visit(Overloaded{[](const InitCert &c) { return init_cert(c); },
                               [&](const Identity &c) { return identity(c, args); },
                               [&](const LiveUpgrade &c) { return live_upgrade(c, args); }},
                    command);
}

} // namespace terminal_host::daemon
