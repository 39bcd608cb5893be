#pragma once
// The commands about sessions and terminals: list, create, attach, type, resize, rename, close,
// stop, delete, move tabs and blocks, and ask for a terminal's process or a dump of its screen.
// `session_id` names one terminal; `group_id` names a session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands/command_route.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/dump.h"
#include "core/shared/tunnel.h"
#include "core/terminal/input.h"
#include "core/terminal/lifecycle.h"
#include "core/terminal/size.h"
#include "core/workspace/moves.h"

namespace core::shared::command {

struct List {
  static constexpr std::string_view kName = "List";
  static constexpr Route kRoute = Route::terminal;
  bool operator==(const List&) const = default;
};

// A new session holding one new terminal.
struct Create {
  static constexpr std::string_view kName = "Create";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kBeside = true;
  static constexpr bool kCreatesTerminal = true;
  // The session's name; none lets the host choose one. Always written, as null when none.
  std::optional<std::string> name;
  terminal::TerminalSize size;
  std::optional<std::string> cwd;
  // The terminal's name.
  std::optional<std::string> label;
  // A program run instead of the login shell.
  std::optional<terminal::TerminalCommand> execution;
  // Written only when false.
  bool shell_integration = true;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Create&) const = default;
};

// A new terminal in an existing session: in a new tab, in tab `tab`, or in a split.
struct CreateTerminal {
  static constexpr std::string_view kName = "CreateTerminal";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kBeside = true;
  static constexpr bool kCreatesTerminal = true;
  std::uint64_t group_id = 0;
  std::optional<std::string> name;
  terminal::TerminalSize size;
  std::optional<std::string> cwd;
  // The startup command as one command line.
  std::optional<std::string> command;
  std::optional<terminal::TerminalCommand> execution;
  std::optional<SplitPlacement> split;
  // A terminal whose folder the new one starts in when `cwd` is none.
  std::optional<std::uint64_t> cwd_from;
  std::optional<std::uint64_t> tab;
  bool shell_integration = true;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CreateTerminal&) const = default;
};

struct Attach {
  static constexpr std::string_view kName = "Attach";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kFreshFrame = true;
  std::uint64_t session_id = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Attach&) const = default;
};

struct Detach {
  static constexpr std::string_view kName = "Detach";
  static constexpr Route kRoute = Route::terminal;
  std::uint64_t session_id = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Detach&) const = default;
};

struct Input {
  static constexpr std::string_view kName = "Input";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kWhileWaiting = true;
  static constexpr bool kFrequent = true;
  std::uint64_t session_id = 0;
  terminal::InputEvent event;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Input&) const = default;
};

// An explicit resize: the window takes size control of the terminal.
struct Resize {
  static constexpr std::string_view kName = "Resize";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kWhileWaiting = true;
  static constexpr bool kFrequent = true;
  std::uint64_t session_id = 0;
  terminal::TerminalSize size;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Resize&) const = default;
};

struct Rename {
  static constexpr std::string_view kName = "Rename";
  static constexpr Route kRoute = Route::terminal;
  std::uint64_t session_id = 0;
  std::string name;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Rename&) const = default;
};

struct Close {
  static constexpr std::string_view kName = "Close";
  static constexpr Route kRoute = Route::waits_on_terminals;
  std::uint64_t session_id = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Close&) const = default;
};

struct Stop {
  static constexpr std::string_view kName = "Stop";
  static constexpr Route kRoute = Route::waits_on_terminals;
  std::uint64_t session_id = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Stop&) const = default;
};

struct DeleteSession {
  static constexpr std::string_view kName = "DeleteSession";
  static constexpr Route kRoute = Route::waits_on_terminals;
  std::uint64_t group_id = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const DeleteSession&) const = default;
};

struct RenameSession {
  static constexpr std::string_view kName = "RenameSession";
  static constexpr Route kRoute = Route::terminal;
  std::uint64_t group_id = 0;
  std::string name;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const RenameSession&) const = default;
};

// Moves a whole tab, or one block of a tab, to a new tab of a session or into an existing tab.
struct MoveBlocks {
  static constexpr std::string_view kName = "MoveBlocks";
  static constexpr Route kRoute = Route::waits_on_terminals;
  // The client's number, given back in the Moved event.
  std::uint64_t request = 0;
  workspace::Moving what;
  workspace::MoveTo to;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const MoveBlocks&) const = default;
};

struct ProcessInfo {
  static constexpr std::string_view kName = "ProcessInfo";
  static constexpr Route kRoute = Route::waits_on_terminals;
  std::uint64_t session_id = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ProcessInfo&) const = default;
};

struct Dump {
  static constexpr std::string_view kName = "Dump";
  static constexpr Route kRoute = Route::waits_on_terminals;
  std::uint64_t session_id = 0;
  dump::DumpFormat format = dump::DumpFormat::Text;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Dump&) const = default;
};

} // namespace core::shared::command
