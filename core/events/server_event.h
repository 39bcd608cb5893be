#pragma once
// ServerEvent: every message a host sends to its windows, as one JSON text per frame payload.
// The host writes them; the native client reads them.
//
// 71 variants in a fixed order; the wire carries only names, and the order is the one in which
// the unknown-variant error lists them. Three shapes, externally tagged:
//   unit     TunnelOpened               "TunnelOpened" (also read from {"TunnelOpened":null})
//   newtype  Snapshot, Workspace, ...   {"Snapshot":{…the carried record…}}
//   struct   Closed, Welcome, ...       {"Closed":{"session_id":7}}
// A struct variant's fields are written in declaration order, leaving out what each event says
// (false flags, absent options, empty lists, zero counts); a variant with nothing to write is
// {"PathsOpened":{}}. Readers also take a struct variant's fields as an array in that order,
// where trailing fields with a default may be cut off ({"Moved":[1,2,3,4]}).
//
//   auto event = ServerEvent::deserialize(payload);   // Result<ServerEvent>
//   std::visit([](const auto& e) { ... }, event->value);
//   ServerEvent::serialize(ServerEvent{event::Closed{7}}, frame_text);

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/error/result.h"
#include "core/events/connection_events.h"
#include "core/events/execution_events.h"
#include "core/events/files_events.h"
#include "core/events/history_events.h"
#include "core/events/kamal_events.h"
#include "core/events/session_events.h"
#include "core/events/welcome.h"
#include "core/events/workflow_events.h"
#include "core/events/worktree_events.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::shared {

// In index order.
using ServerEventVariant = std::variant<
    event::TerminalAttention, event::ExecutionAccepted, event::Executions, event::ExecutionRecord,
    event::ExecutionOutput, event::ExecutionInputAccepted, event::ArtifactChunk, event::Stopped,
    event::ControlView, event::ViewApplied, event::ControlExecutionView,
    event::ExecutionViewApplied, event::ExecutionControl, event::TerminalLifecycle,
    event::Workspace, event::Replica, event::Welcome, event::Clients, event::ServerStatus,
    event::Enrolled, event::EnrollRefused, event::TunnelOpened, event::TunnelRefused,
    event::Listening, event::Catalog, event::Created, event::Snapshot, event::Clipboard,
    event::Detached, event::Closed, event::Error, event::ProcessInfo, event::FolderSet,
    event::Moved, event::Dump, event::Folders, event::WorkflowSourcesOpened,
    event::WorkflowSourcesChanged, event::WorkflowSourceTexts, event::KamalOpened,
    event::KamalProbe, event::KamalLogLines, event::KamalRunOutput, event::KamalRunEnded,
    event::PathsOpened, event::Paths, event::PathList, event::Worktrees, event::WorktreeSummary,
    event::BranchSummary, event::WorktreeCreated, event::WorktreeSwitched, event::RemovalChecked,
    event::WorktreeRemoved, event::BranchDeleted, event::TagCreated, event::WorktreeFiles,
    event::WorktreeTexts, event::WorktreeWritten, event::HistoryOpened, event::HistoryRows,
    event::HistoryChanged, event::HistoryWip, event::HistoryRefs, event::HistoryFound,
    event::Commit, event::FilesOpened, event::FolderListed, event::FileText, event::FileBase,
    event::FileWrite>;

inline constexpr std::size_t kServerEventCount = std::variant_size_v<ServerEventVariant>;

// The variant names in index order, as the unknown-variant error lists them.
extern const std::array<std::string_view, kServerEventCount> kServerEventNames;

struct ServerEvent {
  ServerEventVariant value;

  ServerEvent() = default;
  template <class E>
  requires std::is_constructible_v<ServerEventVariant, E&&> ServerEvent(E&& e)
      : value(std::forward<E>(e)) {}

  std::size_t index() const { return value.index(); }
  std::string_view name() const { return kServerEventNames[value.index()]; }
  // Copying, moving, destroying and comparing are compiled once, in this module: each visits
  // every alternative, and inline they were compiled again in each file that holds an event.
  ServerEvent(const ServerEvent& other);
  ServerEvent(ServerEvent&& other) noexcept(
      std::is_nothrow_move_constructible_v<ServerEventVariant>);
  ServerEvent& operator=(const ServerEvent& other);
  ServerEvent& operator=(ServerEvent&& other) noexcept(
      std::is_nothrow_move_assignable_v<ServerEventVariant>);
  ~ServerEvent();
  bool operator==(const ServerEvent& other) const;

  // One event from a whole payload: only whitespace may surround it. The error's text is the
  // reader's ("missing field `session_id` at line 1 column 12"); the frame reader adds its
  // context.
  static Result<ServerEvent> deserialize(std::string_view payload);
  // Appends the compact text. Fails only when a carried record cannot be written (a Workspace
  // holding a block of a kind this build does not know); the buffer is then left as it was.
  static Status serialize(const ServerEvent& event, std::string& out);
  // For senders: appends the event, or, when it cannot be written, logs the failure as an error
  // and appends in its place the Error event that tells the window why. An event is never
  // skipped without a word.
  static void serialize_or_error(const ServerEvent& event, std::string& out);
};

// The JSON kit's hooks (json::parse<ServerEvent>, json::append).
bool read_json(json::Reader& r, ServerEvent& out);
void write_json(json::Writer& w, const ServerEvent& event);

} // namespace core::shared
