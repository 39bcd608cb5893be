#pragma once
// Which part of the service serves each route a command declares on its type
// (core/commands/command_route.h), and what the dispatcher answers a command that reached it
// although another part serves it. The connection's command loop reads a command's handling from
// `core::shared::handling` and hands the command to the part its route names; nothing else in the
// service asks which command it holds to decide where it goes.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/commands/client_command.h"

namespace terminal_host::shared_server {

using core::shared::Route;

enum class Part {
  // The connection's command loop itself: execution watches, lifecycle, listening ports.
  loop,
  // The connection's worktree service (ConnectionWorktrees).
  worktrees,
  // The window's views (ConnectionViews), on the command stream as on the search stream.
  views,
  // Host-wide commands, carried out by the dispatcher (dispatch.h).
  host,
  // The connection's share of the sessions (ConnectionSessions): terminals and managed runs.
  sessions,
  // Work that waits on terminals, started by the host (SessionHost::waits_on_terminals).
  waiting,
  // The connection's reader and its streams: never a command after the connection opened.
  opening,
};

constexpr Part part_of(Route route) {
  switch (route) {
  case Route::terminal:
  case Route::executions:
    return Part::sessions;
  case Route::waits_on_terminals:
    return Part::waiting;
  case Route::host:
    return Part::host;
  case Route::execution_watch:
  case Route::lifecycle:
  case Route::listening:
    return Part::loop;
  case Route::worktrees:
    return Part::worktrees;
  case Route::searches:
  case Route::workflow_sources:
  case Route::kamal:
  case Route::worktree_diffs:
  case Route::histories:
  case Route::files:
    return Part::views;
  case Route::hello:
  case Route::tunnel:
    return Part::opening;
  }
  return Part::sessions;
}

// The views serve exactly the routes whose commands travel on the search stream.
static_assert([] {
  for (std::size_t i = 0; i < core::shared::kRouteCount; ++i) {
    const auto route = static_cast<Route>(i);
    if ((part_of(route) == Part::views) != core::shared::is_view_route(route)) return false;
  }
  return true;
}());

// What the dispatcher answers a command served by the loop, its views or worktrees, or on a
// stream of its own; none for the routes it carries out or hands on.
constexpr std::optional<std::string_view> refusal(Route route) {
  switch (route) {
  case Route::execution_watch:
    return "an execution watch belongs to its connection";
  case Route::lifecycle:
    return "lifecycle subscriptions belong to their connection";
  case Route::hello:
    return "duplicate HELLO";
  case Route::searches:
    return "a search is not a command";
  case Route::workflow_sources:
    return "a workflow source snapshot is not a command";
  case Route::kamal:
    return "a Kamal block is not a command";
  case Route::worktrees:
    return "worktrees are not a command";
  case Route::worktree_diffs:
    return "a worktree's diff is not a command";
  case Route::histories:
    return "a history is not a command";
  case Route::files:
    return "a Files block is not a command";
  case Route::tunnel:
    return "a tunnel opens on a stream of its own";
  case Route::listening:
    return "a list of ports is not a command";
  case Route::terminal:
  case Route::waits_on_terminals:
  case Route::executions:
  case Route::host:
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace terminal_host::shared_server
