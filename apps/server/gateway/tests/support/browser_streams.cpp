/*
 * Sets up a local and a remote terminal host and plays the browser's side of a stream in memory.
 * Commands become length-prefixed frames on the way in; on the way out the sink gathers raw bytes,
 * splits them into frames when asked, and the decoders turn a frame into an event. A frame header
 * is one big-endian 32-bit word, with two flag bits above a 30-bit length on the host's side.
 * Writers and waiting tests meet through the sink's notifier, which fires on accepted bytes and on
 * the finish.
 */
#include "apps/server/gateway/tests/support/browser_streams.h"

#include <gtest/gtest.h>

#include <boost/endian/conversion.hpp>

#include <fstream>

#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/terminal_host/workspace/store.h"
#include "core/events/session_events.h"
#include "core/json/json.h"

namespace gateway::test {

namespace asio = boost::asio;

LocalHost::LocalHost() {
  auto store = terminal_host::workspace::WorkspaceStore::open(std::nullopt);
  if (!store) throw std::runtime_error(store.error().report());
  auto config = terminal_host::sessions::ManagerConfig::defaults();
  config.terminal.shell = "/bin/sh";
  config.terminal.home = home.path();
  config.terminal.cwd = home.path();
  config.environment = {{"HOME", home.path().string()}, {"PS1", "$ "}};
  auto manager = terminal_host::sessions::SessionManager::with_store(std::move(config), *store);
  if (!manager) throw std::runtime_error(manager.error().report());
  // Built while the manager is still in place, because the next line moves it into the hosts.
  auto host = terminal_host::shared_server::host_over(*manager, 64);
  hosts = browser_hosts::BrowserHosts::from(std::move(*manager));
  // The first entry must hold the Local alternative; std::get throws otherwise.
  std::get<browser_hosts::Local>(hosts.hosts.front().second).host = std::move(host);
}

RemoteHost::RemoteHost() {
  terminal_host::test::ServiceOptions options;
  options.host = terminal_host::test::manager_host(home);
  rig = loop.run(terminal_host::test::ServiceRig::start(std::move(options)));
  // The client settings take the certificate as a path, so the PEM text has to be on disk before
  // they are used.
  const auto certificate = home.path() / "daemon.pem";
  std::ofstream(certificate) << rig->certificate_pem();
  config = shared_client::ClientConfig{rig->server().local_addr(), "localhost", certificate, kToken};
}

// Shuts the service down while its loop still runs. The members then go in reverse order, the rig
// before the loop and the home folder last.
RemoteHost::~RemoteHost() {
  const core::Status stopped = loop.run(rig->shutdown());
  EXPECT_TRUE(stopped.ok()) << stopped.error().report();
}

asio::awaitable<core::Result<std::size_t>> MemorySink::take(std::span<const std::uint8_t> bytes) {
  // Zero tells the writer that nothing was taken, so the bytes remain its own to offer again.
  if (!accepting_ || finished_) co_return std::size_t{0};
  bytes_.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  changed->notify_one();
  co_return bytes.size();
}

void MemorySink::when_ready(std::function<void()> wake) {
  if (accepting_) {
    wake();
    return;
  }
  // Held until accept() runs it, once.
  wakes_.push_back(std::move(wake));
}

asio::awaitable<core::Status> MemorySink::finish() {
  finished_ = true;
  changed->notify_one();
  co_return core::ok();
}

void MemorySink::accept() {
  accepting_ = true;
  // The list is emptied before the callbacks run, so one that calls back into the sink cannot
  // disturb the loop. As accepting_ is already true, a new when_ready call wakes at once instead
  // of queueing.
  auto wakes = std::move(wakes_);
  wakes_.clear();
  for (auto &wake : wakes) wake();
}

std::vector<HostFrame> MemorySink::frames() const {
  std::vector<HostFrame> out;
  std::string_view rest = bytes_;
  while (rest.size() >= 4) {
    const std::uint32_t header = boost::endian::load_big_u32(
        reinterpret_cast<const std::uint8_t *>(rest.data()));
    // The low 30 bits are the body length. A header of 0x80000005 gives flags 0x80000000 and
    // length 5, so the frame takes 9 bytes with its header.
    const std::size_t length = header & 0x3fffffff;
    // A body still arriving is left out; a later call parses from the start again and finds it
    // whole.
    if (rest.size() < 4 + length) break;
    out.push_back(HostFrame{header & 0xc0000000, std::string(rest.substr(4, length))});
    rest.remove_prefix(4 + length);
  }
  return out;
}

// Counts again after every wake, since one write may carry part of a frame or several. A finished
// stream ends the wait, so the result can hold fewer than `count` frames.
asio::awaitable<std::vector<HostFrame>> MemorySink::frames_until(std::size_t count) {
  auto wake = changed;
  while (frames().size() < count && !finished_) co_await wake->notified();
  co_return frames();
}

std::string browser_frame_of(std::string_view json) {
  // Four bytes are reserved for the length, which leaves out the header itself: "{}" becomes 00 00
  // 00 02 followed by the two characters.
  std::string out(4, '\0');
  boost::endian::store_big_u32(reinterpret_cast<std::uint8_t *>(out.data()),
                               static_cast<std::uint32_t>(json.size()));
  out.append(json);
  return out;
}

std::string browser_frame_of(const ClientCommand &command) {
  auto json = core::json::to_string(command);
  if (!json) throw std::runtime_error(json.error().report());
  return browser_frame_of(*json);
}

core::Result<ServerEvent> event_of(const HostFrame &frame) {
  // Either flag is refused, so compressed JSON is an error here too; decoded_event reads those
  // frames.
  if (frame.flags != 0) return core::Error("not a JSON frame");
  return ServerEvent::deserialize(frame.body);
}

core::Result<ServerEvent> decoded_event(const HostFrame &frame) {
  // Inflating comes first because the replica flag describes the body after decompression. With
  // both flags set, the body is inflated and then parsed as a replica.
  std::string body = (frame.flags & 0x80000000) != 0 ? inflate_raw(frame.body) : frame.body;
  if ((frame.flags & 0x40000000) == 0) return ServerEvent::deserialize(body);
  auto replica = TRY(core::shared::replication::ReplicaFrame::from_body(std::move(body)));
  return ServerEvent(core::shared::event::Replica{std::move(replica)});
}

core::shared::command::Hello browser_hello(std::string token) {
  core::shared::command::Hello hello;
  hello.version = 4;
  hello.auth_token = std::move(token);
  return hello;
}

} // namespace gateway::test
