/*
 * Reads and writes ClientCommand as JSON and tells how a command is routed, using tables built at
 * compile time with one entry per variant alternative. Names, readers, stream flags and handling
 * all follow the variant's order, so a single index serves them all. Reading goes from the name to
 * its index to a typed reader; writing visits the alternative held. The tables are constant, so
 * lookups need no lock.
 */
#include "core/commands/client_command.h"

#include <utility>

#include "core/json/json.h"
#include "core/json/variant_table.h"

namespace core::shared {

namespace {

// Reading and writing both branch on this test, so a type with `read` must also have `write`. One
// without, such as GetClients, travels as its bare name.
template <class C>
concept HasFields = requires(C& c, json::VariantReader& v) {
  c.read(v);
};

constexpr auto kNames = json::variant_names<ClientCommandVariant>();

// The wire order, spelled out once more so that a variant moved in the list cannot go unnoticed.
static_assert(json::names_are(kNames, {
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

// Reads into a local command and assigns it only on success, so a failed read leaves `out` with
// its former value.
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

// The instantiations share one signature, so a runtime index can pick the typed reader from an
// array of plain function pointers.
constexpr auto kReaders =
    json::per_alternative<ClientCommandVariant>([]<class E>() { return &read_variant<E>; });

// A type that doesn't declare `kSearch` counts as false.
constexpr auto kSearch = json::per_alternative<ClientCommandVariant>([]<class C>() {
  if constexpr (requires { C::kSearch; }) {
    return C::kSearch;
  } else {
    return false;
  }
});

constexpr auto kHandling =
    json::per_alternative<ClientCommandVariant>([]<class C>() { return handling_of<C>(); });

// Checks both directions while compiling: a view route without `kSearch` stops the build, and so
// does `kSearch` on a route such as Route::host. GetClients passes with false on both sides.
static_assert(
    [] {
      for (std::size_t i = 0; i < kClientCommandCount; ++i)
        if (kSearch[i] != is_view_route(kHandling[i].route)) return false;
      return true;
    }(),
    "a command travels on the search stream exactly when a view serves it");

} // namespace

ClientCommand::ClientCommand(const ClientCommand& other) = default;
ClientCommand::ClientCommand(ClientCommand&& other) noexcept(
    std::is_nothrow_move_constructible_v<ClientCommandVariant>) = default;
ClientCommand& ClientCommand::operator=(const ClientCommand& other) = default;
ClientCommand& ClientCommand::operator=(ClientCommand&& other) noexcept(
    std::is_nothrow_move_assignable_v<ClientCommandVariant>) = default;
ClientCommand::~ClientCommand() = default;

bool ClientCommand::operator==(const ClientCommand& other) const { return value == other.value; }

// Copied from a constant, so it is filled in before any dynamic initializer runs.
const std::array<std::string_view, kClientCommandCount> kClientCommandNames = kNames;

bool is_search_command(const ClientCommand& command) {
  // A variant left valueless by a throwing assignment has no stream.
  const std::size_t i = command.index();
  // A valueless variant's index is the largest size_t, so the bound check fails first and the
  // table isn't read out of range.
  return i < kClientCommandCount && kSearch[i];
}

const Handling &handling(const ClientCommand &command) {
  // A variant left valueless by a throwing assignment has no handling of its own.
  static constexpr Handling kNone{};
  const std::size_t i = command.index();
  // Both tables are static, so the reference stays valid for the life of the program. The fallback
  // is Route::terminal with every flag false.
  return i < kClientCommandCount ? kHandling[i] : kNone;
}

bool read_json(json::Reader& r, ClientCommand& out) {
  // The names are in variant order, so the name's index also selects the reader: "GetClients"
  // gives 17, and kReaders[17] reads a GetClients.
  return r.read_enum(kVariants,
                     [&](json::VariantReader& v) { return kReaders[v.index()](v, out.value); });
}

// Resync{7} becomes {"Resync":{"session_id":7}}, while GetClients becomes just "GetClients".
// std::visit throws when the variant is valueless.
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
