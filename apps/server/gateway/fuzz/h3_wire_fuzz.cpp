// Random bytes from a WebTransport peer read as HTTP/3 frames: varints, SETTINGS payloads and
// QPACK header blocks must never crash the readers, and a header block that decodes must encode
// and decode again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "apps/server/gateway/webtransport/h3_wire.h"

using namespace gateway::webtransport;

namespace {

void read_payload(std::uint64_t type, std::string_view payload) {
  if (type == kSettingsFrame) {
    if (auto settings = parse_settings(payload)) {
      (void)setting(*settings, kSettingEnableWebTransport);
      // What was read writes back to a payload that reads the same.
      auto again = parse_settings(settings_payload(*settings));
      if (!again || *again != *settings) std::abort();
    }
    return;
  }
  if (type == kHeadersFrame) {
    auto headers = decode_headers(payload);
    if (!headers) return;
    (void)header(*headers, ":protocol");
    auto block = encode_headers(*headers);
    if (!block) return;
    auto again = decode_headers(*block);
    if (!again || *again != *headers) std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  // A stream of frames: type, length, payload; the bytes end wherever they end.
  while (!rest.empty()) {
    const auto type = get_varint(rest);
    if (!type) break;
    if (type->length != varint_length(rest[0])) std::abort();
    rest = rest.subspan(type->length);
    const auto length = get_varint(rest);
    if (!length) break;
    rest = rest.subspan(length->length);
    const std::size_t taken = length->value < rest.size() ? length->value : rest.size();
    read_payload(type->value, std::string_view(reinterpret_cast<const char *>(rest.data()), taken));
    rest = rest.subspan(taken);
  }
  // The whole input as either payload too, and every varint written back reads the same.
  const std::string_view whole(reinterpret_cast<const char *>(data), size);
  read_payload(kSettingsFrame, whole);
  read_payload(kHeadersFrame, whole);
  if (const auto first = get_varint(std::span<const std::uint8_t>(data, size))) {
    std::string out;
    put_varint(out, first->value);
    const auto again = get_varint(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t *>(out.data()), out.size()));
    if (!again || again->value != first->value) std::abort();
  }
  return 0;
}
