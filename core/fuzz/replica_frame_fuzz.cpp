// Replica bodies and the JSON records a peer sends must never crash their readers, and what reads
// must write back to something that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/shared/replica_frame.h"
#include "core/shared/shared_json.h"
#include "core/terminal/terminal_json.h"

namespace {

template <class T> void round_trip(std::string_view text) {
  auto value = core::json::parse<T>(text);
  if (!value) return;
  auto written = core::json::to_string(*value);
  if (!written) return; // a float that is not finite cannot be written
  auto again = core::json::parse<T>(*written);
  if (!again || !(*again == *value)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace core;
  switch (data[0] % 6) {
  case 0: {
    auto frame = shared::replication::ReplicaFrame::from_body(std::string(text));
    if (frame) {
      auto body = frame->body();
      if (body && !(*shared::replication::ReplicaFrame::from_body(*body) == *frame)) std::abort();
    }
    break;
  }
  case 1:
    round_trip<shared::replication::ReplicaFrame>(text);
    break;
  case 2:
    round_trip<terminal::InputEvent>(text);
    break;
  case 3:
    round_trip<terminal::SelectionEvent>(text);
    break;
  case 4:
    round_trip<shared::SessionInfo>(text);
    break;
  default:
    (void)shared::read_connect_request(text);
    break;
  }
  return 0;
}
