#pragma once
// What of a managed run's captured stream can still be read: the byte range kept on disk, whether
// the stream has ended, and whether its start was cut off or its file has expired.

#include <cstdint>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

struct StreamAvailability {
  // The offset of the first byte still kept, and the offset one past the last byte written.
  std::uint64_t first_offset = 0;
  std::uint64_t next_offset = 0;
  // The stream has ended: no byte will follow next_offset.
  bool complete = false;
  // Bytes before first_offset were dropped.
  bool truncated = false;
  // The captured output was removed; nothing can be read any more.
  bool expired = false;

  bool operator==(const StreamAvailability&) const = default;
};

// The offsets and `complete` always and required; the two marks only when true, false when
// missing.
bool read_json(json::Reader& r, StreamAvailability& out);
void write_json(json::Writer& w, const StreamAvailability& v);

} // namespace core::execution
