#include "apps/server/terminal_host/live_upgrade/new_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/server/terminal_host/live_upgrade/descriptor_channel.h"
#include "apps/server/terminal_host/live_upgrade/off_loop.h"
#include "apps/server/terminal_host/live_upgrade/old_daemon.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"
#include "core/async/oneshot.h"
#include "core/log/log.h"
#include "test_switches.h"

namespace terminal_host::live_upgrade {

namespace asio = boost::asio;
using sessions::terminal_handoff::TerminalHandoff;
using sessions::terminal_handoff::TerminalHandoffState;

namespace {

const core::log::Target kIntakeLog("terminal_host::live_upgrade");
constexpr auto kIntakeWait = std::chrono::seconds(120);
// Threads that read, decode and rebuild the terminals: one per processor, within these bounds.
constexpr std::size_t kMinIntakeThreads = 2;
constexpr std::size_t kMaxIntakeThreads = 8;
// What a usual hand-over brings: every terminal there can be, and 64 pipe runs.
constexpr std::size_t kUsualDescriptors = handover_descriptors(kMaxReceivedTerminals, 64);

core::Error unexpected(std::string_view expected, const Message &message) {
  return core::Error(fmt::format("expected {}, received {}", expected, debug_text(message)));
}

// The early exports rebuilt, by terminal: each taken once, by the hand-over that completes it.
struct Previewed {
  terminal_engine::Emulator emulator;
  std::string checkpoint;
};
class PreviewShelf {
public:
  core::Status put(TerminalHandoffState state, terminal_engine::Emulator emulator) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = state.id;
    if (!shelf_.try_emplace(id, Previewed{std::move(emulator), std::move(state.checkpoint)}).second) {
      return core::make_error("terminal {} was exported early twice", id);
    }
    return core::ok();
  }
  std::optional<Previewed> take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto node = shelf_.extract(id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  }

private:
  std::mutex mutex_;
  std::map<std::uint64_t, Previewed> shelf_;
};

// One early export's frame checked and rebuilt onto the shelf.
core::Status preview_from(RawFrame raw, PreviewShelf &shelf) {
  ReceivedFrame frame = TRY(decode_frame(std::move(raw)));
  auto *preview = std::get_if<Preview>(&frame.message);
  if (preview == nullptr) return unexpected("Preview", frame.message);
  if (!frame.descriptors.empty()) return core::Error("an early export carried descriptors");
  terminal_engine::Emulator emulator =
      TRY(sessions::terminal_handoff::rebuild_emulator(preview->state));
  return shelf.put(std::move(preview->state), std::move(emulator));
}

// One terminal's frame checked and turned into its hand-over.
core::Result<TerminalHandoff> terminal_from(RawFrame raw, PreviewShelf &shelf) {
  ReceivedFrame frame = TRY(decode_frame(std::move(raw)));
  auto *terminal = std::get_if<Terminal>(&frame.message);
  if (terminal == nullptr) return unexpected("Terminal", frame.message);
  if (frame.descriptors.size() != (terminal->exit_event ? 2u : 1u)) {
    return core::Error("a terminal carried the wrong number of descriptors");
  }
  TerminalHandoff handoff;
  handoff.state = std::move(terminal->state);
  handoff.master = std::move(frame.descriptors[0]);
  if (terminal->exit_event) handoff.pidfd = std::move(frame.descriptors[1]);
  if (handoff.state.journal) {
    // Completes its early export: only the output written since is fed here.
    std::optional<Previewed> previewed = shelf.take(handoff.state.id);
    if (!previewed) {
      return core::make_error("terminal {} came without its early export", handoff.state.id);
    }
    TRY(sessions::terminal_handoff::catch_up(previewed->emulator, handoff.state,
                                             std::move(previewed->checkpoint)));
    handoff.rebuilt.emplace(std::move(previewed->emulator));
    return handoff;
  }
  // Rebuilt here, while the next frames are read and decoded by the other threads. A state that
  // cannot be rebuilt is refused by the adoption, with the error it gives there.
  if (auto rebuilt = sessions::terminal_handoff::rebuild_emulator(handoff.state)) {
    handoff.rebuilt.emplace(std::move(*rebuilt));
  }
  return handoff;
}

// Waits until the channel has something to read (true), a failure was signalled on `stop`
// (false) or the intake wait ran out (would-block, as a timed-out read says).
core::Result<bool> wait_readable(int channel, int stop) {
  const auto until = std::chrono::steady_clock::now() + kIntakeWait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Error::from_errno(EAGAIN);
    pollfd waits[2] = {{channel, POLLIN, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(waits, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return core::Error::from_errno(errno);
    if (ready <= 0) continue;
    if (waits[1].revents != 0) return false;
    return true;
  }
}

// The `count` frames, read in order by a few threads that each take the next frame off the
// channel and convert it (decode, rebuild its emulator) while another thread reads the one after:
// rebuilding a terminal costs far more than reading it, and the terminals are unread until all
// are here.
// The answer is the one reading them one after the other gives, the first failure in frame
// order included; after a failure no further frame is read.
template <class T, class Convert>
core::Result<std::vector<T>> read_in_parallel(int channel, std::size_t count, Convert convert) {
  std::vector<std::optional<core::Result<T>>> results(count);
  storage::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return core::Error::from_errno(errno);
  std::mutex reading;
  std::size_t next = 0;
  std::atomic<bool> failed{false};
  const auto fail = [&] {
    if (failed.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
  };
  const auto intake = [&] {
    for (;;) {
      std::size_t index = 0;
      std::optional<core::Result<RawFrame>> raw;
      {
        std::lock_guard lock(reading);
        if (failed.load() || next == count) return;
        // A failure found meanwhile by another thread ends the wait for a frame that a
        // refusing peer may never send.
        auto readable = wait_readable(channel, stop.get());
        if (readable && !*readable) return;
        index = next++;
        raw.emplace(readable ? receive_raw_frame(channel, kIntakeWait)
                             : core::Result<RawFrame>(std::move(readable).error()));
      }
      core::Result<T> result =
          *raw ? convert(std::move(**raw)) : core::Result<T>(std::move(*raw).error());
      if (!result) fail();
      results[index].emplace(std::move(result));
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t threads =
        std::min(std::clamp(sessions::terminal_threads::available_processors(), kMinIntakeThreads,
                            kMaxIntakeThreads),
                 count);
    for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(intake);
    intake();
  }
  std::vector<T> converted;
  converted.reserve(count);
  for (auto &result : results) {
    // Only frames after a failure go unread, and the failure comes first.
    if (!result) break;
    if (!*result) return std::move(*result).error();
    converted.push_back(std::move(**result));
  }
  return converted;
}

core::Result<std::vector<TerminalHandoff>> read_terminals(int channel, std::size_t count,
                                                          PreviewShelf &shelf) {
  return read_in_parallel<TerminalHandoff>(
      channel, count, [&shelf](RawFrame raw) { return terminal_from(std::move(raw), shelf); });
}

// The early exports, each rebuilt onto the shelf; `prepared` is told once all are.
core::Status read_previews(int channel, std::size_t count, PreviewShelf &shelf) {
  TRY(read_in_parallel<bool>(channel, count, [&shelf](RawFrame raw) -> core::Result<bool> {
    TRY(preview_from(std::move(raw), shelf));
    return true;
  }));
  return send_frame(channel, Prepared{});
}

} // namespace

core::Result<HandedOver> read_handed_over_terminals(int channel) {
  // Room for what a usual hand-over brings (every terminal's two descriptors, the runs' and what
  // adopting them opens), made before the predecessor stops its clients.
  reserve_descriptors(kUsualDescriptors);
  TRY(send_frame(channel, Hello{{kManifestVersion}, static_cast<std::uint32_t>(::getpid()),
                                true, true, true}));
  ReceivedFrame first = TRY(receive_frame(channel, kIntakeWait));
  // The early exports come while the predecessor still serves its clients.
  PreviewShelf shelf;
  if (const auto *previews = std::get_if<Previews>(&first.message)) {
    if (previews->terminals > kMaxReceivedTerminals) {
      return core::Error("too many terminals exported early");
    }
    if (!first.descriptors.empty()) return core::Error("Previews carried descriptors");
    TRY(read_previews(channel, static_cast<std::size_t>(previews->terminals), shelf));
    first = TRY(receive_frame(channel, kIntakeWait));
  }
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
  if (const std::size_t announced = handover_descriptors(begin->terminals, begin->pipes);
      announced > kUsualDescriptors) {
    reserve_descriptors(announced);
  }
  HandedOver handed;
  handed.server_socket = std::move(first.descriptors[0]);
  if (begin->lock) handed.lock = std::move(first.descriptors[1]);
  handed.terminals =
      TRY(read_terminals(channel, static_cast<std::size_t>(begin->terminals), shelf));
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
receive_terminals(storage::UniqueFd channel, ServiceAdoption adopt, BesideAdoption beside) {
  const int socket = channel.get();
  auto reading = off_loop([socket] { return read_handed_over_terminals(socket); });
  auto handed = co_await std::move(reading);
  UpgradableService *service = nullptr;
  std::size_t count = 0;
  core::Status adopted = core::ok();
  // Started once the server socket is here, joined before ready (or when this frame ends).
  std::optional<std::future<core::Status>> beside_done;
  if (handed && beside) {
    beside_done = std::async(std::launch::async,
                             [beside = std::move(beside), server = handed->server_socket.get()] {
                               return beside(server);
                             });
  }
  if (handed) {
    count = handed->terminals.size();
    auto adopting = adopt(handed->server_socket.get(), std::move(handed->terminals),
                          std::move(handed->pipes));
    auto result = co_await std::move(adopting);
    if (result) service = *result;
    else adopted = std::move(result).error();
  } else {
    adopted = std::move(handed).error();
  }
  if (!adopted) {
    (void)send_frame(socket, Failed{adopted.error().joined(": ")});
    co_return std::move(adopted).error();
  }

  auto committing =
      off_loop([socket, beside_done = std::move(beside_done)]() mutable -> core::Status {
        if (beside_done) {
          if (core::Status done = beside_done->get(); !done) {
            (void)send_frame(socket, Failed{done.error().joined(": ")});
            return done;
          }
        }
        TRY(send_frame(socket, Ready{}));
        ReceivedFrame frame = TRY(receive_frame(socket, kIntakeWait));
        if (!std::holds_alternative<Commit>(frame.message))
          return unexpected("Commit", frame.message);
        return core::ok();
      });
  core::Status committed = co_await std::move(committing);
  // The caller drops the service: the gate is refused.
  if (!committed) co_return std::move(committed).error();

  ReceivedTerminals received;
  received.service = service;
  received.channel = std::move(channel);
  received.lock = std::move(handed->lock);
  received.terminals = count;
  co_return std::move(received);
}

bool test_switches_honoured() { return CALLOVERDINE_TEST_SWITCHES != 0; }

core::Status ReceivedTerminals::start_serving() && {
  // What can fail comes first: a daemon that ends here has read nothing, and its predecessor
  // takes every terminal and run back as they were.
  TRY(service->serve_adopted());
  // A test-only fault: a successor that stops at the last moment before it tells live, so that
  // tests can show its predecessor takes every terminal and run back with nothing lost.
  if (test_switches_honoured() && std::getenv(kHoldBeforeLiveVariable) != nullptr) {
    for (;;) ::pause();
  }
  // Live is told before the first byte of a terminal or a run is read here; the predecessor
  // gives up only on a successor that has not told it (old_daemon.h). A failure to tell it is
  // only logged: the predecessor is gone then, and this daemon serves regardless.
  if (core::Status told = send_frame(channel.get(), Live{static_cast<std::uint32_t>(::getpid())});
      !told) {
    kIntakeLog.warn("the previous daemon did not hear that this one is live error=\"{}\"",
                    told.error().message());
  }
  channel.reset();
  lock.reset();
  return service->go_live();
}

} // namespace terminal_host::live_upgrade
