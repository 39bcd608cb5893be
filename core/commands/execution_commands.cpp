/*
 * Converts the run commands between their structs and JSON fields. A read hands the reader a list
 * that binds wire names to the struct's own members and returns the reader's verdict; the write
 * paired with it emits the same names in the same order, so a renamed or added field has to change
 * in both halves. Most commands address one run by run_id, while FindExecution looks it up by
 * request_id. ListExecutions carries no fields and so has no pair here.
 */
#include "core/commands/execution_commands.h"

#include "core/shared/shared_json.h"

namespace core::shared::command {

using json::field;

bool StartExecution::read(json::VariantReader& v) { return v.fields({field("request", request)}); }
void StartExecution::write(json::Writer& w) const { w.field("request", request); }

bool GetExecution::read(json::VariantReader& v) { return v.fields({field("run_id", run_id)}); }
void GetExecution::write(json::Writer& w) const { w.field("run_id", run_id); }

bool FindExecution::read(json::VariantReader& v) {
  return v.fields({field("request_id", request_id)});
}
void FindExecution::write(json::Writer& w) const { w.field("request_id", request_id); }

bool ReadExecutionOutput::read(json::VariantReader& v) {
  return v.fields({field("run_id", run_id), field("stream", stream), field("offset", offset)});
}
void ReadExecutionOutput::write(json::Writer& w) const {
  w.field("run_id", run_id);
  w.field("stream", stream);
  w.field("offset", offset);
}

bool StopExecution::read(json::VariantReader& v) { return v.fields({field("run_id", run_id)}); }
void StopExecution::write(json::Writer& w) const { w.field("run_id", run_id); }

// Both streams and follow may be left out: a message with just run_id read into a fresh struct
// keeps follow false and asks for receipt changes only. The offsets are parsed by
// read_stream_offsets, which has to accept whatever write_stream_offsets emits.
bool WatchExecution::read(json::VariantReader& v) {
  return v.fields({
      field("run_id", run_id),
      field("streams", streams, execution::read_stream_offsets).defaulted(),
      field("follow", follow).defaulted(),
  });
}
void WatchExecution::write(json::Writer& w) const {
  w.field("run_id", run_id);
  // The key is written by hand because write_stream_offsets is given the writer but no name;
  // without this line the value would have no field to belong to.
  w.key("streams");
  execution::write_stream_offsets(w, streams);
  w.field("follow", follow);
}

bool UnwatchExecution::read(json::VariantReader& v) { return v.fields({field("run_id", run_id)}); }
void UnwatchExecution::write(json::Writer& w) const { w.field("run_id", run_id); }

bool WriteExecutionInput::read(json::VariantReader& v) {
  return v.fields({field("run_id", run_id), field("data_base64", data_base64)});
}
void WriteExecutionInput::write(json::Writer& w) const {
  w.field("run_id", run_id);
  w.field("data_base64", data_base64);
}

bool CloseExecutionInput::read(json::VariantReader& v) {
  return v.fields({field("run_id", run_id)});
}
void CloseExecutionInput::write(json::Writer& w) const { w.field("run_id", run_id); }

bool ReadArtifact::read(json::VariantReader& v) {
  return v.fields(
      {field("run_id", run_id), field("artifact_id", artifact_id), field("offset", offset)});
}
void ReadArtifact::write(json::Writer& w) const {
  w.field("run_id", run_id);
  w.field("artifact_id", artifact_id);
  w.field("offset", offset);
}

bool ControlExecutionView::read(json::VariantReader& v) {
  return v.fields({field("run_id", run_id), field("client", client)});
}
void ControlExecutionView::write(json::Writer& w) const {
  w.field("run_id", run_id);
  w.field("client", client);
}

// Here request is a plain number, unlike in StartExecution, where the same wire name holds the
// whole ExecutionRequest.
bool ExecutionViewApplied::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("run_id", run_id), field("error", error)});
}
void ExecutionViewApplied::write(json::Writer& w) const {
  w.field("request", request);
  w.field("run_id", run_id);
  w.field("error", error);
}

bool SetExecutionControl::read(json::VariantReader& v) {
  return v.fields({field("run_id", run_id), field("take", take)});
}
void SetExecutionControl::write(json::Writer& w) const {
  w.field("run_id", run_id);
  w.field("take", take);
}

} // namespace core::shared::command
