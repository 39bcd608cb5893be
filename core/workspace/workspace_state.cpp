/*
 * Loads workspace documents of versions 1 to 4 into one current state, writes that state and
 * creates workspace identifiers. read_workspace reads the version first, since it decides which
 * shapes to parse, then migrates version 1 or reads the later ones directly. Each accepted version
 * then has its tab ids assigned and is validated, in that order. The two separate readers do not
 * validate, so a caller using them alone gets an unchecked state.
 */
#include "core/workspace/workspace_state.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/workspace/v1.h"

namespace core::workspace {

// Members marked defaulted may be missing, which lets one reader serve versions 2 to 4. views is
// required here, unlike in version 1.
bool read_json(json::Reader& r, WorkspaceState& v) {
  return r.read_struct("WorkspaceState",
                       {
                           json::field("version", v.version),
                           json::field("id", v.id).defaulted(),
                           json::field("revision", v.revision),
                           json::field("next_terminal_id", v.next_terminal_id),
                           json::field("next_tab_id", v.next_tab_id).defaulted(),
                           json::field("terminals", v.terminals),
                           json::field("sessions", v.sessions),
                           json::field("views", v.views),
                           json::field("default_folder", v.default_folder).defaulted(),
                           json::field("owners", v.owners).defaulted(),
                       });
}

void write_json(json::Writer& w, const WorkspaceState& v) {
  w.begin_object();
  w.field("version", v.version);
  w.field_if_not_empty("id", v.id);
  w.field("revision", v.revision);
  w.field("next_terminal_id", v.next_terminal_id);
  w.field("next_tab_id", v.next_tab_id);
  w.field("terminals", v.terminals);
  w.field("sessions", v.sessions);
  w.field("views", v.views);
  w.field_if_some("default_folder", v.default_folder);
  w.field_if_not_empty("owners", v.owners);
  w.end_object();
}

// Parses the text once for the version alone, so a document of an unsupported version is reported
// as such and not as a malformed state.
Result<std::uint16_t> read_workspace_version(std::string_view text) {
  std::uint16_t version = 0;
  json::Reader r(text);
  if (r.read_struct("Version", {json::field("version", version)}) && r.finish()) return version;
  return r.to_error().context("read workspace version");
}

Result<WorkspaceState> read_workspace_state(std::string_view text) {
  WorkspaceState state;
  if (Status s = json::parse_into(text, state); !s.ok()) {
    return std::move(s).error().context("read workspace state");
  }
  // Versions 2 and 3 become 4 in memory, as validate() accepts nothing else. The number found in
  // the file survives in ReadWorkspace::file_version.
  state.version = 4;
  return state;
}

Result<ReadWorkspace> read_workspace(std::string_view text) {
  ReadWorkspace out;
  out.file_version = TRY(read_workspace_version(text));
  switch (out.file_version) {
  case 1: {
    // Only the members that version 1 has are carried over. The others, version included, keep the
    // initial values of WorkspaceState, and validate() needs that version to be 4.
    v1::WorkspaceState old = TRY(v1::read_workspace_state(text));
    WorkspaceState& state = out.state;
    state.revision = old.revision;
    state.next_terminal_id = old.next_terminal_id;
    state.terminals = std::move(old.terminals);
    state.views = std::move(old.views);
    for (auto& [id, session] : old.sessions)
      state.sessions.emplace(id, v1::migrate(std::move(session), out.warnings));
    break;
  }
  case 2:
  case 3:
  case 4:
    out.state = TRY(read_workspace_state(text));
    break;
  default:
    return make_error("unsupported workspace version {}", out.file_version);
  }
  // Has to precede validate(): migrated tabs arrive without an id, and zero or repeated ids are
  // refused.
  out.state.assign_tab_ids();
  TRY(out.state.validate());
  return out;
}

Result<std::string> new_workspace_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues at the first unfilled
  // one. A call interrupted by a signal is repeated.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could run forever without progress.
    if (n <= 0) return Error("operating system randomness is unavailable");
    got += static_cast<std::size_t>(n);
  }
  std::string id;
  id.reserve(2 * sizeof bytes);
  // Two digits per byte, with a leading zero: 0x0a becomes "0a". The 16 bytes give 32 characters,
  // within the 64 letters and digits that validate() allows.
  for (const unsigned char b : bytes)
    fmt::format_to(std::back_inserter(id), "{:02x}", b);
  return id;
}

} // namespace core::workspace
