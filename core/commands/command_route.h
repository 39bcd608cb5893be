#pragma once
// How a host handles a command, declared on the command's type beside its `kName` and `kSearch`:
// its route (the part of the host that serves it) and the few ways it is carried out that the
// connection's command loop must know before it starts one. The one place a command says this:
// the host reads it from the table `handling(command)` derives from these declarations.
//
//   struct Create {
//     static constexpr std::string_view kName = "Create";
//     static constexpr Route kRoute = Route::terminal;
//     static constexpr bool kBeside = true;
//     static constexpr bool kCreatesTerminal = true;
//     ...
//   };
//
// A flag left out is false. A command type without `kRoute` does not compile into ClientCommand.

#include <cstddef>
#include <cstdint>

namespace core::shared {

enum class Route : std::uint8_t {
  // The connection's own share of the sessions: terminals, its subscriptions and view, layout.
  terminal,
  // Work that waits on terminals' owners (close, stop, delete, move, process, dump).
  waits_on_terminals,
  // Managed runs.
  executions,
  // Host-wide: clients and their views, the host's status, enrollment, the workspace.
  host,
  // Served by the connection's command loop itself.
  execution_watch,
  lifecycle,
  listening,
  // The connection's worktree service.
  worktrees,
  // The window's views, on either stream (`kSearch`).
  searches,
  workflow_sources,
  kamal,
  worktree_diffs,
  histories,
  files,
  // Opens a connection or a stream: never a command on the command stream.
  hello,
  tunnel,
};

inline constexpr std::size_t kRouteCount = static_cast<std::size_t>(Route::tunnel) + 1;

// The routes of the window's views: their commands travel on the search stream (`kSearch`).
constexpr bool is_view_route(Route route) {
  switch (route) {
  case Route::searches:
  case Route::workflow_sources:
  case Route::kamal:
  case Route::worktree_diffs:
  case Route::histories:
  case Route::files:
    return true;
  default:
    return false;
  }
}

struct Handling {
  Route route = Route::terminal;
  // May wait long (on another window, the machine description, a new terminal): runs beside the
  // connection's command loop, which goes on with output meanwhile; the commands after it wait
  // behind it (those that apply while another waits apply at once, their answers held) so that
  // answers keep the order of the commands.
  bool beside = false;
  // Applies at once while another command waits (its answer waits its turn).
  bool while_waiting = false;
  // The client is sent the workspace after it, also when unchanged.
  bool wants_workspace = false;
  // Its answer is a new terminal.
  bool creates_terminal = false;
  // The terminal it names gets a full frame next.
  bool fresh_frame = false;
  // Comes with every keystroke: logged only at trace level.
  bool frequent = false;
};

template <class C> consteval Handling handling_of() {
  static_assert(
      requires { C::kRoute; }, "a command type declares its route: kRoute");
  Handling h;
  h.route = C::kRoute;
  if constexpr (requires { C::kBeside; }) h.beside = C::kBeside;
  if constexpr (requires { C::kWhileWaiting; }) h.while_waiting = C::kWhileWaiting;
  if constexpr (requires { C::kWantsWorkspace; }) h.wants_workspace = C::kWantsWorkspace;
  if constexpr (requires { C::kCreatesTerminal; }) h.creates_terminal = C::kCreatesTerminal;
  if constexpr (requires { C::kFreshFrame; }) h.fresh_frame = C::kFreshFrame;
  if constexpr (requires { C::kFrequent; }) h.frequent = C::kFrequent;
  return h;
}

} // namespace core::shared
