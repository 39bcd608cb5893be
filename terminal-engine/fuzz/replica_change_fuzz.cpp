// A Change from a peer against a held text: random offsets, trims and texts must be refused or
// applied exactly as the rule says, never read outside the base or build more than the cap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "terminal-engine/checkpoint_encoder.h"

namespace {

std::uint64_t take(const std::uint8_t*& data, std::size_t& size) {
  std::uint64_t v = 0;
  const std::size_t n = size < 8 ? size : 8;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  // Mostly small values, now and then huge ones, so that both bounds and overflow are reached.
  return (v & 0x100) ? v : v % 512;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using terminal_engine::replication::Change;
  using terminal_engine::replication::Trim;
  Change change;
  change.base_revision = 1;
  change.prefix = take(data, size);
  change.suffix = take(data, size);
  const std::uint64_t at = take(data, size);
  const std::uint64_t len = take(data, size);
  if (at & 1) change.trim = Trim{at >> 1, len};
  const std::size_t split = size / 2;
  const std::string base(reinterpret_cast<const char*>(data), split);
  change.text.assign(reinterpret_cast<const char*>(data) + split, size - split);

  auto out = terminal_engine::apply_change(change, base);
  if (!out.ok() || !*out) return 0;
  // Rebuild by the rule, the slow way, and compare.
  std::string trimmed = base;
  if (change.trim) trimmed.erase(change.trim->at, change.trim->len);
  const std::string expected = trimmed.substr(0, change.prefix) + change.text +
                               trimmed.substr(trimmed.size() - change.suffix);
  if (**out != expected) std::abort();
  return 0;
}
