// Encoding and decoding of a 512 KiB native frame, compressed and raw-block, and of browser
// frames with deflate. Throughput is reported in bytes of message per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "client/framing/browser_frames.h"
#include "client/framing/shared_wire.h"

namespace {

using namespace framing;

// Terminal-like text: mostly printable runs with escape sequences, compressible but not trivially.
std::string terminal_text(std::size_t n) {
  std::mt19937 rng(3);
  std::string s;
  s.reserve(n);
  const char* words[] = {"build ", "ok ", "\x1b[32mpass\x1b[0m ", "src/main.cpp ", "12ms ", "\r\n"};
  while (s.size() < n) {
    s += words[rng() % 6];
    if (rng() % 5 == 0) s += std::to_string(rng());
  }
  s.resize(n);
  return s;
}

constexpr std::size_t kFrameBytes = 512u << 10;

// A client's reader: a 512 KiB message may need a payload a little above 512 KiB when it does not
// compress.
void decode_loop(benchmark::State& state, std::string_view bytes) {
  for (auto _ : state) {
    shared_wire::FrameDecoder decoder(shared_wire::kEventLimits);
    const auto fed = decoder.feed(bytes, shared_wire::FrameDecoder::Clock::now());
    auto frame = decoder.take();
    if (!fed || !frame) {
      state.SkipWithError("frame did not decode");
      return;
    }
    benchmark::DoNotOptimize(frame);
  }
}

void BM_NativeEncode(benchmark::State& state) {
  const std::string message = terminal_text(kFrameBytes);
  for (auto _ : state) benchmark::DoNotOptimize(shared_wire::packed(message, 0, false));
  state.SetBytesProcessed(state.iterations() * message.size());
}
BENCHMARK(BM_NativeEncode);

void BM_NativeDecode(benchmark::State& state) {
  const std::string message = terminal_text(kFrameBytes);
  const auto frame = *shared_wire::packed(message, 0, false);
  const std::string_view bytes(reinterpret_cast<const char*>(frame.bytes().data()), frame.size());
  state.counters["ratio"] = double(message.size()) / frame.size();
  decode_loop(state, bytes);
  state.SetBytesProcessed(state.iterations() * message.size());
}
BENCHMARK(BM_NativeDecode);

// A zstd frame that stores 512 KiB uncompressed: what a decoder pays for a raw payload.
void BM_NativeRawDecode(benchmark::State& state) {
  std::mt19937 rng(5);
  std::string message(kFrameBytes, '\0');
  for (auto& c : message) c = static_cast<char>(rng());
  const auto frame = *shared_wire::packed(message, 0, false);
  const std::string_view bytes(reinterpret_cast<const char*>(frame.bytes().data()), frame.size());
  decode_loop(state, bytes);
  state.SetBytesProcessed(state.iterations() * message.size());
}
BENCHMARK(BM_NativeRawDecode);

void BM_NativeRawEncode(benchmark::State& state) {
  std::mt19937 rng(5);
  std::string message(kFrameBytes, '\0');
  for (auto& c : message) c = static_cast<char>(rng());
  for (auto _ : state) benchmark::DoNotOptimize(shared_wire::packed(message, 0, false));
  state.SetBytesProcessed(state.iterations() * message.size());
}
BENCHMARK(BM_NativeRawEncode);

void BM_NativeRawBlockSmall(benchmark::State& state) {
  const std::string message = terminal_text(2048);
  for (auto _ : state) benchmark::DoNotOptimize(shared_wire::packed(message, 0, true));
  state.SetBytesProcessed(state.iterations() * message.size());
}
BENCHMARK(BM_NativeRawBlockSmall);

void BM_BrowserDeflate(benchmark::State& state) {
  const std::string message = terminal_text(kFrameBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(browser_frames::Framing{true}.framed(message, 0));
  }
  state.SetBytesProcessed(state.iterations() * message.size());
}
BENCHMARK(BM_BrowserDeflate);

} // namespace
