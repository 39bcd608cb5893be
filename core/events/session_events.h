#pragma once
// The events about terminals and the saved workspace: the session catalog, a terminal's whole
// state and its replica frames, attention and lifecycle news, clipboard writes, and the answers
// to the session commands. `session_id` names one terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/catalog.h"
#include "core/shared/processes.h"
#include "core/shared/replica_frame.h"
#include "core/terminal/activity.h"
#include "core/terminal/lifecycle.h"
#include "core/terminal/selection.h"
#include "core/terminal/snapshot.h"
#include "core/workspace/box.h"
#include "core/workspace/workspace_state.h"

namespace core::shared::event {

struct TerminalAttention {
  static constexpr std::string_view kName = "TerminalAttention";
  terminal::TerminalAttention value;
  bool operator==(const TerminalAttention&) const = default;
};

// Answers Stop once the terminal's program has ended.
struct Stopped {
  static constexpr std::string_view kName = "Stopped";
  std::uint64_t session_id = 0;
  // None when the program ended without one; always written, as null when none.
  std::optional<std::int32_t> exit_code;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Stopped&) const = default;
};

struct TerminalLifecycle {
  static constexpr std::string_view kName = "TerminalLifecycle";
  terminal::TerminalLifecycle value;
  bool operator==(const TerminalLifecycle&) const = default;
};

// The saved workspace as last committed. The one event whose writer can fail: a block of a kind
// this build does not know cannot be written.
struct Workspace {
  static constexpr std::string_view kName = "Workspace";
  workspace::WorkspaceState value;
  bool operator==(const Workspace&) const = default;
};

// Held behind a pointer: a frame carries a whole snapshot and would bloat every event.
struct Replica {
  static constexpr std::string_view kName = "Replica";
  workspace::Box<replication::ReplicaFrame> value;
  bool operator==(const Replica&) const = default;
};

// One entry per live terminal, in terminal id order.
struct Catalog {
  static constexpr std::string_view kName = "Catalog";
  std::vector<SessionInfo> sessions;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Catalog&) const = default;
};

// Answers Create and CreateTerminal with the new terminal's catalog entry.
struct Created {
  static constexpr std::string_view kName = "Created";
  SessionInfo session;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Created&) const = default;
};

struct Snapshot {
  static constexpr std::string_view kName = "Snapshot";
  terminal::TerminalSnapshot value;
  bool operator==(const Snapshot&) const = default;
};

// A program in a terminal wrote to a clipboard.
struct Clipboard {
  static constexpr std::string_view kName = "Clipboard";
  std::uint64_t session_id = 0;
  terminal::ClipboardLocation location = terminal::ClipboardLocation::Standard;
  std::string text;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Clipboard&) const = default;
};

struct Detached {
  static constexpr std::string_view kName = "Detached";
  std::uint64_t session_id = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Detached&) const = default;
};

struct Closed {
  static constexpr std::string_view kName = "Closed";
  std::uint64_t session_id = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Closed&) const = default;
};

struct ProcessInfo {
  static constexpr std::string_view kName = "ProcessInfo";
  std::uint64_t session_id = 0;
  // None when the terminal reports no process; always written, as null when none.
  std::optional<shared::ProcessInfo> info;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ProcessInfo&) const = default;
};

struct FolderSet {
  static constexpr std::string_view kName = "FolderSet";
  std::uint64_t session_id = 0;
  std::string folder;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const FolderSet&) const = default;
};

// Answers MoveBlocks: where the moved tab or block landed.
struct Moved {
  static constexpr std::string_view kName = "Moved";
  std::uint64_t request = 0;
  std::uint64_t session = 0;
  std::uint64_t tab = 0;
  std::uint64_t index = 0;
  // The tab that the move emptied and closed; left out when none.
  std::optional<std::uint64_t> closed;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Moved&) const = default;
};

// The terminal's screen as text or HTML, as the Dump command asked.
struct Dump {
  static constexpr std::string_view kName = "Dump";
  std::uint64_t session_id = 0;
  std::string text;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Dump&) const = default;
};

} // namespace core::shared::event
