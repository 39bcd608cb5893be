#pragma once
// A terminal's saved description: identity, session, name and size, shell, folder and startup
// command, how its program ended and which program runs in it. These records hold command lines:
// they have no printer, so they never reach a log whole.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/catalog.h"
#include "core/shared/views.h"
#include "core/terminal/size.h"

namespace core::workspace {

enum class TerminalCompletionKind { Finished, Stopped, InterruptedUnknown };

// How a terminal's program ended.
struct TerminalCompletion {
  TerminalCompletionKind kind = TerminalCompletionKind::Finished;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;

  bool operator==(const TerminalCompletion&) const = default;
};

// The program in a terminal's foreground, with the agent conversation it holds when known.
struct RunningProgram {
  std::vector<std::string> argv;
  std::optional<std::string> session;

  bool operator==(const RunningProgram&) const = default;
};

struct TerminalRecord {
  std::uint64_t id = 0;
  shared::SessionGroup group;
  std::string name;
  terminal::TerminalSize size;
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::optional<std::string> startup_command;
  std::vector<std::string> startup_argv;
  bool close_on_exit = false;
  std::optional<TerminalCompletion> completion;
  std::optional<shared::RunId> managed_run;
  std::optional<RunningProgram> running;

  bool operator==(const TerminalRecord&) const = default;
};

// The document's `terminals`: terminal identifier to record, in ascending order.
using Terminals = std::map<std::uint64_t, TerminalRecord>;

bool read_json(json::Reader& r, TerminalCompletionKind& v);
void write_json(json::Writer& w, TerminalCompletionKind v);
bool read_json(json::Reader& r, TerminalCompletion& v);
void write_json(json::Writer& w, const TerminalCompletion& v);
bool read_json(json::Reader& r, RunningProgram& v);
void write_json(json::Writer& w, const RunningProgram& v);
bool read_json(json::Reader& r, TerminalRecord& v);
void write_json(json::Writer& w, const TerminalRecord& v);

} // namespace core::workspace
