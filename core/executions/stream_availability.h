#pragma once
// What of a managed run's captured stream can still be read: the byte range kept on disk, whether
// the stream has ended, and whether its start was cut off or its file has expired.

#include <cstdint>
#include <map>
#include <string>

#include "core/executions/output_stream.h"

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

  // The diagnostic form: StreamAvailability { first_offset: 0, next_offset: 5, complete: true,
  // truncated: false, expired: false }.
  std::string debug_string() const;

  bool operator==(const StreamAvailability&) const = default;
};

// The offsets and `complete` always and required; the two marks only when true, false when
// missing.
bool read_json(json::Reader& r, StreamAvailability& out);
void write_json(json::Writer& w, const StreamAvailability& v);

// What of each recorded stream of a run can be read (a receipt's `output`): keys in stream order;
// on reading a key given twice keeps its later value.
using StreamOutput = std::map<OutputStream, StreamAvailability>;

bool read_stream_output(json::Reader& r, StreamOutput& out);
void write_stream_output(json::Writer& w, const StreamOutput& output);

} // namespace core::execution
