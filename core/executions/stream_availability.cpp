/*
 * Carries the readable range of a captured stream to and from JSON, alone or in a map keyed by
 * stream, and formats it for diagnostics. The map functions take their key names from the output
 * stream helpers and hand each value to the single-record functions.
 */
#include "core/executions/stream_availability.h"

#include <fmt/format.h>

namespace core::execution {

bool read_json(json::Reader& r, StreamAvailability& v) {
  // The two defaulted fields are the ones the writer leaves out when false, so a record written
  // without them reads back equal.
  return r.read_struct("StreamAvailability", {
                                                 json::field("first_offset", v.first_offset),
                                                 json::field("next_offset", v.next_offset),
                                                 json::field("complete", v.complete),
                                                 json::field("truncated", v.truncated).defaulted(),
                                                 json::field("expired", v.expired).defaulted(),
                                             });
}

void write_json(json::Writer& w, const StreamAvailability& v) {
  w.begin_object();
  w.field("first_offset", v.first_offset);
  w.field("next_offset", v.next_offset);
  w.field("complete", v.complete);
  w.field_if_true("truncated", v.truncated);
  w.field_if_true("expired", v.expired);
  w.end_object();
}

std::string StreamAvailability::debug_string() const {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("StreamAvailability {{ first_offset: {}, next_offset: {}, complete: {}, "
                     "truncated: {}, expired: {} }}",
                     first_offset, next_offset, complete, truncated, expired);
}

bool read_stream_output(json::Reader& r, StreamOutput& out) {
  // Starts from an empty map, so streams of an earlier read do not linger.
  out.clear();
  return r.read_map(json::Expected{"a map"}, [&](std::string_view key) {
    OutputStream stream{};
    // Made anew for each key, so marks set for one stream cannot carry over to the next when its
    // own are missing.
    StreamAvailability availability;
    if (!read_stream_key(r, key, stream) || !r.read(availability)) return false;
    out.insert_or_assign(stream, availability);
    return true;
  });
}

void write_stream_output(json::Writer& w, const StreamOutput& output) {
  w.begin_object();
  // The map walks in enumerator order, whatever order the entries were inserted in.
  for (const auto& [stream, availability] : output)
    w.field(output_stream_name(stream), availability);
  w.end_object();
}

} // namespace core::execution
