#include "core/executions/execution_request.h"

#include "core/json/json.h"

namespace core::execution {

namespace {
constexpr std::string_view kModeNames[] = {"pipe", "tty"};
constexpr json::Variants kMode{"ExecutionMode", kModeNames};
} // namespace

bool read_json(json::Reader& r, ExecutionMode& out) { return json::read_unit_enum(r, kMode, out); }

void write_json(json::Writer& w, ExecutionMode mode) { json::write_unit_enum(w, kMode, mode); }

bool read_json(json::Reader& r, ArtifactRequest& v) {
  return r.read_struct("ArtifactRequest", {
                                              json::field("path", v.path),
                                              json::field("required", v.required).defaulted(),
                                          });
}

void write_json(json::Writer& w, const ArtifactRequest& v) {
  w.begin_object();
  w.field("path", v.path);
  if (!v.required) w.field("required", false);
  w.end_object();
}

bool read_json(json::Reader& r, ExecutionRequest& v) {
  return r.read_struct("ExecutionRequest",
                       {
                           json::field("request_id", v.request_id),
                           json::field("argv", v.argv),
                           json::field("mode", v.mode),
                           json::field("cwd", v.cwd).defaulted(),
                           json::field("environment", v.environment).defaulted(),
                           json::field("timeout_ms", v.timeout_ms).defaulted(),
                           json::field("session", v.session).defaulted(),
                           json::field("accept_stdin", v.accept_stdin).defaulted(),
                           json::field("collect", v.collect).defaulted(),
                       });
}

void write_json(json::Writer& w, const ExecutionRequest& v) {
  w.begin_object();
  w.field("request_id", v.request_id);
  w.field("argv", v.argv);
  w.field("mode", v.mode);
  w.field_if_some("cwd", v.cwd);
  w.field_if_not_empty("environment", v.environment);
  w.field_if_some("timeout_ms", v.timeout_ms);
  w.field_if_some("session", v.session);
  w.field_if_true("accept_stdin", v.accept_stdin);
  w.field_if_not_empty("collect", v.collect);
  w.end_object();
}

} // namespace core::execution
