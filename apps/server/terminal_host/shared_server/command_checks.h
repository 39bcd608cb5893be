#pragma once
// Each command's own check, one overload per command type, defined beside the command's handler
// in the file of its family. The door (`validate_command`, validate.h) picks the overload once,
// before the command is queued; the handler never repeats it.
//
// A command with fields declares its check here, or that its fields need none (an overload
// giving `NeedsNoCheck`); a command type with fields and neither does not compile into the door.
// A command without fields needs nothing.
//
//   core::Status check(const core::shared::command::Input &input);   // terminal_typing.cpp
//   constexpr NeedsNoCheck check(const core::shared::command::Attach &) { return {}; }

#include "core/commands/client_command.h"
#include "core/error/result.h"

namespace terminal_host::shared_server {

// What a command declares when any value of its fields passes the door: its handler answers
// every one (an id that names nothing, a flag, a text it only passes on).
struct NeedsNoCheck {};

// --- terminal_creation.cpp
core::Status check(const core::shared::command::Create &create);
core::Status check(const core::shared::command::CreateTerminal &create);
// --- terminal_attachment.cpp
core::Status check(const core::shared::command::IdentifyView &identify);
constexpr NeedsNoCheck check(const core::shared::command::Attach &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::Detach &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::Resync &) { return {}; }
// --- terminal_typing.cpp
core::Status check(const core::shared::command::Input &input);
core::Status check(const core::shared::command::Resize &resize);
core::Status check(const core::shared::command::ResizeView &resize);
core::Status check(const core::shared::command::Select &select);
// --- terminal_layout.cpp
core::Status check(const core::shared::command::Rename &rename);
core::Status check(const core::shared::command::RenameSession &rename);
core::Status check(const core::shared::command::SetDefaultFolder &folder);
// A terminal's folder is refused by its handler, before the host looks for the terminal.
constexpr NeedsNoCheck check(const core::shared::command::SetFolder &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::SaveView &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::SaveLayout &) { return {}; }
// --- manager_host.cpp
constexpr NeedsNoCheck check(const core::shared::command::SetExecutionControl &) { return {}; }

// --- execution_commands.cpp
core::Status check(const core::shared::command::StartExecution &start);
constexpr NeedsNoCheck check(const core::shared::command::GetExecution &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::FindExecution &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::ReadExecutionOutput &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::StopExecution &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::WriteExecutionInput &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::CloseExecutionInput &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::ReadArtifact &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::ControlExecutionView &) { return {}; }

// --- waiting_commands.cpp
constexpr NeedsNoCheck check(const core::shared::command::Close &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::Stop &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::DeleteSession &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::MoveBlocks &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::ProcessInfo &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::Dump &) { return {}; }

// --- dispatch.cpp
constexpr NeedsNoCheck check(const core::shared::command::Enroll &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::ReportView &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::ControlView &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::ViewApplied &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::ExecutionViewApplied &) { return {}; }

// --- command_handler.cpp
constexpr NeedsNoCheck check(const core::shared::command::WatchExecution &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::UnwatchExecution &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::ListListening &) { return {}; }

// --- connection.cpp: the first command of a connection (a second one is refused before this).
constexpr NeedsNoCheck check(const core::shared::command::Hello &) { return {}; }
// --- tunnel.cpp
core::Status check(const core::shared::command::OpenTunnel &open);

// --- connection_worktrees.cpp
core::Status check(const core::shared::command::ListWorktrees &list);
core::Status check(const core::shared::command::CreateWorktree &create);
core::Status check(const core::shared::command::SwitchWorktree &change);
core::Status check(const core::shared::command::CheckRemoval &removal);
core::Status check(const core::shared::command::RemoveWorktree &remove);
core::Status check(const core::shared::command::DeleteBranch &remove);
core::Status check(const core::shared::command::CreateTag &tag);

// --- views/searches_commands.cpp
core::Status check(const core::shared::command::FindFolders &find);
core::Status check(const core::shared::command::OpenPaths &open);
core::Status check(const core::shared::command::FindPaths &find);
// --- views/files_commands.cpp
core::Status check(const core::shared::command::OpenFiles &open);
core::Status check(const core::shared::command::ListFolder &list);
core::Status check(const core::shared::command::ForgetFolder &forget);
core::Status check(const core::shared::command::ReadFile &read);
core::Status check(const core::shared::command::BeginFileWrite &begin);
core::Status check(const core::shared::command::FileWriteChunk &chunk);
constexpr NeedsNoCheck check(const core::shared::command::CloseFiles &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::CommitFileWrite &) { return {}; }
// --- views/diffs_commands.cpp
core::Status check(const core::shared::command::OpenWorktreeDiff &open);
core::Status check(const core::shared::command::ReadWorktreeTexts &read);
core::Status check(const core::shared::command::SetWorktreeIndexText &set);
core::Status check(const core::shared::command::StageWorktreeFiles &stage);
core::Status check(const core::shared::command::RestoreWorktreeFile &restore);
constexpr NeedsNoCheck check(const core::shared::command::CloseWorktreeDiff &) { return {}; }
// --- views/histories_commands.cpp
core::Status check(const core::shared::command::OpenHistory &open);
core::Status check(const core::shared::command::FindHistory &find);
core::Status check(const core::shared::command::ReadHistory &read);
core::Status check(const core::shared::command::ReadCommit &read);
core::Status check(const core::shared::command::OpenCommitDiff &open);
core::Status check(const core::shared::command::OpenBranchDiff &open);
constexpr NeedsNoCheck check(const core::shared::command::ReadHistoryRefs &) { return {}; }
constexpr NeedsNoCheck check(const core::shared::command::CloseHistory &) { return {}; }
// --- views/sources_commands.cpp
core::Status check(const core::shared::command::OpenWorkflowSources &open);
core::Status check(const core::shared::command::ReadWorkflowSources &read);
core::Status check(const core::shared::command::WatchWorkflowSources &watch);
constexpr NeedsNoCheck check(const core::shared::command::CloseWorkflowSources &) { return {}; }
// --- views/kamal_commands.cpp
core::Status check(const core::shared::command::OpenKamal &open);
core::Status check(const core::shared::command::WatchKamal &watch);
core::Status check(const core::shared::command::OpenKamalLogs &logs);
core::Status check(const core::shared::command::RunKamal &run);
constexpr NeedsNoCheck check(const core::shared::command::CloseKamalLogs &) { return {}; }

} // namespace terminal_host::shared_server
