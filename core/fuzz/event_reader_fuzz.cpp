// Random payloads through the event reader and the client's event checks, both whole and as the
// value of a variant chosen by the first byte (so the fields of every variant are reached).
// Whatever reads must pass or fail the checks without harm, write, read back to the same event and
// write the same text again. Nothing may crash or leak.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/events/event_checks.h"
#include "core/events/server_event.h"

namespace {

using core::shared::ServerEvent;

void check(std::string_view payload) {
  auto event = ServerEvent::deserialize(payload);
  if (!event.ok()) return;
  (void)core::shared::validate_event(*event);
  std::string first;
  if (!ServerEvent::serialize(*event, first).ok()) return;
  auto again = ServerEvent::deserialize(first);
  if (!again.ok() || !(*again == *event)) std::abort();
  std::string second;
  if (!ServerEvent::serialize(*again, second).ok() || second != first) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  if (size > 0) {
    const auto name = core::shared::kServerEventNames[data[0] % core::shared::kServerEventCount];
    check("{\"" + std::string(name) + "\":" + std::string(bytes.substr(1)) + "}");
  }
  return 0;
}
