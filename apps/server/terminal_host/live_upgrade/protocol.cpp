/*
 * Turns live upgrade messages into JSON objects and back, and renders them as text for people to
 * read. Encoding takes the type name from the variant's index and then writes that alternative's
 * fields. Decoding walks the body twice, first to find the type and then to fill the alternative
 * it names. The name table, the numbered cases and the variant must therefore keep one common
 * order. Fields marked as defaulted let a message that lacks them still decode. No state is kept
 * between calls.
 */
#include "apps/server/terminal_host/live_upgrade/protocol.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "apps/server/terminal_host/sessions/terminal_handoff/handoff_state_json.h"
#include "core/json/json.h"
#include "core/text/escape.h"

namespace terminal_host::live_upgrade {
namespace {

namespace json = core::json;
using json::field;

// The "type" names in the variant's order.
constexpr std::array<std::string_view, 15> kUpgradeTypeNames = {
    "probe", "status", "request", "done",     "failed",  "hello",   "begin",   "terminal",
    "pipe",  "ready",  "commit",  "live",     "previews", "preview", "prepared"};

// The type name wherever it stands in the object; the other keys are skipped here.
bool read_type(json::Reader &r, std::optional<std::string> &type) {
  // The walk continues after the type is found, so a second `type` fails the message instead of
  // replacing the first. An object without one still reads successfully and leaves `type` empty,
  // which decode reports as its own error.
  return r.read_map(json::Expected{"struct Message"}, [&](std::string_view key) {
    if (key != "type") return r.skip();
    if (type) return r.fail("duplicate field `type`");
    std::string name;
    if (!r.read_string(name)) return false;
    type = std::move(name);
    return true;
  });
}

// One table of timing names and places, shared by the reader, the writer and the debug text so
// that names and order cannot drift apart. The pointers lead into the referenced UpgradeTimings
// and not into this struct, so a temporary TimingFields is enough as long as the timings
// themselves outlive the array.
struct TimingFields {
  UpgradeTimings &t;
  std::array<std::pair<std::string_view, double *>, 10> all() {
    return {{{"start_new_daemon", &t.start_new_daemon},
             {"preview_terminals", &t.preview_terminals},
             {"close_endpoint", &t.close_endpoint},
             {"export_terminals", &t.export_terminals},
             {"send_terminals", &t.send_terminals},
             {"rebuild_terminals", &t.rebuild_terminals},
             {"start_serving", &t.start_serving},
             {"clients_away", &t.clients_away},
             {"terminals_paused", &t.terminals_paused},
             {"total", &t.total}}};
  }
};

// The entries are spelled out by position because read_struct takes them as a braced list. A
// timing added to the table must be added here too, or it would be written but not read. Only the
// last one, `total`, is defaulted, so timings without it still decode.
bool read_timings(json::Reader &r, UpgradeTimings &out) {
  auto fields = TimingFields{out}.all();
  return r.read_struct("UpgradeTimings",
                       {field(fields[0].first, *fields[0].second),
                        field(fields[1].first, *fields[1].second),
                        field(fields[2].first, *fields[2].second),
                        field(fields[3].first, *fields[3].second),
                        field(fields[4].first, *fields[4].second),
                        field(fields[5].first, *fields[5].second),
                        field(fields[6].first, *fields[6].second),
                        field(fields[7].first, *fields[7].second),
                        field(fields[8].first, *fields[8].second),
                        field(fields[9].first, *fields[9].second).defaulted()});
}

void write_timings(json::Writer &w, const UpgradeTimings &timings) {
  // The table hands out mutable pointers, which a const object cannot give, so the values are
  // written from a copy.
  UpgradeTimings copy = timings;
  w.begin_object();
  for (const auto &[name, value] : TimingFields{copy}.all()) w.field(name, *value);
  w.end_object();
}

// Gives field() a reader for the state, shared by the terminal and preview bodies.
bool read_state(json::Reader &r, sessions::terminal_handoff::TerminalHandoffState &out) {
  return sessions::terminal_handoff::read_json(r, out);
}

// The fields of the named variant; keys it does not know (the type among them) are skipped.
bool read_body(json::Reader &r, std::size_t index, Message &out) {
  // The case numbers are positions in kUpgradeTypeNames: "terminal" is entry 7 and so lands in
  // case 7. Each case puts its alternative into `out` before reading, so that the fields are
  // filled in place. A failed read can leave `out` partly filled, and decode then returns the
  // error and drops it.
  switch (index) {
  case 0: out = Probe{}; return r.read_struct("Probe", {});
  case 1: {
    auto &x = out.emplace<Status>().status;
    return r.read_struct("Status", {field("terminals", x.terminals),
                                    field("active_executions", x.active_executions),
                                    field("blocked", x.blocked)});
  }
  // The emplace runs while the field list is being built, so the field refers to the string
  // already inside `out`.
  case 2: return r.read_struct("Request", {field("binary", out.emplace<Request>().binary)});
  case 3: {
    auto &x = out.emplace<Done>();
    return r.read_struct("Done", {field("pid", x.pid), field("terminals", x.terminals),
                                  field("timings", x.timings, read_timings).defaulted()});
  }
  case 4: return r.read_struct("Failed", {field("reason", out.emplace<Failed>().reason)});
  case 5: {
    // The three flags are defaulted so that a hello without them is still accepted. encode leaves
    // out `previews` and `stdin_handoff` when they are false, so this reader has to cope with
    // their absence.
    auto &x = out.emplace<Hello>();
    return r.read_struct("Hello", {field("versions", x.versions), field("pid", x.pid),
                                   field("managed_handoff", x.managed_handoff).defaulted(),
                                   field("previews", x.previews).defaulted(),
                                   field("stdin_handoff", x.stdin_handoff).defaulted()});
  }
  case 6: {
    // `version` and `terminals` are not marked as defaulted, while a begin without `pipes` or
    // `lock` still decodes.
    auto &x = out.emplace<Begin>();
    return r.read_struct("Begin", {field("version", x.version), field("terminals", x.terminals),
                                   field("pipes", x.pipes).defaulted(),
                                   field("lock", x.lock).defaulted()});
  }
  case 7: {
    auto &x = out.emplace<Terminal>();
    return r.read_struct("Terminal", {field("state", x.state, read_state),
                                      field("exit_event", x.exit_event).defaulted()});
  }
  case 8: {
    auto &x = out.emplace<Pipe>();
    return r.read_struct("Pipe", {field("state", x.state, executions::read_json)});
  }
  case 9: out = Ready{}; return r.read_struct("Ready", {});
  case 10: out = Commit{}; return r.read_struct("Commit", {});
  case 11: return r.read_struct("Live", {field("pid", out.emplace<Live>().pid)});
  case 12:
    return r.read_struct("Previews", {field("terminals", out.emplace<Previews>().terminals)});
  case 13:
    return r.read_struct("Preview", {field("state", out.emplace<Preview>().state, read_state)});
  // Stands for index 14, "prepared", since decode passes no index beyond the table. A new type
  // needs its own case, or it would be read as Prepared.
  default: out = Prepared{}; return r.read_struct("Prepared", {});
  }
}

std::string upgrade_quoted(std::string_view text) { return core::debug_quote(text); }

// Keeps a whole number recognizable as a floating-point value: 2 becomes 2.0, while 0.25 stays as
// it is. Looking for `e`, `E` and `n` as well keeps the suffix off 1e+20, inf and nan.
std::string debug_number(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Gives only the byte counts of the checkpoint, title, pending input, continuation and journal, so
// the terminal's contents stay out of the text and it stays short. The dropped sequence and the
// journal are mentioned only when there is one.
std::string debug_state(const sessions::terminal_handoff::TerminalHandoffState &s) {
  return fmt::format("TerminalHandoffState {{ id: {}, pid: {}, revision: {}, size: {}x{}, "
                     "checkpoint: {} bytes, title: {} bytes, pending_input: {} bytes, "
                     "continuation: {} bytes{}, exited: {}, managed_run: {}{} }}",
                     s.id, s.pid, s.revision, s.size.cols, s.size.rows, s.checkpoint.size(),
                     s.title.size(), s.pending_input.size(), s.continuation.size(),
                     s.dropped_sequence ? " (a sequence dropped)" : "",
                     s.exited ? "Some(..)" : "None",
                     s.managed_run ? "Some(" + upgrade_quoted(*s.managed_run) + ")" : "None",
                     s.journal ? fmt::format(", journal: {} bytes", s.journal->size()) : "");
}

// An empty value gives None, the number 3 gives Some(3), and a string is quoted inside Some.
template <class T> std::string optional_text(const std::optional<T> &value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) return "Some(" + upgrade_quoted(*value) + ")";
  else return fmt::format("Some({})", *value);
}

} // namespace

core::Result<std::string> encode(const Message &message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Relies on the table having the variant's order; an entry out of place would label the message
  // as another type.
  w.field("type", kUpgradeTypeNames[message.index()]);
  std::visit(
      [&](const auto &m) {
        using T = std::decay_t<decltype(m)>;
        // Types without fields, such as Ready and Commit, match no branch and go out as the type
        // alone. A new type with fields would do the same, without a compile error, until it gets
        // a branch.
        if constexpr (std::is_same_v<T, Status>) {
          w.field("terminals", m.status.terminals);
          // The key is left out when there is no value, whereas `blocked` is written either way.
          w.field_if_some("active_executions", m.status.active_executions);
          w.field("blocked", m.status.blocked);
        } else if constexpr (std::is_same_v<T, Request>) {
          w.field("binary", m.binary);
        } else if constexpr (std::is_same_v<T, Done>) {
          w.field("pid", m.pid);
          w.field("terminals", m.terminals);
          w.key("timings");
          write_timings(w, m.timings);
        } else if constexpr (std::is_same_v<T, Failed>) {
          w.field("reason", m.reason);
        } else if constexpr (std::is_same_v<T, Hello>) {
          w.field("versions", m.versions);
          w.field("pid", m.pid);
          w.field("managed_handoff", m.managed_handoff);
          // Written only when true, unlike `managed_handoff`, which is in every hello.
          w.field_if_true("previews", m.previews);
          w.field_if_true("stdin_handoff", m.stdin_handoff);
        } else if constexpr (std::is_same_v<T, Begin>) {
          w.field("version", m.version);
          w.field("terminals", m.terminals);
          w.field("pipes", m.pipes);
          w.field("lock", m.lock);
        } else if constexpr (std::is_same_v<T, Terminal>) {
          w.key("state");
          sessions::terminal_handoff::write_json(w, m.state);
          w.field("exit_event", m.exit_event);
        } else if constexpr (std::is_same_v<T, Pipe>) {
          w.key("state");
          executions::write_json(w, m.state);
        } else if constexpr (std::is_same_v<T, Live>) {
          w.field("pid", m.pid);
        } else if constexpr (std::is_same_v<T, Previews>) {
          w.field("terminals", m.terminals);
        } else if constexpr (std::is_same_v<T, Preview>) {
          w.key("state");
          sessions::terminal_handoff::write_json(w, m.state);
        }
      },
      message);
  w.end_object();
  // The writer remembers a failure, so one check after the last field covers them all. In a
  // Request the binary path is the only text from outside this table, so its failure is reported
  // in terms of the path.
  if (!w.ok()) {
    if (std::holds_alternative<Request>(message)) {
      return core::Error("path contains invalid UTF-8 characters");
    }
    return w.error();
  }
  return out;
}

core::Result<Message> decode(std::string_view body) {
  std::optional<std::string> type;
  {
    // This pass needs a reader of its own: the type may come after the fields it governs, so the
    // body is read again from its start once the type is known.
    json::Reader r(body);
    if (!(read_type(r, type) && r.finish())) return r.to_error();
  }
  if (!type) return core::Error("missing field `type`");
  // The table's size, 15, marks "not found", as valid indexes end at 14.
  std::size_t index = kUpgradeTypeNames.size();
  for (std::size_t i = 0; i < kUpgradeTypeNames.size(); ++i) {
    if (kUpgradeTypeNames[i] == *type) index = i;
  }
  if (index == kUpgradeTypeNames.size()) {
    std::string names;
    for (const std::string_view name : kUpgradeTypeNames)
      names += fmt::format("{}`{}`", names.empty() ? "" : ", ", name);
    // Lists every known name in backquotes, as in: unknown variant `x`, expected one of `probe`,
    // `status` and so on.
    return core::Error(fmt::format("unknown variant `{}`, expected one of {}", *type, names));
  }
  Message message;
  // The second pass meets the `type` key again and skips it as one the body does not know.
  json::Reader r(body);
  if (!(read_body(r, index, message) && r.finish())) return r.to_error();
  return message;
}

// Versions 1 and 2 give [1, 2], and an empty list gives [].
std::string debug_versions(const std::vector<std::uint16_t> &versions) {
  return fmt::format("[{}]", fmt::join(versions, ", "));
}

// The final else prints Prepared, so a new type without a branch of its own would appear under
// that name.
std::string debug_text(const Message &message) {
  return std::visit(
      [](const auto &m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Probe>) return "Probe";
        else if constexpr (std::is_same_v<T, Status>)
          return fmt::format("Status(UpgradeStatus {{ terminals: {}, active_executions: {}, "
                             "blocked: {} }})",
                             m.status.terminals, optional_text(m.status.active_executions),
                             optional_text(m.status.blocked));
        else if constexpr (std::is_same_v<T, Request>)
          return fmt::format("Request {{ binary: {} }}", upgrade_quoted(m.binary));
        else if constexpr (std::is_same_v<T, Done>) {
          // Copied for the same reason as in write_timings: the table needs a mutable object.
          UpgradeTimings copy = m.timings;
          std::string timings;
          for (const auto &[name, value] : TimingFields{copy}.all())
            timings += fmt::format("{}{}: {}", timings.empty() ? "" : ", ", name,
                                   debug_number(*value));
          return fmt::format("Done {{ pid: {}, terminals: {}, timings: UpgradeTimings {{ {} }} }}",
                             m.pid, m.terminals, timings);
        } else if constexpr (std::is_same_v<T, Failed>)
          return fmt::format("Failed {{ reason: {} }}", upgrade_quoted(m.reason));
        else if constexpr (std::is_same_v<T, Hello>)
          return fmt::format("Hello {{ versions: {}, pid: {}, managed_handoff: {}{}{} }}",
                             debug_versions(m.versions), m.pid, m.managed_handoff,
                             m.previews ? ", previews: true" : "",
                             m.stdin_handoff ? ", stdin_handoff: true" : "");
        else if constexpr (std::is_same_v<T, Begin>)
          return fmt::format("Begin {{ version: {}, terminals: {}, pipes: {}, lock: {} }}",
                             m.version, m.terminals, m.pipes, m.lock);
        else if constexpr (std::is_same_v<T, Terminal>)
          return fmt::format("Terminal {{ state: {}, exit_event: {} }}", debug_state(m.state),
                             m.exit_event);
        else if constexpr (std::is_same_v<T, Pipe>)
          return fmt::format("Pipe {{ state: {} }}", executions::debug_text(m.state));
        else if constexpr (std::is_same_v<T, Ready>) return "Ready";
        else if constexpr (std::is_same_v<T, Commit>) return "Commit";
        else if constexpr (std::is_same_v<T, Live>) return fmt::format("Live {{ pid: {} }}", m.pid);
        else if constexpr (std::is_same_v<T, Previews>)
          return fmt::format("Previews {{ terminals: {} }}", m.terminals);
        else if constexpr (std::is_same_v<T, Preview>)
          return fmt::format("Preview {{ state: {} }}", debug_state(m.state));
        else return "Prepared";
      },
      message);
}

} // namespace terminal_host::live_upgrade
