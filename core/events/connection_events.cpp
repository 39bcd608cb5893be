/*
 * Moves connection and host events between their structs and JSON fields, and builds the error
 * event from a core::Error. Each read names the same fields as its write, so a field must be added
 * or renamed in both. Fields that a write may leave out are marked defaulted in the read.
 */
#include "core/events/connection_events.h"

#include "core/json/error_code_json.h"
#include "core/shared/shared_json.h"

namespace core::shared::event {

using json::field;

bool Clients::read(json::VariantReader& v) { return v.fields({field("clients", clients)}); }
void Clients::write(json::Writer& w) const { w.field("clients", clients); }

bool Enrolled::read(json::VariantReader& v) { return v.fields({field("identity", identity)}); }
void Enrolled::write(json::Writer& w) const { w.field("identity", identity); }

bool EnrollRefused::read(json::VariantReader& v) { return v.fields({field("message", message)}); }
void EnrollRefused::write(json::Writer& w) const { w.field("message", message); }

bool TunnelRefused::read(json::VariantReader& v) { return v.fields({field("message", message)}); }
void TunnelRefused::write(json::Writer& w) const { w.field("message", message); }

bool Listening::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("ports", ports)});
}
void Listening::write(json::Writer& w) const {
  w.field("request", request);
  w.field("ports", ports);
}

bool Error::read(json::VariantReader& v) {
  // Writers omit code and run_id when they are empty, so both must be allowed to be missing.
  return v.fields({field("message", message), field("code", code).defaulted(),
                   field("run_id", run_id).defaulted()});
}
void Error::write(json::Writer& w) const {
  w.field("message", message);
  w.field_if_some("code", code);
  w.field_if_some("run_id", run_id);
}

// A root CodedError "gone" with code TerminalNotFound under the context "attach" gives the message
// "attach: gone" and that code. The code is set even without a CodedError, as Other, and run_id
// stays empty.
Error Error::from(const core::Error& error) {
  return Error{error.joined(), error.code_or(ErrorCode::Other), std::nullopt};
}

} // namespace core::shared::event
