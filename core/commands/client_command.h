#pragma once
// ClientCommand: every request a window sends to a host, as one JSON text per frame payload.
//
// 91 variants in a fixed order; a variant's index is its place in that order, which the host's
// per-variant dispatch and checks use (the wire carries only names). A variant without fields is
// its name as a string ("List"); one with fields is an object with one member, its name, holding
// the fields by name ({"Attach":{"session_id":7}}). Readers also take {"List":null} and a
// variant's fields as an array in declaration order ({"Attach":[7]}); the writer never does.
//
//   auto command = ClientCommand::deserialize(payload);   // Result<ClientCommand>
//   std::visit([](const auto& c) { ... }, command->value);
//   ClientCommand::serialize(ClientCommand{command::Attach{7}}, frame_text);

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/commands/command_route.h"
#include "core/commands/connection_commands.h"
#include "core/commands/diff_commands.h"
#include "core/commands/execution_commands.h"
#include "core/commands/files_commands.h"
#include "core/commands/folder_commands.h"
#include "core/commands/history_commands.h"
#include "core/commands/kamal_commands.h"
#include "core/commands/session_commands.h"
#include "core/commands/view_commands.h"
#include "core/commands/workflow_commands.h"
#include "core/commands/worktree_commands.h"
#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::shared {

// In index order.
using ClientCommandVariant = std::variant<
    command::StartExecution, command::ListExecutions, command::GetExecution, command::FindExecution,
    command::ReadExecutionOutput, command::StopExecution, command::WatchExecution,
    command::UnwatchExecution, command::WriteExecutionInput, command::CloseExecutionInput,
    command::ReadArtifact, command::ReportView, command::ControlView, command::ViewApplied,
    command::ControlExecutionView, command::ExecutionViewApplied, command::SetExecutionControl,
    command::GetClients, command::GetServerStatus, command::WatchLifecycle, command::IdentifyView,
    command::Select, command::ResizeView, command::GetWorkspace, command::SaveView,
    command::SaveLayout, command::Resync, command::Hello, command::Enroll, command::List,
    command::Create, command::CreateTerminal, command::Attach, command::Detach, command::Input,
    command::Resize, command::Rename, command::Close, command::Stop, command::DeleteSession,
    command::RenameSession, command::MoveBlocks, command::ProcessInfo, command::Dump,
    command::SetFolder, command::FindFolders, command::OpenPaths, command::FindPaths,
    command::ClosePaths, command::OpenWorkflowSources, command::ReadWorkflowSources,
    command::CloseWorkflowSources, command::WatchWorkflowSources, command::OpenKamal,
    command::WatchKamal, command::OpenKamalLogs, command::CloseKamalLogs, command::RunKamal,
    command::SetDefaultFolder, command::ListWorktrees, command::StopWorktrees,
    command::CreateWorktree, command::SwitchWorktree, command::CheckRemoval,
    command::RemoveWorktree, command::DeleteBranch, command::CreateTag, command::OpenWorktreeDiff,
    command::ReadWorktreeTexts, command::CloseWorktreeDiff, command::SetWorktreeIndexText,
    command::StageWorktreeFiles, command::RestoreWorktreeFile, command::OpenHistory,
    command::ReadHistoryRefs, command::FindHistory, command::ReadHistory, command::CloseHistory,
    command::ReadCommit, command::OpenCommitDiff, command::OpenBranchDiff, command::OpenFiles,
    command::ListFolder, command::ForgetFolder, command::ReadFile, command::CloseFiles,
    command::BeginFileWrite, command::FileWriteChunk, command::CommitFileWrite, command::OpenTunnel,
    command::ListListening>;

inline constexpr std::size_t kClientCommandCount = std::variant_size_v<ClientCommandVariant>;

// The variant names in index order, as the unknown-variant error lists them.
extern const std::array<std::string_view, kClientCommandCount> kClientCommandNames;

struct ClientCommand {
  ClientCommandVariant value;

  ClientCommand() = default;
  template <class C>
  requires std::is_constructible_v<ClientCommandVariant, C&&> ClientCommand(C&& c)
      : value(std::forward<C>(c)) {}

  std::size_t index() const { return value.index(); }
  std::string_view name() const { return kClientCommandNames[value.index()]; }
  // Copying, moving, destroying and comparing are compiled once, in this module: each visits
  // every alternative, and inline they were compiled again in each file that holds a command.
  ClientCommand(const ClientCommand& other);
  ClientCommand(ClientCommand&& other) noexcept(
      std::is_nothrow_move_constructible_v<ClientCommandVariant>);
  ClientCommand& operator=(const ClientCommand& other);
  ClientCommand& operator=(ClientCommand&& other) noexcept(
      std::is_nothrow_move_assignable_v<ClientCommandVariant>);
  ~ClientCommand();
  bool operator==(const ClientCommand& other) const;

  // One command from a whole payload: only whitespace may surround it. The error's text is the
  // reader's ("missing field `session_id` at line 1 column 12"); callers add their context.
  static Result<ClientCommand> deserialize(std::string_view payload);
  // Appends the compact text. Fails only when a nested record cannot be written; the buffer is
  // then left as it was.
  static Status serialize(const ClientCommand& command, std::string& out);
};

// The JSON kit's hooks (json::parse<ClientCommand>, json::append).
bool read_json(json::Reader& r, ClientCommand& out);
void write_json(json::Writer& w, const ClientCommand& command);

// Whether the command travels on a connection's search stream, the second stream a window opens
// for its searches and views (folders and paths, workflow sources, Kamal, worktree diffs,
// histories, Files blocks and file saves); every other command keeps to the command stream. A
// command type that belongs there says so itself with `static constexpr bool kSearch = true;`,
// so adding or reordering variants moves no command to the other stream.
bool is_search_command(const ClientCommand& command);

// How the host handles the command (core/commands/command_route.h): the table derived from each
// type's `kRoute` and flags, so adding or reordering variants changes no command's handling.
// The commands of the search stream are exactly those of the window's views.
const Handling &handling(const ClientCommand &command);

} // namespace core::shared
