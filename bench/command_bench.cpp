// Reading and writing client commands: a keystroke (the hottest command) and a CreateTerminal
// with most of its fields.

#include <benchmark/benchmark.h>

#include <string>

#include "core/commands/client_command.h"

namespace {

using core::shared::ClientCommand;

// Times JSON parsing and serialization separately over two fixed payloads. The reader parses the
// text on every pass, while the writer parses it once before timing starts and then serializes
// that same command repeatedly. Throughput counts JSON bytes in both directions.
const std::string kInput = R"({"Input":{"session_id":42,"event":{"Text":"l"}}})";
const std::string kCreate =
    R"({"CreateTerminal":{"group_id":2,"name":"build","size":{"cols":120,"rows":40,"cell_width":9,"cell_height":18},"cwd":"/home/user/src/project","execution":{"argv":["make","-j8","all"]},"split":{"target":3,"direction":"Vertical"},"tab":7,"shell_integration":false}})";

void read(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    auto command = ClientCommand::deserialize(payload);
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void write(benchmark::State& state, const std::string& payload) {
  // The payload must be a valid command, because the result is dereferenced in the loop; parsing
  // here keeps its cost out of the timing.
  const auto command = ClientCommand::deserialize(payload);
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later passes mostly avoid measuring buffer growth.
    out.clear();
    benchmark::DoNotOptimize(ClientCommand::serialize(*command, out).ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

BENCHMARK_CAPTURE(read, input, kInput);
BENCHMARK_CAPTURE(read, create_terminal, kCreate);
BENCHMARK_CAPTURE(write, input, kInput);
BENCHMARK_CAPTURE(write, create_terminal, kCreate);

} // namespace
