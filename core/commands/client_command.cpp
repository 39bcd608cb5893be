#include "core/commands/client_command.h"

#include <utility>

#include "core/json/json.h"

namespace core::shared {

namespace {

template <class C>
concept HasFields = requires(C& c, json::VariantReader& v) {
  c.read(v);
};

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> names_of(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, ClientCommandVariant>::kName...};
}

constexpr auto kNames = names_of(std::make_index_sequence<kClientCommandCount>{});

constexpr bool names_are(std::initializer_list<std::string_view> expected) {
  std::size_t i = 0;
  for (std::string_view name : expected)
    if (kNames[i++] != name) return false;
  return i == kNames.size();
}

// The wire order, spelled out once more so that a variant moved in the list cannot go unnoticed.
static_assert(names_are({
    "StartExecution",
    "ListExecutions",
    "GetExecution",
    "FindExecution",
    "ReadExecutionOutput",
    "StopExecution",
    "WatchExecution",
    "UnwatchExecution",
    "WriteExecutionInput",
    "CloseExecutionInput",
    "ReadArtifact",
    "ReportView",
    "ControlView",
    "ViewApplied",
    "ControlExecutionView",
    "ExecutionViewApplied",
    "SetExecutionControl",
    "GetClients",
    "GetServerStatus",
    "WatchLifecycle",
    "IdentifyView",
    "Select",
    "ResizeView",
    "GetWorkspace",
    "SaveView",
    "SaveLayout",
    "Resync",
    "Hello",
    "Enroll",
    "List",
    "Create",
    "CreateTerminal",
    "Attach",
    "Detach",
    "Input",
    "Resize",
    "Rename",
    "Close",
    "Stop",
    "DeleteSession",
    "RenameSession",
    "MoveBlocks",
    "ProcessInfo",
    "Dump",
    "SetFolder",
    "FindFolders",
    "OpenPaths",
    "FindPaths",
    "ClosePaths",
    "OpenWorkflowSources",
    "ReadWorkflowSources",
    "CloseWorkflowSources",
    "WatchWorkflowSources",
    "OpenKamal",
    "WatchKamal",
    "OpenKamalLogs",
    "CloseKamalLogs",
    "RunKamal",
    "SetDefaultFolder",
    "ListWorktrees",
    "StopWorktrees",
    "CreateWorktree",
    "SwitchWorktree",
    "CheckRemoval",
    "RemoveWorktree",
    "DeleteBranch",
    "CreateTag",
    "OpenWorktreeDiff",
    "ReadWorktreeTexts",
    "CloseWorktreeDiff",
    "SetWorktreeIndexText",
    "StageWorktreeFiles",
    "RestoreWorktreeFile",
    "OpenHistory",
    "ReadHistoryRefs",
    "FindHistory",
    "ReadHistory",
    "CloseHistory",
    "ReadCommit",
    "OpenCommitDiff",
    "OpenBranchDiff",
    "OpenFiles",
    "ListFolder",
    "ForgetFolder",
    "ReadFile",
    "CloseFiles",
    "BeginFileWrite",
    "FileWriteChunk",
    "CommitFileWrite",
    "OpenTunnel",
    "ListListening",
}));

constexpr json::Variants kVariants{"ClientCommand", kNames};

template <class C> bool read_variant(json::VariantReader& v, ClientCommandVariant& out) {
  C command{};
  if constexpr (HasFields<C>) {
    if (!command.read(v)) return false;
  } else if (!v.unit()) {
    return false;
  }
  out = std::move(command);
  return true;
}

using ReadVariant = bool (*)(json::VariantReader&, ClientCommandVariant&);

template <std::size_t... I>
constexpr std::array<ReadVariant, sizeof...(I)> readers_of(std::index_sequence<I...>) {
  return {&read_variant<std::variant_alternative_t<I, ClientCommandVariant>>...};
}

constexpr auto kReaders = readers_of(std::make_index_sequence<kClientCommandCount>{});

} // namespace

const std::array<std::string_view, kClientCommandCount> kClientCommandNames = kNames;

bool read_json(json::Reader& r, ClientCommand& out) {
  return r.read_enum(kVariants,
                     [&](json::VariantReader& v) { return kReaders[v.index()](v, out.value); });
}

void write_json(json::Writer& w, const ClientCommand& command) {
  std::visit(
      [&]<class C>(const C& c) {
        if constexpr (HasFields<C>) {
          w.begin_variant(C::kName);
          w.begin_object();
          c.write(w);
          w.end_object();
          w.end_variant();
        } else {
          w.unit_variant(C::kName);
        }
      },
      command.value);
}

Result<ClientCommand> ClientCommand::deserialize(std::string_view payload) {
  return json::parse<ClientCommand>(payload);
}

Status ClientCommand::serialize(const ClientCommand& command, std::string& out) {
  return json::append(out, command);
}

} // namespace core::shared
