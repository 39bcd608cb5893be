#pragma once
// The Kamal blocks of one window: reading a project's deploy configuration, watching its servers
// through the host-wide samplers, following container logs and running `kamal` actions. Every
// event goes through the window's one Kamal queue, tagged with the generation of the server
// watch that made it (0 for everything else), so probes of a replaced watch are recognised and
// dropped. Dropping the record stops every task of it except runs, which go on to their end.
//
//   ConnectionKamal blocks(service, queue_sender);
//   blocks.open(block, open_command, host);     // KamalOpened later
//   blocks.watch(block, servers);               // KamalProbe events
//   if (blocks.passes(tag, event)) send(event);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/kamal/config_files.h"
#include "apps/server/terminal_host/kamal/poller.h"
#include "apps/server/terminal_host/kamal/settings.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/views/view_sender.h"
#include "core/async/cancellation.h"
#include "core/async/semaphore.h"
#include "core/commands/kamal_commands.h"
#include "core/shared/catalog.h"

namespace terminal_host::shared_server {

// A Kamal event with the generation of the watch that made it (0: no watch).
using KamalEvent = std::pair<std::uint64_t, ServerEvent>;
using KamalSender = ViewSender<KamalEvent>;

inline constexpr std::size_t kMaxLogs = 8;
inline constexpr std::size_t kRunSlots = 4;

inline constexpr std::string_view kNoProject =
    "No Kamal config here. Open Kamal from a terminal in a project with config/deploy.yml.";
inline constexpr std::string_view kReadStopped = "Reading the Kamal configs stopped.";
inline constexpr std::string_view kTooManyLogs =
    "Too many logs are open in this window. Close another and try again.";
inline constexpr std::string_view kNoConfig =
    "That folder has no Kamal config, so kamal is not run there.";
inline constexpr std::string_view kTooManyRuns =
    "Too many kamal commands are running on this host. Wait for one to finish.";
inline constexpr std::string_view kNotInstalled =
    "kamal is not installed on this host, and the project has no bin/kamal.";

// What serves a host's Kamal blocks.
struct KamalService {
  boost::asio::any_io_executor executor;
  // Where configuration reads run.
  boost::asio::any_io_executor blocking;
  kamal::Settings settings;
  std::shared_ptr<kamal::poller::Pollers> pollers = kamal::poller::Pollers::host();
  // The host-wide run slots.
  std::shared_ptr<core::async::Semaphore> runs = host_runs();

  static std::shared_ptr<core::async::Semaphore> host_runs();
};

// A project's folder, its git place and its deploy files (by name), or why there is none.
struct ProjectRead {
  std::filesystem::path root;
  std::optional<core::shared::GitPlace> place;
  std::vector<core::kamal::KamalFile> files;
  // The deploy files left out, and why.
  std::vector<std::string> diagnostics;
};
// Blocking: the Kamal project of `folder` with its deploy files, at most 64 of 256 KiB each and
// 2 MiB in all, the main one first; a file that is a link, unreadable, too large or not UTF-8 is
// left out, and said to be.
std::variant<ProjectRead, std::string> read_project(const std::filesystem::path &folder);

class ConnectionKamal {
public:
  // `service` none: the host serves no Kamal blocks, and each command is answered so.
  ConnectionKamal(std::shared_ptr<const KamalService> service, KamalSender events);
  ConnectionKamal(const ConnectionKamal &) = delete;
  ConnectionKamal &operator=(const ConnectionKamal &) = delete;
  ~ConnectionKamal();

  // Each gives the refusal to offer to the queue, if any; none of them waits.
  std::optional<ServerEvent> open(const core::shared::command::OpenKamal &open,
                                  std::shared_ptr<SessionHost> host);
  void watch(std::uint32_t block, const std::vector<core::kamal::KamalServer> &servers);
  std::optional<ServerEvent> open_logs(core::shared::command::OpenKamalLogs open);
  void close_logs(std::uint32_t logs);
  std::optional<ServerEvent> run(const core::shared::command::RunKamal &run);

  // Whether a queued event goes to the client: a probe only from its block's current watch.
  // A stream's last lines take it out of the logs table.
  bool passes(std::uint64_t generation, const ServerEvent &event);
  std::size_t logs() const { return logs_.size(); }

private:
  struct Watching {
    std::uint64_t generation = 0;
    std::vector<core::async::CancellationToken> forwarders;
  };
  core::async::CancellationToken spawn(boost::asio::awaitable<void> work);

  std::shared_ptr<const KamalService> service_;
  KamalSender events_;
  std::map<std::uint32_t, core::async::CancellationToken> opens_;
  std::map<std::uint32_t, Watching> watches_;
  std::map<std::uint32_t, core::async::CancellationToken> logs_;
  std::uint64_t generation_ = 0;
};

// One admitted run to its end: the program's merged output in batches, then its end.
boost::asio::awaitable<void> run_kamal(std::filesystem::path root, std::vector<std::string> args,
                                       KamalSender events, core::async::Semaphore::Permit permit,
                                       std::uint32_t run, kamal::Settings settings);
// One log stream until its remote commands end or it is stopped.
boost::asio::awaitable<void> follow_logs(core::kamal::KamalServer server,
                                         std::vector<std::string> containers, std::uint32_t tail,
                                         std::uint32_t logs, KamalSender events, kamal::Settings settings);

} // namespace terminal_host::shared_server
