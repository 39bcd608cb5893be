#pragma once
// ClaudeFolder: what a terminal learns from the files of a Claude Code agent running in its
// foreground. The agent keeps a session file named after its pid in its configuration folder
// ("<config>/sessions/<pid>.json") and a conversation log of JSON lines
// ("<config>/projects/<project>/<session id>.jsonl") whose lines record its working folder under
// "cwd". For such a process the terminal's program folder is the last cwd of that log, and the
// agent's turn comes from the session file. Those files are only ever read.
//
// Not thread-safe: its owner handle keeps it behind a mutex, and every call does blocking file
// reads with that mutex held. Nothing here reports errors: what cannot be read, parsed or
// accepted is an absent result.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/shared/catalog.h"

namespace terminal_host::sessions {

class ClaudeFolder {
public:
  // `state_dir`: the daemon's state folder, whose shell identity may give the terminals' shells
  // their own Claude Code configuration folder.
  explicit ClaudeFolder(std::optional<std::filesystem::path> state_dir = std::nullopt)
      : state_dir_(std::move(state_dir)) {}

  // The working folder of the Claude Code session that process `pid` runs, when its session file
  // is accepted, its log names a cwd and that cwd is a folder now. Refreshes the cache (the turn
  // above all) on the way.
  std::optional<std::filesystem::path> folder(std::uint32_t pid);

  // What was resolved for the last process asked about.
  struct Cached {
    std::filesystem::path config_dir;
    std::uint32_t pid = 0;
    std::optional<std::string> session_id;
    std::optional<std::filesystem::path> log;
    std::optional<std::string> cwd;
    std::optional<core::shared::AgentTurn> turn;
    // The log's size and modification time when it was last read; never read while unset.
    struct Stamp {
      std::uintmax_t size = 0;
      std::int64_t seconds = 0;
      std::uint32_t nanoseconds = 0;
      bool operator==(const Stamp &) const = default;
    };
    std::optional<Stamp> log_stamp;
  };
  const std::optional<Cached> &cached() const { return cached_; }

private:
  std::optional<std::filesystem::path> config_dir(std::uint32_t pid) const;
  void read_tail(Cached &cache) const;

  std::optional<Cached> cached_;
  std::optional<std::filesystem::path> state_dir_;
};

} // namespace terminal_host::sessions
