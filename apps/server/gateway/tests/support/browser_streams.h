#pragma once
// Browser streams in memory for the browser transport's tests: a sink that keeps what the host
// writes (or takes nothing until told), the frames a browser sends, and the reading of host
// frames back into events.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/gateway/browser_hosts/browser_hosts.h"
#include "apps/server/gateway/browser_transport/search_stream.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "core/async/notify.h"

namespace gateway::test {

using core::shared::ClientCommand;
using core::shared::ServerEvent;

// A session manager with /bin/sh terminals in a temporary home, as the gateway's local host.
struct LocalHost {
  LocalHost();
  terminal_host::test::TempFolder home;
  browser_hosts::BrowserHosts hosts;
};

// A second host for relayed sessions: a shared server on 127.0.0.1 with /bin/sh terminals, run on
// its own loop, and the client settings that reach it (its certificate pinned in `home`).
struct RemoteHost {
  RemoteHost();
  ~RemoteHost();
  terminal_host::test::TempFolder home;
  EventLoop loop;
  std::unique_ptr<terminal_host::test::ServiceRig> rig;
  shared_client::ClientConfig config;
};

// One outbound frame as the browser reads it.
struct HostFrame {
  std::uint32_t flags = 0;
  std::string body;
};

class MemorySink final : public browser_transport::ByteWriter {
public:
  explicit MemorySink(bool accepting = true) : accepting_(accepting) {}

  boost::asio::awaitable<core::Result<std::size_t>> take(std::span<const std::uint8_t> bytes) override;
  void when_ready(std::function<void()> wake) override;
  boost::asio::awaitable<core::Status> finish() override;

  // Takes bytes from now on (waking a waiting drain).
  void accept();
  bool finished() const { return finished_; }
  // The complete frames written so far.
  std::vector<HostFrame> frames() const;
  // Waits until at least `count` frames were written, or the stream was finished.
  boost::asio::awaitable<std::vector<HostFrame>> frames_until(std::size_t count);
  // Wakes at every write and at the finish.
  std::shared_ptr<core::async::Notify> changed = std::make_shared<core::async::Notify>();

private:
  bool accepting_;
  bool finished_ = false;
  std::string bytes_;
  std::vector<std::function<void()>> wakes_;
};

// The bytes of one browser frame carrying `json`.
std::string browser_frame_of(std::string_view json);
std::string browser_frame_of(const ClientCommand &command);

// A JSON frame's event (an error for a replica body or bad JSON).
core::Result<ServerEvent> event_of(const HostFrame &frame);
// Any frame's event as a browser that asked for compression and binary replicas reads it: the
// body inflated when compressed, a replica body as the Replica event.
core::Result<ServerEvent> decoded_event(const HostFrame &frame);

// A protocol 4 HELLO with the gateway token of the tests.
core::shared::command::Hello browser_hello(std::string token);

} // namespace gateway::test
