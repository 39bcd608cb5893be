#include "apps/server/terminal_host/daemon/subcommands.h"

#include <fmt/format.h>

#include <cstdio>

#include "apps/server/terminal_host/identity/store.h"
#include "client/storage/state_directory.h"
#include "client/tls/dev_cert.h"

namespace terminal_host::daemon {
namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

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
                               [&](const Identity &c) { return identity_command(c, args); },
                               [&](const LiveUpgrade &c) { return live_upgrade(c, args); }},
                    command);
}

} // namespace terminal_host::daemon
