/*
 * Moves the events of managed runs between their structs and JSON fields. Output and artifact
 * pieces pass through as base64 text, with no decoding or length check here. Apart from the fresh
 * flag, the fields are written whatever their value and none is marked defaulted in its read, so
 * zero, false and empty values stay explicit.
 */
#include "core/events/execution_events.h"

#include "core/shared/shared_json.h"

namespace core::shared::event {

using json::field;

bool ExecutionAccepted::read(json::VariantReader& v) {
  // A missing fresh keeps the member's initial true, which is why the writer can leave true out.
  return v.fields({field("record", record), field("fresh", fresh).defaulted()});
}
void ExecutionAccepted::write(json::Writer& w) const {
  w.field("record", record);
  // Dropping this line would turn a repeated request into a fresh one at the receiver.
  if (!fresh) w.field("fresh", false);
}

bool Executions::read(json::VariantReader& v) { return v.fields({field("records", records)}); }
void Executions::write(json::Writer& w) const { w.field("records", records); }

bool ExecutionRecord::read(json::VariantReader& v) { return v.fields({field("record", record)}); }
void ExecutionRecord::write(json::Writer& w) const { w.field("record", record); }

bool ExecutionOutput::read(json::VariantReader& v) {
  return v.fields({field("run_id", run_id), field("stream", stream), field("offset", offset),
                   field("data_base64", data_base64), field("availability", availability)});
}
void ExecutionOutput::write(json::Writer& w) const {
  w.field("run_id", run_id);
  w.field("stream", stream);
  w.field("offset", offset);
  w.field("data_base64", data_base64);
  w.field("availability", availability);
}

bool ExecutionInputAccepted::read(json::VariantReader& v) {
  // An answer to closing the input carries bytes 0 and closed true; the zero is sent rather than
  // implied.
  return v.fields({field("run_id", run_id), field("bytes", bytes), field("closed", closed)});
}
void ExecutionInputAccepted::write(json::Writer& w) const {
  w.field("run_id", run_id);
  w.field("bytes", bytes);
  w.field("closed", closed);
}

bool ArtifactChunk::read(json::VariantReader& v) {
  return v.fields({field("run_id", run_id), field("artifact_id", artifact_id),
                   field("offset", offset), field("data_base64", data_base64)});
}
void ArtifactChunk::write(json::Writer& w) const {
  w.field("run_id", run_id);
  w.field("artifact_id", artifact_id);
  w.field("offset", offset);
  // Written even when empty, because an empty piece marks the artifact's end.
  w.field("data_base64", data_base64);
}

bool ExecutionControl::read(json::VariantReader& v) {
  return v.fields({field("run_id", run_id), field("controller", controller)});
}
void ExecutionControl::write(json::Writer& w) const {
  w.field("run_id", run_id);
  // Plain field rather than field_if_some, so that no controller arrives as an explicit null
  // instead of a missing field.
  w.field("controller", controller);
}

} // namespace core::shared::event
