// A window's Kamal blocks: reading a project, watching its servers, following container logs
// and running kamal. Answers go on the Kamal queue with the blocks' probes.

#include <algorithm>

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "core/kamal/rules.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;

} // namespace

ConnectionViews::Reply ConnectionViews::kamal_or_reply(ServerEvent e) {
  KamalEvent item{0, std::move(e)};
  if (kamal_.sender.try_send(item) == core::async::SendStatus::Full) return std::move(item.second);
  return std::nullopt;
}

core::Status check(const command::OpenKamal &open) {
  return validate_place(open.terminal, open.root, "a Kamal project is found from");
}

ConnectionViews::Reply ConnectionViews::serve(command::OpenKamal c) {
  if (auto refused = kamal_blocks_.open(c, host_)) return kamal_or_reply(std::move(*refused));
  return std::nullopt;
}

core::Status check(const command::WatchKamal &watch) {
  // Hosts, users, ports, keys and proxies reach ssh as its options: each is checked here.
  const bool servers = std::all_of(watch.servers.begin(), watch.servers.end(),
                                   [](const auto &s) { return core::kamal::is_valid(s); });
  return refuse_unless(watch.servers.size() <= 16 && servers,
                       "a Kamal block watches at most 16 servers, each a host ssh reads as one");
}

ConnectionViews::Reply ConnectionViews::serve(command::WatchKamal c) {
  kamal_blocks_.watch(c.kamal, c.servers);
  return std::nullopt;
}

core::Status check(const command::OpenKamalLogs &logs) {
  // Container names go unquoted into the remote shell's command line.
  const bool names = std::all_of(logs.containers.begin(), logs.containers.end(),
                                 [](const std::string &n) { return core::kamal::valid_name(n); });
  return refuse_unless(core::kamal::is_valid(logs.server) && !logs.containers.empty() &&
                           logs.containers.size() <= 16 && names && logs.tail <= 1000,
                       "a log stream follows 1–16 containers by name, at most 1000 lines back");
}

ConnectionViews::Reply ConnectionViews::serve(command::OpenKamalLogs c) {
  if (auto refused = kamal_blocks_.open_logs(std::move(c))) {
    return kamal_or_reply(std::move(*refused));
  }
  return std::nullopt;
}

ConnectionViews::Reply ConnectionViews::serve(command::CloseKamalLogs c) {
  kamal_blocks_.close_logs(c.logs);
  return std::nullopt;
}

core::Status check(const command::RunKamal &run) {
  return refuse_unless(full_path(run.root), "kamal runs in a project named by its full path");
}

ConnectionViews::Reply ConnectionViews::serve(command::RunKamal c) {
  if (auto refused = kamal_blocks_.run(c)) return kamal_or_reply(std::move(*refused));
  return std::nullopt;
}

} // namespace terminal_host::shared_server
