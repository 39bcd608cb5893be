#pragma once
// The one vocabulary of every live-upgrade conversation, one message per frame of the descriptor
// channel: compact JSON objects whose "type" key names the message.
//
//   command line -> daemon:  probe -> status          request -> done | failed
//   new -> old daemon:       hello, [prepared | failed], ready | failed, live
//   old -> new daemon:       [previews, preview (one per terminal)], begin, terminal (one per
//                            terminal), pipe (one per pipe run), commit
//
// The bracketed part comes while the old daemon still serves, only to a new daemon whose hello
// says `previews`: each terminal's early export, which the new daemon rebuilds and answers
// `prepared` once all are rebuilt; a `terminal` carrying a journal then completes its preview.
//
// The descriptors of a frame travel beside the message (DescriptorChannel), never inside it:
// `begin` carries the server socket and, when `lock`, the daemon lock; `terminal` carries the PTY
// master and, when `exit_event`, the shell's process descriptor; `pipe` the run's present pipes
// and its process descriptor, in the order of its state's flags.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/executions/pipe_handoff.h"
#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"
#include "core/error/result.h"

namespace terminal_host::live_upgrade {

// The hand-over manifest version this build writes and reads.
inline constexpr std::uint16_t kManifestVersion = 1;

// Whether and how the running daemon can be replaced, as a probe answers.
struct UpgradeStatus {
  std::uint64_t terminals = 0;
  std::optional<std::uint64_t> active_executions; // none: unknown
  std::optional<std::string> blocked;             // none: an upgrade would be accepted
  bool operator==(const UpgradeStatus &) const = default;
};

// Milliseconds of the steps of one hand-over, measured by the old daemon.
struct UpgradeTimings {
  double start_new_daemon = 0;
  // The early exports, sent and rebuilt while clients are served (outside `clients_away`).
  double preview_terminals = 0;
  double close_endpoint = 0;
  double export_terminals = 0;
  double send_terminals = 0;
  double rebuild_terminals = 0;
  double start_serving = 0;
  double clients_away = 0;
  double terminals_paused = 0;
  double total = 0;
  bool operator==(const UpgradeTimings &) const = default;
};

struct Probe {};
struct Status {
  UpgradeStatus status;
};
struct Request {
  std::string binary;
};
struct Done {
  std::uint32_t pid = 0;
  std::uint64_t terminals = 0;
  UpgradeTimings timings;
};
struct Failed {
  std::string reason;
};
struct Hello {
  std::vector<std::uint16_t> versions;
  std::uint32_t pid = 0;
  // Whether the new build adopts managed executions; an old daemon refuses to hand over while
  // any runs when it does not.
  bool managed_handoff = false;
  // Whether it takes early exports (previews) before begin.
  bool previews = false;
  // Whether it takes a pipe run's pending input and its closing with the run's stdin pipe
  // (`stdin_pending`, `stdin_closing`): a build without them would lose the one and reopen the
  // other.
  bool stdin_handoff = false;
};
struct Begin {
  std::uint16_t version = 0;
  std::uint64_t terminals = 0;
  std::uint64_t pipes = 0;
  bool lock = false;
};
struct Terminal {
  sessions::terminal_handoff::TerminalHandoffState state;
  bool exit_event = false;
};
struct Pipe {
  executions::PipeHandoffState state;
};
struct Ready {};
struct Commit {};
struct Live {
  std::uint32_t pid = 0;
};
struct Previews {
  std::uint64_t terminals = 0;
};
// An early export: no descriptors, only the emulator's part of the state.
struct Preview {
  sessions::terminal_handoff::TerminalHandoffState state;
};
struct Prepared {};

using Message = std::variant<Probe, Status, Request, Done, Failed, Hello, Begin, Terminal, Pipe,
                             Ready, Commit, Live, Previews, Preview, Prepared>;

// The compact JSON text, "type" first. Error: "path contains invalid UTF-8 characters" for a
// request whose binary is not UTF-8.
core::Result<std::string> encode(const Message &message);
// One message from a whole frame body (JSON whitespace may follow). Errors: the JSON reader's.
core::Result<Message> decode(std::string_view body);

// How error messages quote a message. Byte and text fields of a terminal's state (screen,
// scrollback, pending keystrokes, title) show as lengths only, so none reaches a log line.
std::string debug_text(const Message &message);
// The list form error texts use: "[2, 3]".
std::string debug_versions(const std::vector<std::uint16_t> &versions);

} // namespace terminal_host::live_upgrade
