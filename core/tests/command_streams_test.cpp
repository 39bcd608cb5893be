// Which stream each command travels on. Whoever adds a command adds its row here, and so says
// where it goes; a command whose type's mark disagrees with its row fails the test.

#include "core/commands/client_command.h"
#include "core/json/variant_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace core::shared {
namespace command_streams_test {

// Every command by name, and whether it travels on the search stream.
const std::vector<std::pair<std::string_view, bool>> kStreams = {
    {"StartExecution", false},
    {"ListExecutions", false},
    {"GetExecution", false},
    {"FindExecution", false},
    {"ReadExecutionOutput", false},
    {"StopExecution", false},
    {"WatchExecution", false},
    {"UnwatchExecution", false},
    {"WriteExecutionInput", false},
    {"CloseExecutionInput", false},
    {"ReadArtifact", false},
    {"ReportView", false},
    {"ControlView", false},
    {"ViewApplied", false},
    {"ControlExecutionView", false},
    {"ExecutionViewApplied", false},
    {"SetExecutionControl", false},
    {"GetClients", false},
    {"GetServerStatus", false},
    {"WatchLifecycle", false},
    {"IdentifyView", false},
    {"Select", false},
    {"ResizeView", false},
    {"GetWorkspace", false},
    {"SaveView", false},
    {"SaveLayout", false},
    {"Resync", false},
    {"Hello", false},
    {"Enroll", false},
    {"List", false},
    {"Create", false},
    {"CreateTerminal", false},
    {"Attach", false},
    {"Detach", false},
    {"Input", false},
    {"Resize", false},
    {"Rename", false},
    {"Close", false},
    {"Stop", false},
    {"DeleteSession", false},
    {"RenameSession", false},
    {"MoveBlocks", false},
    {"ProcessInfo", false},
    {"Dump", false},
    {"SetFolder", false},
    {"FindFolders", true},
    {"OpenPaths", true},
    {"FindPaths", true},
    {"ClosePaths", true},
    {"OpenWorkflowSources", true},
    {"ReadWorkflowSources", true},
    {"CloseWorkflowSources", true},
    {"WatchWorkflowSources", true},
    {"OpenKamal", true},
    {"WatchKamal", true},
    {"OpenKamalLogs", true},
    {"CloseKamalLogs", true},
    {"RunKamal", true},
    {"SetDefaultFolder", false},
    {"ListWorktrees", false},
    {"StopWorktrees", false},
    {"CreateWorktree", false},
    {"SwitchWorktree", false},
    {"CheckRemoval", false},
    {"RemoveWorktree", false},
    {"DeleteBranch", false},
    {"CreateTag", false},
    {"OpenWorktreeDiff", true},
    {"ReadWorktreeTexts", true},
    {"CloseWorktreeDiff", true},
    {"SetWorktreeIndexText", true},
    {"StageWorktreeFiles", true},
    {"RestoreWorktreeFile", true},
    {"OpenHistory", true},
    {"ReadHistoryRefs", true},
    {"FindHistory", true},
    {"ReadHistory", true},
    {"CloseHistory", true},
    {"ReadCommit", true},
    {"OpenCommitDiff", true},
    {"OpenBranchDiff", true},
    {"OpenFiles", true},
    {"ListFolder", true},
    {"ForgetFolder", true},
    {"ReadFile", true},
    {"CloseFiles", true},
    {"BeginFileWrite", true},
    {"FileWriteChunk", true},
    {"CommitFileWrite", true},
    {"OpenTunnel", false},
    {"ListListening", false},
};

// Checks the table and the command variant against each other in both directions. The rows go into
// a map, each command type looks up its row by name and removes it, and whatever remains names no
// command. A renamed command therefore fails twice: its new name has no row, and its old row is
// not a command.
TEST(CommandStreams, EveryCommandTravelsWhereItsRowSays) {
  std::map<std::string_view, bool> search;
  for (const auto& [name, travels] : kStreams) {
    // emplace keeps the first row and reports false for a repeat, so a second row cannot silently
    // override the first. Being an EXPECT, it lets the remaining rows be checked too.
    EXPECT_TRUE(search.emplace(name, travels).second) << name << " has two rows";
  }
  // Builds one command for each alternative of the variant, so a newly added type is covered
  // without touching this test. The type must be default constructible, and its fields hold only
  // their initial values here; the stream is thus checked for the type, not for particular
  // contents.
  const auto every =
      json::per_alternative<ClientCommandVariant>([]<class C>() { return ClientCommand(C{}); });
  for (const ClientCommand& command : every) {
    const auto row = search.find(command.name());
    if (row == search.end()) {
      ADD_FAILURE() << command.name() << " has no row";
      // There is no row to read or erase here, and end() must not be dereferenced; the other
      // commands are still checked.
      continue;
    }
    EXPECT_EQ(is_search_command(command), row->second) << command.name();
    // Erasing comes last because it invalidates the iterator that the comparison reads.
    search.erase(row);
  }
  // Must run after the loop above, when only the rows that no command claimed are left.
  for (const auto& [name, travels] : search) {
    ADD_FAILURE() << name << " is not a command";
  }
}

} // namespace command_streams_test
} // namespace core::shared
