/*
 * Reads and writes any server event as one externally tagged JSON value. Reading looks the name up
 * in a list built from the variant, then uses its index to pick a reader from a table of
 * functions, one per alternative. Writing visits the held alternative instead. Both sides choose
 * between struct, newtype and unit shape at compile time with the same two concepts, tested in the
 * same order, so a new event type needs no dispatch code here, only its place in the variant and
 * in the checked name list.
 */
#include "core/events/server_event.h"

#include <utility>

#include "core/json/json.h"
#include "core/json/variant_table.h"
#include "core/log/log.h"
#include "core/shared/shared_json.h"
#include "core/terminal/terminal_json.h"

namespace core::shared {

namespace {

const log::Target kLog("shared::events");

// Struct variants read and write their own fields; newtype variants carry one record in
// `value`; the one unit variant carries nothing.
template <class E>
concept HasFields = requires(E& e, json::VariantReader& v) {
  // Only read is tested, but write_json relies on the same concept, so an event with read must
  // also have write or the build fails.
  e.read(v);
};
// Tested after HasFields, so an event that has both read and a value member counts as a struct
// variant.
template <class E>
concept Carries = requires(E& e) {
  e.value;
};

template <class T> T& carried(T& v) { return v; }
template <class T> const T& carried(const T& v) { return v; }
// For a boxed record these overloads are the more specialized and win, so the JSON holds the
// record itself and shows no trace of the box.
template <class T> T& carried(workspace::Box<T>& v) { return *v; }
template <class T> const T& carried(const workspace::Box<T>& v) { return *v; }

// The position of a name is the index of its alternative: TerminalAttention is 0,
// ExecutionAccepted is 1. Name lookup and the reader table both rest on this.
constexpr auto kNames = json::variant_names<ServerEventVariant>();

// The wire order, spelled out once more so that a variant moved in the list cannot go unnoticed.
static_assert(json::names_are(kNames, {
    "TerminalAttention",
    "ExecutionAccepted",
    "Executions",
    "ExecutionRecord",
    "ExecutionOutput",
    "ExecutionInputAccepted",
    "ArtifactChunk",
    "Stopped",
    "ControlView",
    "ViewApplied",
    "ControlExecutionView",
    "ExecutionViewApplied",
    "ExecutionControl",
    "TerminalLifecycle",
    "Workspace",
    "Replica",
    "Welcome",
    "Clients",
    "ServerStatus",
    "Enrolled",
    "EnrollRefused",
    "TunnelOpened",
    "TunnelRefused",
    "Listening",
    "Catalog",
    "Created",
    "Snapshot",
    "Clipboard",
    "Detached",
    "Closed",
    "Error",
    "ProcessInfo",
    "FolderSet",
    "Moved",
    "Dump",
    "Folders",
    "WorkflowSourcesOpened",
    "WorkflowSourcesChanged",
    "WorkflowSourceTexts",
    "KamalOpened",
    "KamalProbe",
    "KamalLogLines",
    "KamalRunOutput",
    "KamalRunEnded",
    "PathsOpened",
    "Paths",
    "PathList",
    "Worktrees",
    "WorktreeSummary",
    "BranchSummary",
    "WorktreeCreated",
    "WorktreeSwitched",
    "RemovalChecked",
    "WorktreeRemoved",
    "BranchDeleted",
    "TagCreated",
    "WorktreeFiles",
    "WorktreeTexts",
    "WorktreeWritten",
    "HistoryOpened",
    "HistoryRows",
    "HistoryChanged",
    "HistoryWip",
    "HistoryRefs",
    "HistoryFound",
    "Commit",
    "FilesOpened",
    "FolderListed",
    "FileText",
    "FileBase",
    "FileWrite",
}));

constexpr json::Variants kVariants{"ServerEvent", kNames};

// Reads into a fresh event, so omitted fields keep their member initializers, and moves it into
// out only after success; a failed read leaves out holding what it held before.
template <class E> bool read_variant(json::VariantReader& v, ServerEventVariant& out) {
  E event{};
  if constexpr (HasFields<E>) {
    if (!event.read(v)) return false;
  } else if constexpr (Carries<E>) {
    if (!v.value(carried(event.value))) return false;
  } else if (!v.unit()) {
    return false;
  }
  out = std::move(event);
  return true;
}

constexpr auto kReaders =
    json::per_alternative<ServerEventVariant>([]<class E>() { return &read_variant<E>; });

} // namespace

// The exception specifications below must repeat those of the declarations, or the definitions do
// not compile.
ServerEvent::ServerEvent(const ServerEvent& other) = default;
ServerEvent::ServerEvent(ServerEvent&& other) noexcept(
    std::is_nothrow_move_constructible_v<ServerEventVariant>) = default;
ServerEvent& ServerEvent::operator=(const ServerEvent& other) = default;
ServerEvent& ServerEvent::operator=(ServerEvent&& other) noexcept(
    std::is_nothrow_move_assignable_v<ServerEventVariant>) = default;
ServerEvent::~ServerEvent() = default;

bool ServerEvent::operator==(const ServerEvent& other) const { return value == other.value; }

const std::array<std::string_view, kServerEventCount> kServerEventNames = kNames;

// For {"Closed":{"session_id":7}} the name is found at index 29, and entry 29 of kReaders reads
// the object into an event::Closed.
bool read_json(json::Reader& r, ServerEvent& out) {
  return r.read_enum(kVariants,
                     [&](json::VariantReader& v) { return kReaders[v.index()](v, out.value); });
}

void write_json(json::Writer& w, const ServerEvent& event) {
  std::visit(
      [&]<class E>(const E& e) {
        if constexpr (HasFields<E>) {
          w.begin_variant(E::kName);
          // The object is opened and closed here, so an event's write adds only its fields, and
          // one that adds none still yields an empty object.
          w.begin_object();
          e.write(w);
          w.end_object();
          w.end_variant();
        } else if constexpr (Carries<E>) {
          w.begin_variant(E::kName);
          w.value(carried(e.value));
          w.end_variant();
        } else {
          w.unit_variant(E::kName);
        }
      },
      event.value);
}

Result<ServerEvent> ServerEvent::deserialize(std::string_view payload) {
  return json::parse<ServerEvent>(payload);
}

Status ServerEvent::serialize(const ServerEvent& event, std::string& out) {
  return json::append(out, event);
}

// The fallback relies on serialize leaving the buffer as it was on failure: the Error event then
// stands where the event would have stood, not behind half of its text.
void ServerEvent::serialize_or_error(const ServerEvent& event, std::string& out) {
  Status written = serialize(event, out);
  if (written.ok()) return;
  // The error is moved out of written, which must not be used after this. The context names the
  // event that failed, both in the log and in what the window is told.
  const core::Error error =
      std::move(written).error().context(fmt::format("write the {} event", event.name()));
  kLog.error("{}", error.joined());
  // A text and a code can always be written.
  (void)serialize(event::Error::from(error), out);
}

} // namespace core::shared
