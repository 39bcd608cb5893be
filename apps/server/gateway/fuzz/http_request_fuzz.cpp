// Random bytes from an HTTP peer read as requests: headers, chunked bodies with extensions and
// trailers, pipelined one after another and arriving in pieces of any size. The reader must never
// crash or throw, never hold more than its bound, keep a body within its limit, refuse only
// with the answers it names, and pass no header whose framing or Host another party could read
// otherwise (a Transfer-Encoding but "chunked" alone, a second Host).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/beast/core/string.hpp>

#include "apps/server/gateway/http/request_reader.h"

using gateway::http::Field;
using gateway::http::RequestReader;
using gateway::http::Status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  // The first bytes choose the piece size the bytes arrive in and the body limit.
  const std::size_t piece = 1 + data[0] % 64;
  const std::uint64_t body_limit = std::uint64_t{data[1]} * 64;
  data += 2;
  size -= 2;
  // Small bounds, so that random input reaches them.
  constexpr std::size_t kHeader = 512;
  constexpr std::size_t kHeld = 1024;
  RequestReader reader(kHeader, kHeld);
  std::size_t at = 0;
  for (;;) {
    const RequestReader::Progress progress = reader.parse();
    if (reader.held() > kHeld) std::abort();
    switch (progress) {
    case RequestReader::Progress::header: {
      const auto &message = reader.message();
      if (message.count(Field::host) > 1) std::abort();
      const auto coding = message.find(Field::transfer_encoding);
      if (coding != message.end() &&
          (message.count(Field::transfer_encoding) > 1 || message.version() < 11 ||
           !boost::beast::iequals(coding->value(), "chunked"))) {
        std::abort();
      }
      reader.read_body(body_limit);
      continue;
    }
    case RequestReader::Progress::done:
      if (reader.message().body().size() > body_limit) std::abort();
      reader.next_request();
      continue;
    case RequestReader::Progress::refused: {
      const Status status = reader.refusal().status;
      if (status != Status::bad_request && status != Status::payload_too_large &&
          status != Status::request_header_fields_too_large) {
        std::abort();
      }
      if (reader.refusal().reason.empty()) std::abort();
      return 0;
    }
    case RequestReader::Progress::more:
      break;
    }
    if (at == size) return 0;
    const auto space = reader.space();
    // Only a full buffer has no room, and the reader refuses before asking for more then.
    if (space.size() == 0) std::abort();
    const std::size_t n = std::min({piece, space.size(), size - at});
    std::memcpy(space.data(), data + at, n);
    reader.received(n);
    at += n;
  }
}
