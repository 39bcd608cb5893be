#include "apps/server/terminal_host/live_upgrade/new_daemon.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "apps/server/terminal_host/live_upgrade/descriptor_channel.h"
#include "apps/server/terminal_host/live_upgrade/off_loop.h"
#include "apps/server/terminal_host/live_upgrade/old_daemon.h"
#include "core/async/oneshot.h"
#include "core/log/log.h"

namespace terminal_host::live_upgrade {

namespace asio = boost::asio;
using sessions::terminal_handoff::TerminalHandoff;

namespace {

const core::log::Target kIntakeLog("server");
constexpr auto kIntakeWait = std::chrono::seconds(120);
// Descriptors opened during a hand-over besides the terminals' and runs' own.
constexpr std::size_t kSpareDescriptors = 64;
constexpr std::size_t kUsualDescriptors = 2 * kMaxReceivedTerminals + 4 * 64 + kSpareDescriptors;

core::Error unexpected(std::string_view expected, const Message &message) {
  return core::Error(fmt::format("expected {}, received {}", expected, debug_text(message)));
}

} // namespace

core::Result<HandedOver> read_handed_over_terminals(int channel) {
  // Room for what a usual hand-over brings (every terminal's two descriptors, the runs' and what
  // adopting them opens), made before the predecessor stops its clients.
  reserve_descriptors(kUsualDescriptors);
  TRY(send_frame(channel, Hello{{kManifestVersion}, static_cast<std::uint32_t>(::getpid()),
                                true}));
  ReceivedFrame first = TRY(receive_frame(channel, kIntakeWait));
  const auto *begin = std::get_if<Begin>(&first.message);
  if (begin == nullptr) return unexpected("Begin", first.message);
  if (begin->version != kManifestVersion) {
    return core::Error(fmt::format("unsupported live upgrade manifest version {}", begin->version));
  }
  if (begin->terminals > kMaxReceivedTerminals) return core::Error("too many terminals handed over");
  if (begin->pipes > kMaxReceivedPipes) return core::Error("too many pipe executions handed over");
  if (first.descriptors.size() != (begin->lock ? 2u : 1u)) {
    return core::Error("Begin carried the wrong number of descriptors");
  }
  if (const std::size_t announced = 2 * begin->terminals + 4 * begin->pipes + kSpareDescriptors;
      announced > kUsualDescriptors) {
    reserve_descriptors(announced);
  }
  HandedOver handed;
  handed.server_socket = std::move(first.descriptors[0]);
  if (begin->lock) handed.lock = std::move(first.descriptors[1]);
  for (std::uint64_t i = 0; i < begin->terminals; ++i) {
    ReceivedFrame frame = TRY(receive_frame(channel, kIntakeWait));
    auto *terminal = std::get_if<Terminal>(&frame.message);
    if (terminal == nullptr) return unexpected("Terminal", frame.message);
    if (frame.descriptors.size() != (terminal->exit_event ? 2u : 1u)) {
      return core::Error("a terminal carried the wrong number of descriptors");
    }
    TerminalHandoff handoff;
    handoff.state = std::move(terminal->state);
    handoff.master = std::move(frame.descriptors[0]);
    if (terminal->exit_event) handoff.pidfd = std::move(frame.descriptors[1]);
    handed.terminals.push_back(std::move(handoff));
  }
  for (std::uint64_t i = 0; i < begin->pipes; ++i) {
    ReceivedFrame frame = TRY(receive_frame(channel, kIntakeWait));
    auto *pipe = std::get_if<Pipe>(&frame.message);
    if (pipe == nullptr) return unexpected("Pipe", frame.message);
    handed.pipes.push_back(TRY(executions::PipeHandoff::from_received(
        std::move(pipe->state), std::move(frame.descriptors))));
  }
  return handed;
}

asio::awaitable<core::Result<ReceivedTerminals>>
receive_terminals(storage::UniqueFd channel, quic::ServerConfig tls,
                  const daemon::ServiceSettings &settings) {
  const int socket = channel.get();
  auto reading = off_loop([socket] { return read_handed_over_terminals(socket); });
  auto handed = co_await std::move(reading);
  std::unique_ptr<daemon::NativeService> service;
  std::size_t count = 0;
  core::Status adopted = core::ok();
  if (handed) {
    count = handed->terminals.size();
    auto adopting = daemon::adopt_native_service(handed->server_socket.get(), std::move(tls),
                                                 settings, std::move(handed->terminals),
                                                 std::move(handed->pipes));
    auto result = co_await std::move(adopting);
    if (result) service = std::move(*result);
    else adopted = std::move(result).error();
  } else {
    adopted = std::move(handed).error();
  }
  if (!adopted) {
    (void)send_frame(socket, Failed{adopted.error().joined(": ")});
    co_return std::move(adopted).error();
  }

  auto committing = off_loop([socket]() -> core::Status {
    TRY(send_frame(socket, Ready{}));
    ReceivedFrame frame = TRY(receive_frame(socket, kIntakeWait));
    if (!std::holds_alternative<Commit>(frame.message)) return unexpected("Commit", frame.message);
    // A test-only fault: a successor that stops between commit and live, so that tests can show
    // its predecessor takes every terminal and run back untouched.
    if (std::getenv(kHoldBeforeLiveVariable) != nullptr) {
      for (;;) ::pause();
    }
    return core::ok();
  });
  core::Status committed = co_await std::move(committing);
  if (!committed) co_return std::move(committed).error(); // the service drops: gate refused

  ReceivedTerminals received;
  received.service = std::move(service);
  received.channel = std::move(channel);
  received.lock = std::move(handed->lock);
  received.terminals = count;
  co_return std::move(received);
}

core::Result<std::unique_ptr<daemon::NativeService>> ReceivedTerminals::start_serving() && {
  TRY(service->go_live());
  if (core::Status told = send_frame(channel.get(), Live{static_cast<std::uint32_t>(::getpid())});
      !told) {
    kIntakeLog.warn("the previous daemon did not hear that this one is live error=\"{}\"",
                    told.error().message());
  }
  channel.reset();
  lock.reset();
  return std::move(service);
}

} // namespace terminal_host::live_upgrade
