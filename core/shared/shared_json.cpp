/*
 * Maps the shared records to and from JSON, one reader and one writer per type, except that
 * ConnectRequest is only read. A reader binds keys to the members of out and returns false on
 * failure, with the error held by the Reader; a writer emits keys in the order of its calls. The
 * two sides of a pair must agree: a key that the writer may leave out has to be acceptable to the
 * reader when missing. Enums go through name tables, and records nest by using the pair of the
 * inner type.
 */
#include "core/shared/shared_json.h"

#include "core/terminal/terminal_json.h"

namespace core::shared {

using json::field;

bool read_json(json::Reader& r, SessionGroup& out) {
  return r.read_struct("SessionGroup", {field("id", out.id), field("name", out.name)});
}

void write_json(json::Writer& w, const SessionGroup& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("name", v.name);
  w.end_object();
}

bool read_json(json::Reader& r, GitPlace& out) {
  return r.read_struct("GitPlace", {field("worktree", out.worktree), field("head", out.head)});
}

// An unset worktree leaves its key out, while head has its key in every case.
void write_json(json::Writer& w, const GitPlace& v) {
  w.begin_object();
  w.field_if_some("worktree", v.worktree);
  w.field("head", v.head);
  w.end_object();
}

// Any other word, in any letter case, reads as the last variant, "unknown".
constexpr std::string_view kAgentStateNames[] = {"idle", "busy", "waiting", "shell", "unknown"};
// The 4 is the index of "unknown", the fallback for words not in the table. A name inserted before
// it shifts that index, so the number has to change too. Positions in the table stand for the
// enum's values, so "busy" at index 1 is the value 1.
constexpr json::Variants kAgentState{"AgentState", kAgentStateNames, 4};

bool read_json(json::Reader& r, AgentState& out) {
  return json::read_unit_enum(r, kAgentState, out);
}
void write_json(json::Writer& w, AgentState v) { json::write_unit_enum(w, kAgentState, v); }

bool read_json(json::Reader& r, AgentTurn& out) {
  return r.read_struct("AgentTurn", {field("state", out.state), field("since", out.since),
                                     field("waiting_for", out.waiting_for)});
}

// waiting_for appears only when it is set; state and since are there for every turn.
void write_json(json::Writer& w, const AgentTurn& v) {
  w.begin_object();
  w.field("state", v.state);
  w.field("since", v.since);
  w.field_if_some("waiting_for", v.waiting_for);
  w.end_object();
}

// The last six keys are defaulted because write_json leaves out each of them when it is unset,
// false or empty. Without that, a plain session written by this code could not be read back. A key
// added later needs the same treatment if records that lack it must still be read.
bool read_json(json::Reader& r, SessionInfo& out) {
  return r.read_struct(
      "SessionInfo",
      {field("id", out.id), field("group", out.group), field("name", out.name),
       field("title", out.title), field("program", out.program), field("size", out.size),
       field("exited", out.exited), field("exit_code", out.exit_code),
       field("git", out.git).defaulted(), field("kamal", out.kamal).defaulted(),
       field("suggestions", out.suggestions).defaulted(),
       field("program_status", out.program_status).defaulted(),
       field("folder", out.folder).defaulted(), field("agent", out.agent).defaulted()});
}

// Three kinds of omission are used here: unset optionals, a false kamal and an empty suggestions
// list. exited and exit_code are written for every session, as their reader does not default them.
void write_json(json::Writer& w, const SessionInfo& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("group", v.group);
  w.field("name", v.name);
  w.field("title", v.title);
  w.field_if_some("program", v.program);
  w.field("size", v.size);
  w.field("exited", v.exited);
  w.field("exit_code", v.exit_code);
  w.field_if_some("git", v.git);
  w.field_if_true("kamal", v.kamal);
  w.field_if_not_empty("suggestions", v.suggestions);
  w.field_if_some("program_status", v.program_status);
  w.field_if_some("folder", v.folder);
  w.field_if_some("agent", v.agent);
  w.end_object();
}

// Only active_tab is defaulted, in step with the writer, which drops that key alone.
bool read_json(json::Reader& r, ClientView& out) {
  return r.read_struct("ClientView", {field("visible", out.visible), field("active", out.active),
                                      field("zoomed", out.zoomed),
                                      field("active_tab", out.active_tab).defaulted()});
}

// active and zoomed are optional too, but go through field(), so their keys stay even when nothing
// is active or zoomed.
void write_json(json::Writer& w, const ClientView& v) {
  w.begin_object();
  w.field("visible", v.visible);
  w.field("active", v.active);
  w.field("zoomed", v.zoomed);
  w.field_if_some("active_tab", v.active_tab);
  w.end_object();
}

// A client without a view is valid: the key is missing and the optional stays the sign of that.
bool read_json(json::Reader& r, ConnectedClient& out) {
  return r.read_struct("ConnectedClient",
                       {field("id", out.id), field("connected_at_ms", out.connected_at_ms),
                        field("blocks", out.blocks), field("sessions", out.sessions),
                        field("view", out.view).defaulted()});
}

void write_json(json::Writer& w, const ConnectedClient& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("connected_at_ms", v.connected_at_ms);
  w.field("blocks", v.blocks);
  w.field("sessions", v.sessions);
  w.field_if_some("view", v.view);
  w.end_object();
}

// In the order of ViewOperation's values: index 1, "zoom", is Zoom. Reordering only the table or
// only the enum would compile and quietly change what a request does.
constexpr std::string_view kViewOperationNames[] = {"focus", "zoom", "unzoom"};
constexpr json::Variants kViewOperation{"ViewOperation", kViewOperationNames};

bool read_json(json::Reader& r, ViewOperation& out) {
  return json::read_unit_enum(r, kViewOperation, out);
}
void write_json(json::Writer& w, ViewOperation v) { json::write_unit_enum(w, kViewOperation, v); }

bool read_json(json::Reader& r, ViewControl& out) {
  return r.read_struct("ViewControl", {field("request", out.request), field("block", out.block),
                                       field("operation", out.operation)});
}

void write_json(json::Writer& w, const ViewControl& v) {
  w.begin_object();
  w.field("request", v.request);
  w.field("block", v.block);
  w.field("operation", v.operation);
  w.end_object();
}

// The result has no request number, so pairing it with its ViewControl has to happen outside this
// record. It carries the view as a nested ClientView, which is required here, unlike in
// ConnectedClient.
bool read_json(json::Reader& r, ViewControlResult& out) {
  return r.read_struct("ViewControlResult",
                       {field("client", out.client), field("block", out.block),
                        field("operation", out.operation), field("view", out.view)});
}

void write_json(json::Writer& w, const ViewControlResult& v) {
  w.begin_object();
  w.field("client", v.client);
  w.field("block", v.block);
  w.field("operation", v.operation);
  w.field("view", v.view);
  w.end_object();
}

// record is a complete nested object, handled by the pair for ExecutionRecord; only its key is
// chosen here.
bool read_json(json::Reader& r, ExecutionViewControl& out) {
  return r.read_struct("ExecutionViewControl",
                       {field("request", out.request), field("record", out.record)});
}

void write_json(json::Writer& w, const ExecutionViewControl& v) {
  w.begin_object();
  w.field("request", v.request);
  w.field("record", v.record);
  w.end_object();
}

// As with ViewControlResult, no request number comes back; client and run_id say what the answer
// is about.
bool read_json(json::Reader& r, ExecutionViewResult& out) {
  return r.read_struct("ExecutionViewResult",
                       {field("client", out.client), field("run_id", out.run_id)});
}

void write_json(json::Writer& w, const ExecutionViewResult& v) {
  w.begin_object();
  w.field("client", v.client);
  w.field("run_id", v.run_id);
  w.end_object();
}

// host_info may be missing, since the writer drops it when unset; the other four keys are written
// in every status.
bool read_json(json::Reader& r, HostStatus& out) {
  return r.read_struct("HostStatus",
                       {field("version", out.version), field("started_at_ms", out.started_at_ms),
                        field("uptime_ms", out.uptime_ms),
                        field("listen_address", out.listen_address),
                        field("host_info", out.host_info).defaulted()});
}

void write_json(json::Writer& w, const HostStatus& v) {
  w.begin_object();
  w.field("version", v.version);
  w.field("started_at_ms", v.started_at_ms);
  w.field("uptime_ms", v.uptime_ms);
  w.field("listen_address", v.listen_address);
  w.field_if_some("host_info", v.host_info);
  w.end_object();
}

namespace {

// The seventeen flags in their wire order, for reading and writing alike.
template <class Caps, class F> void each_capability(Caps& c, F&& f) {
  // Caps is deduced as const when writing and non-const when reading, so one list serves both. A
  // new flag needs one line here to be carried both ways; a flag without a line is neither read
  // nor written.
  f("process_info", c.process_info);
  f("dump", c.dump);
  f("clients", c.clients);
  f("server_status", c.server_status);
  f("command_execution", c.command_execution);
  f("lifecycle", c.lifecycle);
  f("view_control", c.view_control);
  f("stop", c.stop);
  f("managed_executions", c.managed_executions);
  f("execution_stdin", c.execution_stdin);
  f("artifact_transfer", c.artifact_transfer);
  f("execution_view", c.execution_view);
  f("tty_control", c.tty_control);
  f("execution_watch", c.execution_watch);
  f("execution_errors_name_run", c.execution_errors_name_run);
  f("set_folder", c.set_folder);
  f("moves", c.moves);
}

} // namespace

// The field list is built at run time from each_capability() instead of being spelled out. Every
// flag is defaulted, so an empty object is accepted.
bool read_json(json::Reader& r, AutomationCapabilities& out) {
  std::vector<json::Field> fields;
  // The fields refer to flags inside out, and the keys are string literals, so both outlive the
  // vector.
  each_capability(out, [&](std::string_view key, bool& flag) {
    fields.push_back(field(key, flag).defaulted());
  });
  return r.read_fields(json::Expected{"struct ", "AutomationCapabilities"}, fields);
}

// Only flags that are on are written: with just dump and moves set, the result is
// {"dump":true,"moves":true}, and with none set it is {}.
void write_json(json::Writer& w, const AutomationCapabilities& v) {
  w.begin_object();
  each_capability(v, [&](std::string_view key, bool flag) { w.field_if_true(key, flag); });
  w.end_object();
}

bool read_json(json::Reader& r, TunnelTarget& out) {
  return r.read_struct("TunnelTarget", {field("host", out.host), field("port", out.port)});
}

void write_json(json::Writer& w, const TunnelTarget& v) {
  w.begin_object();
  w.field("host", v.host);
  w.field("port", v.port);
  w.end_object();
}

namespace {

// The grant is a credential: a grant of the wrong type is refused without echoing its value.
bool read_grant(json::Reader& r, std::string& out) {
  using Next = json::Reader::Next;
  // peek() only looks at the kind of the next value, so a string is still whole for read_string()
  // below.
  const Next next = r.peek();
  // An error already found by peek() is kept, not replaced by the type error below.
  if (r.failed()) return false;
  // Other kinds of value would be quoted in the type error; broken input is not.
  if (next != Next::String && next != Next::End && next != Next::Other) {
    // A grant sent as the number 12345 gets this fixed text, and its digits do not appear in the
    // error.
    return r.fail("invalid type: a value that is not shown, expected a string");
  }
  // Strings end up here, and so do End and Other, whose errors read_string() reports.
  return r.read_string(out);
}

} // namespace

// grant names its own reader. Without that third argument it would be read like the other strings,
// and a wrong type could be quoted in the error.
bool read_json(json::Reader& r, ConnectRequest& out) {
  return r.read_struct("ConnectRequest",
                       {field("address", out.address), field("server_name", out.server_name),
                        field("certificate_pem", out.certificate_pem),
                        field("grant", out.grant, read_grant)});
}

// Reads one whole body and hands back the record or the parse error, for callers that hold no
// Reader.
Result<ConnectRequest> read_connect_request(std::string_view body) {
  return json::parse<ConnectRequest>(body);
}

bool read_json(json::Reader& r, SplitPlacement& out) {
  return r.read_struct("SplitPlacement",
                       {field("target", out.target), field("direction", out.direction)});
}

void write_json(json::Writer& w, const SplitPlacement& v) {
  w.begin_object();
  w.field("target", v.target);
  w.field("direction", v.direction);
  w.end_object();
}

bool read_json(json::Reader& r, ListeningPort& out) {
  return r.read_struct("ListeningPort", {field("port", out.port),
                                         field("program", out.program).defaulted(),
                                         field("terminal", out.terminal).defaulted()});
}

// program is a plain string, so empty means not known and drops the key; terminal is an optional
// and is dropped when unset.
void write_json(json::Writer& w, const ListeningPort& v) {
  w.begin_object();
  w.field("port", v.port);
  w.field_if_not_empty("program", v.program);
  w.field_if_some("terminal", v.terminal);
  w.end_object();
}

bool read_json(json::Reader& r, ProcessInfo& out) {
  return r.read_struct("ProcessInfo", {field("pid", out.pid), field("user", out.user),
                                       field("name", out.name),
                                       field("cwd", out.cwd).defaulted()});
}

// user and cwd are left out when unset; pid and name are present for every process.
void write_json(json::Writer& w, const ProcessInfo& v) {
  w.begin_object();
  w.field("pid", v.pid);
  w.field_if_some("user", v.user);
  w.field("name", v.name);
  w.field_if_some("cwd", v.cwd);
  w.end_object();
}

bool read_json(json::Reader& r, PathRow& out) {
  return r.read_struct("PathRow", {field("path", out.path), field("file", out.file).defaulted(),
                                   field("project", out.project).defaulted()});
}

// A row with neither flag set is written as its path alone, such as {"path":"src"}; a missing flag
// is therefore not an error when reading.
void write_json(json::Writer& w, const PathRow& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field_if_true("file", v.file);
  w.field_if_true("project", v.project);
  w.end_object();
}

bool read_json(json::Reader& r, FolderRow& out) {
  return r.read_struct("FolderRow",
                       {field("path", out.path), field("project", out.project).defaulted()});
}

// The same short form as PathRow, but with project as the only flag.
void write_json(json::Writer& w, const FolderRow& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field_if_true("project", v.project);
  w.end_object();
}

} // namespace core::shared

namespace core::shared::dump {

// No fallback index is given here, unlike kAgentState, so the table has no variant to stand in for
// an unlisted word.
constexpr std::string_view kDumpFormatNames[] = {"text", "html"};
constexpr json::Variants kDumpFormat{"DumpFormat", kDumpFormatNames};

bool read_json(json::Reader& r, DumpFormat& out) {
  return json::read_unit_enum(r, kDumpFormat, out);
}
void write_json(json::Writer& w, DumpFormat v) { json::write_unit_enum(w, kDumpFormat, v); }

} // namespace core::shared::dump
