#pragma once
// The session catalog: one entry per live terminal, enough to draw its tab and sidebar entry
// without subscribing to the terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/terminal/program_status.h"
#include "core/terminal/size.h"

namespace core::shared {

// The identity of a session.
struct SessionGroup {
  std::uint64_t id = 0;
  std::string name;

  bool operator==(const SessionGroup&) const = default;
  // "SessionGroup { id: 3, name: \"work\" }"
  std::string debug_string() const;
};

// Where in git a folder stands.
struct GitPlace {
  // The linked worktree that holds the folder; absent in the main worktree.
  std::optional<std::string> worktree;
  // The checked-out branch, or the first seven hex digits of a detached HEAD.
  std::string head;

  bool operator==(const GitPlace&) const = default;
  bool is_valid() const;
};

// 1 to 256 bytes of UTF-8 without C0 controls, DEL or C1 controls.
bool valid_git_name(std::string_view name);

// Unknown words read as Unknown.
enum class AgentState { Idle, Busy, Waiting, Shell, Unknown };

// A coding agent's state as it last reported it.
struct AgentTurn {
  AgentState state = AgentState::Unknown;
  // The agent's own time stamp of its last change, passed on unchanged; 0 when it gave none.
  std::uint64_t since = 0;
  std::optional<std::string> waiting_for;

  bool operator==(const AgentTurn&) const = default;
};

// One terminal in the catalog.
struct SessionInfo {
  std::uint64_t id = 0;
  SessionGroup group;
  std::string name;
  std::string title;
  std::optional<std::string> program;
  terminal::TerminalSize size;
  bool exited = false;
  std::optional<std::int32_t> exit_code;
  std::optional<GitPlace> git;
  bool kamal = false;
  // Kinds of block the terminal's folder offers: "terraform", "kamal", "workflows".
  std::vector<std::string> suggestions;
  std::optional<terminal::program_status::Summary> program_status;
  std::optional<std::string> folder;
  std::optional<AgentTurn> agent;

  bool operator==(const SessionInfo&) const = default;
};

// A fresh two-word name for a new session ("amber-badger"), drawn from the system's random source.
Result<std::string> random_session_name();
// The name that two random bytes pick: the low five bits of each index the two word lists.
std::string session_name_from(std::uint8_t adjective, std::uint8_t noun);

} // namespace core::shared
