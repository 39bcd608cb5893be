#include "core/executions/stream_availability.h"

namespace core::execution {

bool read_json(json::Reader& r, StreamAvailability& v) {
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

} // namespace core::execution
