/*
 * Turns output streams into their JSON names and back, both as plain values and as the keys of an
 * offset map. The enumerator's number is the index into kOutputStreamNames, so the enum and that
 * table must keep the same order and length.
 */
#include "core/executions/output_stream.h"

#include "core/json/json.h"

namespace core::execution {

std::string_view output_stream_name(OutputStream stream) {
  return kOutputStreamNames[static_cast<std::size_t>(stream)];
}

bool read_json(json::Reader& r, OutputStream& out) {
  return json::read_unit_enum(r, kOutputStream, out);
}

void write_json(json::Writer& w, OutputStream stream) {
  json::write_unit_enum(w, kOutputStream, stream);
}

bool read_stream_key(json::Reader& r, std::string_view key, OutputStream& out) {
  // The index found becomes the enumerator: "terminal" stops at 2, and an unknown key runs on to
  // 3, the table's size.
  std::size_t k = 0;
  while (k < std::size(kOutputStreamNames) && kOutputStreamNames[k] != key)
    ++k;
  if (k == std::size(kOutputStreamNames)) {
    // Placed just past the key, as for an unknown variant anywhere else.
    r.fail(fmt::format("unknown variant `{}`, expected one of `stdout`, `stderr`, `terminal`", key));
    r.place_failure();
    return false;
  }
  out = static_cast<OutputStream>(k);
  return true;
}

bool read_stream_offsets(json::Reader& r, StreamOffsets& out) {
  // Entries from an earlier use must not survive; after a failure, the entries read before it
  // remain.
  out.clear();
  return r.read_map(json::Expected{"a map"}, [&](std::string_view key) {
    OutputStream stream{};
    std::uint64_t offset = 0;
    if (!read_stream_key(r, key, stream) || !r.read(offset)) return false;
    // A plain insert would keep the first value of a repeated key.
    out.insert_or_assign(stream, offset);
    return true;
  });
}

void write_stream_offsets(json::Writer& w, const StreamOffsets& offsets) {
  w.begin_object();
  for (const auto& [stream, offset] : offsets)
    w.field(output_stream_name(stream), offset);
  w.end_object();
}

} // namespace core::execution
