// Reading and writing host events: the Welcome every connection starts with and a catalog of 500
// terminals, the largest event a busy host sends routinely.

#include <benchmark/benchmark.h>

#include <string>

#include "core/events/server_event.h"

namespace {

using core::shared::ServerEvent;
namespace event = core::shared::event;

// Builds synthetic host events in memory and times their conversion to and from text. One helper
// fills a terminal entry from its id, and both the small welcome and the large catalog are
// assembled from such entries. The reader serializes its event once before timing to get the
// input; the writer serializes the event it is given directly.
core::shared::SessionInfo terminal(std::uint64_t id) {
  core::shared::SessionInfo s;
  s.id = id;
  // Integer division puts four consecutive ids in a group: 4 to 7 share group 2, "session 1". Ids
  // start at 1, so group 1 gets only 1 to 3, and id 500 falls in group 126.
  s.group = {id / 4 + 1, "session " + std::to_string(id / 4)};
  s.name = "shell";
  s.title = "user@host: ~/src/project-" + std::to_string(id);
  s.program = "vim";
  s.size = {120, 40, 9, 18};
  s.git = core::shared::GitPlace{std::nullopt, "main"};
  s.suggestions = {"kamal"};
  s.folder = "/home/user/src/project-" + std::to_string(id);
  return s;
}

std::string text_of(const ServerEvent& e) {
  std::string out;
  (void)ServerEvent::serialize(e, out);
  return out;
}

ServerEvent welcome() {
  event::Welcome w = event::Welcome::offered(64);
  w.client_id = 7;
  for (std::uint64_t id = 1; id <= 8; ++id)
    w.sessions.push_back(terminal(id));
  w.default_cwd = w.home = "/home/user";
  w.identity = core::grant::HostIdentity{{"user_1"}, {"key-1"}};
  w.machine = core::host_info::Machine::Server;
  w.platform = {core::platform::Os::Debian, core::platform::Cloud::Hetzner};
  return w;
}

ServerEvent catalog() {
  event::Catalog c;
  for (std::uint64_t id = 1; id <= 500; ++id)
    c.sessions.push_back(terminal(id));
  return c;
}

void read(benchmark::State& state, const ServerEvent& e) {
  const std::string payload = text_of(e);
  for (auto _ : state) {
    auto event = ServerEvent::deserialize(payload);
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void write(benchmark::State& state, const ServerEvent& e) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(ServerEvent::serialize(e, out).ok());
  }
  // Each pass clears the buffer first, so its final size is the length of one event.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The captured argument is evaluated when the benchmark function is called, so building the event
// stays outside the timed loop.
BENCHMARK_CAPTURE(read, welcome, welcome());
BENCHMARK_CAPTURE(read, catalog_500, catalog());
BENCHMARK_CAPTURE(write, welcome, welcome());
BENCHMARK_CAPTURE(write, catalog_500, catalog());

} // namespace
