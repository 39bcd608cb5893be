/*
 * Keeps a client's copies of host terminals as checkpoint text plus an emulator that has replayed
 * it. A host event enters through process and apply, which check the frame, work out the new text,
 * replay it when needed and answer through replica_snapshot. Input, view size and theme changes
 * work on the same emulator and answer the same way, and each snapshot's metadata is written back
 * as the starting point of the next call. Each map entry holds one slot of the shared limits, so
 * adding and erasing entries must go together with raising and lowering the counters.
 */
#include "terminal-engine/replicas.h"

#include <algorithm>
#include <limits>

#include "core/terminal/program_status_checks.h"
#include "terminal-engine/checkpoint.h"

namespace terminal_engine {

namespace {

namespace event = core::shared::event;
using core::shared::ServerEvent;
using core::shared::replication::Change;
using core::shared::replication::Full;
using core::shared::replication::ReplicaFrame;
using core::terminal::ColorOrigins;
namespace program_status = core::terminal::program_status;

// The test subtracts from the maximum, so it cannot wrap itself: with b = 5, any a above max - 5
// gives the maximum instead of a small wrapped number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// Unknown states and kinds come from a newer host: the records are dropped, the kinds forgotten.
core::Status clean_status(std::shared_ptr<const program_status::Status>& status) {
  // The pointer must not be null here; apply calls this just for frames that carry a status.
  const bool unknown =
      std::any_of(status->records.begin(), status->records.end(), [](const auto& r) {
        return r.state == program_status::State::Unknown ||
               r.kind == program_status::Kind::Unknown;
      });
  if (unknown) {
    // The status is shared and const, so the edits go into a copy and other holders keep what they
    // had. The caller's pointer is then turned to the copy.
    auto copy = std::make_shared<program_status::Status>(*status);
    std::erase_if(copy->records,
                  [](const auto& r) { return r.state == program_status::State::Unknown; });
    for (auto& record : copy->records)
      if (record.kind == program_status::Kind::Unknown) record.kind.reset();
    status = std::move(copy);
  }
  // Checked after the cleaning, so records that were dropped above cannot make the frame fail.
  if (!program_status::is_valid(*status)) return core::Error("invalid snapshot program status");
  return core::ok();
}

// Two absent values count as equal, one absent value as a difference; apply replays the text when
// this returns false.
bool same_origins(const std::optional<ColorOrigins>& a, const std::optional<ColorOrigins>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->overrides == b->overrides && a->palette == b->palette);
}

// A checkpoint must begin with ESC c, the terminal's full reset, so replaying it does not build on
// what the emulator showed before. The size test comes first because the two bytes are then read.
bool valid_checkpoint(const std::string& text) {
  return text.size() >= 2 && text.size() <= kCheckpointMaxBytes && text[0] == '\x1b' &&
         text[1] == 'c';
}

} // namespace

bool LimitCounts::raise(std::atomic<std::size_t>& counter, std::size_t limit) {
  std::size_t value = counter.load();
  do {
    // A failed exchange loads the current count into value, so the limit is tested again on each
    // try. With limit 64 and two threads both reading 63, one stores 64 and the other then reads
    // 64 and is refused.
    if (value >= limit) return false;
  } while (!counter.compare_exchange_weak(value, value + 1));
  return true;
}

// Callers must give back just what they raised: the counter is unsigned and nothing here stops it
// at zero.
void LimitCounts::lower(std::atomic<std::size_t>& counter, std::size_t by) {
  counter.fetch_sub(by);
}

// Leaves the emulator at the host's size; the window's size, the scroll offset and the selection
// are for the caller to put back.
core::Status Replica::rebuild_whole(const std::optional<TerminalTheme>& theme) {
  TRY(emulator.restore_checkpoint(text, restore_size));
  if (color_origins_known && snapshot.color_origins) {
    TRY(emulator.restore_color_origins(*snapshot.color_origins));
    if (theme) emulator.set_theme(*theme);
  }
  return core::ok();
}

// The size is the one the emulator should show after the replay, none for the host's own. The flag
// is cleared after the replay and the resize succeed, so a failure there leaves the history still
// to be loaded.
core::Status Replica::ensure_history(const std::optional<TerminalTheme>& theme,
                                     const std::optional<TerminalSize>& size) {
  if (!history_deferred) return core::ok();
  TRY(rebuild_whole(theme));
  if (size) TRY(emulator.resize(*size));
  history_deferred = false;
  return emulator.restore_selection(snapshot.selection);
}

Replicas::Replicas(std::shared_ptr<LimitCounts> limits, std::optional<TerminalTheme> theme,
                   std::uint64_t theme_generation)
    : limits_(std::move(limits)), theme_(theme), theme_generation_(theme_generation) {}

Replicas::~Replicas() {
  LimitCounts::lower(limits_->replicas, replicas_.size());
  LimitCounts::lower(limits_->view_sizes, view_sizes_.size());
}

const Replica* Replicas::replica(std::uint64_t terminal_id) const {
  auto it = replicas_.find(terminal_id);
  return it == replicas_.end() ? nullptr : it->second.get();
}

std::optional<TerminalSize> Replicas::view_size(std::uint64_t terminal_id) const {
  auto it = view_sizes_.find(terminal_id);
  if (it == view_sizes_.end()) return std::nullopt;
  return it->second;
}

core::Result<ServerEvent> Replicas::process(ServerEvent e) {
  if (auto* replica = std::get_if<event::Replica>(&e.value)) {
    auto snapshot = apply(std::move(*replica->value));
    if (!snapshot.ok()) return std::move(snapshot).error();
    return ServerEvent(event::Snapshot{std::move(*snapshot)});
  }
  if (const auto* detached = std::get_if<event::Detached>(&e.value)) {
    // The view size stays, so a replica made later for the same terminal is resized to it in
    // apply.
    forget(detached->session_id);
  } else if (const auto* closed = std::get_if<event::Closed>(&e.value)) {
    forget(closed->session_id);
    remove_view_size(closed->session_id);
  }
  return e;
}

// The held text and revision are replaced near the end, after the emulator has accepted the frame.
// An error before that leaves both as they were, still a matching pair for the next Change.
core::Result<TerminalSnapshot> Replicas::apply(ReplicaFrame frame) {
  TerminalSnapshot& meta = frame.metadata;
  const std::uint64_t id = meta.session_id;
  if (frame.version != core::shared::replication::kVersion ||
      !core::terminal::valid_terminal_size(meta.size))
    return core::Error("unsupported Ghostty snapshot");
  auto found = replicas_.find(id);
  Replica* replica = found == replicas_.end() ? nullptr : found->second.get();
  const auto* change = std::get_if<Change>(&frame.update);
  if (meta.program_status) {
    TRY(clean_status(meta.program_status));
  } else if (change && replica) {
    // The encoder leaves out a status the client already has.
    meta.program_status = replica->snapshot.program_status;
  }
  if (id == 0 || meta.revision == 0 || meta.title.size() > TerminalSnapshot::kMaxTitle)
    return core::Error("invalid snapshot identity");
  if (meta.program && meta.program->size() > TerminalSnapshot::kMaxProgram)
    return core::Error("snapshot program is too long");

  // When this stays empty, the held text remains the one to replay and to keep.
  std::optional<std::string> new_text;
  if (auto* full = std::get_if<Full>(&frame.update)) {
    new_text = std::move(full->text);
  } else {
    // The base must match exactly: with revision 7 held, a Change based on 6 or 8 asks for a Full,
    // while one based on 7 may lead to 9.
    if (!replica || replica->snapshot.revision != change->base_revision)
      return NeedsSnapshot::error(id);
    if (meta.revision < change->base_revision) return core::Error("snapshot revision regressed");
    new_text = TRY(apply_change(*change, replica->text));
  }
  if (new_text && !valid_checkpoint(*new_text)) return core::Error("invalid Ghostty checkpoint");

  const bool created = !replica;
  if (created) {
    // The slot is taken before the emulator is built, so a refused replica costs no emulator.
    if (!LimitCounts::raise(limits_->replicas, LimitCounts::kMaxReplicas))
      return core::Error("too many terminal replicas");
    auto emulator = Emulator::new_with_scrollback(meta.size, kScrollbackBytes);
    if (!emulator.ok()) {
      // No map entry exists yet that forget or the destructor would count, so the slot is given
      // back here.
      LimitCounts::lower(limits_->replicas);
      return std::move(emulator).error();
    }
    auto made = std::make_unique<Replica>(Replica{std::move(*emulator), meta.replica_metadata()});
    // Until its first rebuild succeeds the replica holds no text: no Change may apply to it,
    // so the client asks for a new Full instead of staying stuck.
    made->snapshot.revision = 0;
    made->restore_size = meta.size;
    made->color_origins_known = meta.color_origins.has_value();
    replica = made.get();
    replicas_.emplace(id, std::move(made));
  }

  // Without any of these the emulator keeps its contents, and the frame changes just metadata,
  // viewport and selection. A new replica is replayed in any case, since it can come from a Full
  // alone.
  const bool rebuild = new_text || meta.size != replica->restore_size ||
                       !same_origins(meta.color_origins, replica->snapshot.color_origins);
  const std::optional<TerminalSize> view = view_size(id);
  // An existing replica keeps its own viewer's offset; the frame's offset counts just for a new
  // one.
  const std::uint64_t previous_offset =
      created ? meta.scrollback_offset : replica->snapshot.scrollback_offset;
  Emulator& emulator = replica->emulator;
  if (rebuild) {
    const std::string& text = new_text ? *new_text : replica->text;
    // A viewer at the live screen needs no old history yet: replay only the tail, and the
    // whole text when something reaches into the scrollback.
    const bool deferred = meta.history_cut && previous_offset == 0 && !view && !meta.selection &&
                          !meta.history_follows && !emulator.find_active() &&
                          meta.history_cut->fits(text);
    if (deferred) {
      TRY(emulator.restore_checkpoint(meta.history_cut->tail_of(text), meta.size));
    } else {
      TRY(emulator.restore_checkpoint(text, meta.size));
    }
    // Taken from the frame, because the replica's snapshot still describes the previous one. The
    // theme goes on after the origins, as in rebuild_whole.
    if (meta.color_origins) {
      TRY(emulator.restore_color_origins(*meta.color_origins));
      if (theme_) emulator.set_theme(*theme_);
    }
    replica->restore_size = meta.size;
    // The text is replayed at the host's size first and then fitted to the window.
    if (view) TRY(emulator.resize(*view));
    replica->history_deferred = deferred;
  } else if (replica->history_deferred && meta.selection) {
    // The selection may reach into scrollback that the tail lacks. This call restores the previous
    // selection; the frame's own replaces it further down.
    TRY(replica->ensure_history(theme_, view));
  }
  replica->history_cut = meta.history_cut;

  // Where the viewer looks: a new replica where the host's selection is, the live screen for a
  // viewer that followed it, otherwise the same lines however much history was added.
  std::uint64_t position = previous_offset;
  if (created) {
    if (meta.selection && meta.selection->alternate_screen == meta.alternate_screen) {
      // Turns a line counted from the top into an offset counted from the bottom: total 500 and
      // top 420 give 80, and a top at or past 500 gives the live screen.
      const std::uint64_t top = meta.selection->viewport_top;
      position = meta.scrollback_total > top ? meta.scrollback_total - top : 0;
    }
  } else if (previous_offset > 0 && !replica->history_follows) {
    // Example: total 1040 and len 40 make a history of 1000; if it was 950 before, an offset of 10
    // becomes 60 and shows the same lines. A history that shrank adds nothing. The flag tested is
    // the previous frame's, so it must be read before it is overwritten below.
    const vt::Scrollbar bar = emulator.terminal().scrollbar();
    const std::uint64_t history = bar.total > bar.len ? bar.total - bar.len : 0;
    const std::uint64_t before = replica->snapshot.scrollback_total;
    position = saturating_add(previous_offset, history > before ? history - before : 0);
  }
  replica->color_origins_known = meta.color_origins.has_value();
  replica->history_follows = meta.history_follows;
  emulator.postpone_maintenance();
  emulator.set_scroll_offset(position);
  TRY(emulator.restore_selection(meta.selection));
  if (new_text) replica->text = std::move(*new_text);
  replica->snapshot = std::move(meta);
  return replica_snapshot(*replica, id);
}

core::Result<TerminalSnapshot> Replicas::replica_snapshot(Replica& replica,
                                                          std::uint64_t terminal_id) {
  // The emulator supplies the screen, and the fields copied below come from the host's metadata.
  // That metadata is read by reference, so replica.snapshot must not be overwritten until the
  // copying is done.
  TerminalSnapshot s = TRY(replica.emulator.snapshot_inner(false, true));
  const TerminalSnapshot& host = replica.snapshot;
  // The emulator holds only the tail; the host's count is the true one.
  if (replica.history_deferred) s.scrollback_total = host.scrollback_total;
  s.selection = host.selection;
  s.revision = host.revision;
  s.title = host.title;
  s.program = host.program;
  s.exited = host.exited;
  s.exit_code = host.exit_code;
  s.activity = host.activity;
  s.program_status = host.program_status;
  s.session_id = terminal_id;
  s.theme_revision = theme_generation_;
  s.view_size = replica.restore_size;
  // Also keeps the stored metadata without origins. Otherwise the next frame without them would
  // look like a change in apply and force a replay.
  if (!replica.color_origins_known) s.color_origins.reset();
  replica.snapshot = s.replica_metadata();
  return s;
}

void Replicas::forget(std::uint64_t terminal_id) {
  // Erasing an unknown id removes nothing, so Detached followed by Closed gives the slot back
  // once.
  if (replicas_.erase(terminal_id) > 0) LimitCounts::lower(limits_->replicas);
}

std::optional<TerminalSize> Replicas::remove_view_size(std::uint64_t terminal_id) {
  auto it = view_sizes_.find(terminal_id);
  if (it == view_sizes_.end()) return std::nullopt;
  const TerminalSize old = it->second;
  view_sizes_.erase(it);
  LimitCounts::lower(limits_->view_sizes);
  return old;
}

core::Result<Replicas::InputResult> Replicas::input(std::uint64_t terminal_id,
                                                    const InputEvent& event) {
  using core::terminal::FindRequest;
  using core::terminal::ScrollToInput;
  const bool scroll_to = std::holds_alternative<ScrollToInput>(event);
  const auto* find = std::get_if<FindRequest>(&event);
  auto it = replicas_.find(terminal_id);
  // Without a replica, a scroll-to or find still counts as local, so the client does not forward
  // it to the host; other events are left for the host.
  if (it == replicas_.end()) return InputResult{scroll_to || find, std::nullopt};
  Replica& replica = *it->second;

  std::optional<std::int32_t> rows;
  if (!scroll_to && !find) rows = replica.emulator.local_scroll_lines(event);
  // Moving the viewport or searching needs the scrollback, so a deferred history is loaded first,
  // at the size the window shows.
  if (scroll_to || find || rows) TRY(replica.ensure_history(theme_, view_size(terminal_id)));
  if (find) {
    TRY(replica.emulator.find(*find));
    return InputResult{true, TRY(replica_snapshot(replica, terminal_id))};
  }

  std::optional<InputEvent> local;
  if (scroll_to) {
    local = event;
  } else if (rows) {
    local = core::terminal::ScrollInput{*rows};
  }
  if (!local) {
    const auto* key = std::get_if<core::terminal::KeyInput>(&event);
    // A key release is not typing, so letting go of a key leaves the viewport where it is.
    const bool typing = std::holds_alternative<core::terminal::TextInput>(event) ||
                        std::holds_alternative<core::terminal::PasteInput>(event) ||
                        (key && !key->release);
    // Typing brings the viewer back to the live screen at once.
    if (!typing || replica.snapshot.scrollback_offset == 0) return InputResult{false, std::nullopt};
    replica.emulator.set_scroll_offset(0);
    // Not local although there is a snapshot: the client shows the live screen and still forwards
    // the event.
    return InputResult{false, TRY(replica_snapshot(replica, terminal_id))};
  }
  // Called for its effect on the viewport; the encoded result is not used.
  TRY(replica.emulator.encode_input(*local));
  return InputResult{true, TRY(replica_snapshot(replica, terminal_id))};
}

core::Result<std::optional<TerminalSnapshot>>
Replicas::set_view_size(std::uint64_t terminal_id, std::optional<TerminalSize> size) {
  if (size && !core::terminal::valid_terminal_size(*size)) return core::Error("invalid view size");
  std::optional<TerminalSize> previous;
  if (size) {
    if (auto it = view_sizes_.find(terminal_id); it != view_sizes_.end()) {
      if (it->second == *size) return std::optional<TerminalSnapshot>();
      // Replacing a size keeps the entry and its slot, so the counter stays unchanged.
      previous = std::exchange(it->second, *size);
    } else {
      if (!LimitCounts::raise(limits_->view_sizes, LimitCounts::kMaxViewSizes))
        return core::Error("too many terminal view sizes");
      view_sizes_.emplace(terminal_id, *size);
    }
  } else {
    previous = remove_view_size(terminal_id);
    if (!previous) return std::optional<TerminalSnapshot>();
  }
  auto it = replicas_.find(terminal_id);
  // The size is already stored, so it takes effect when apply later creates the replica.
  if (it == replicas_.end()) return std::optional<TerminalSnapshot>();
  Replica& replica = *it->second;

  const std::uint64_t offset = replica.snapshot.scrollback_offset;
  // The deferred history is replayed at the size the emulator shows now.
  TRY(replica.ensure_history(theme_, previous));
  // With no earlier window size the emulator stands at the host's size, and one resize is enough.
  // Going from 40 to 120 columns instead replays the text at the host's width and then resizes to
  // 120, so the narrow layout leaves no trace; with no new size the replay alone restores the
  // host's layout.
  if (size && !previous) {
    TRY(replica.emulator.resize(*size));
  } else {
    // Every change of size starts again from the host's own layout.
    TRY(replica.rebuild_whole(theme_));
    if (size) TRY(replica.emulator.resize(*size));
  }
  replica.emulator.postpone_maintenance();
  replica.emulator.set_scroll_offset(offset);
  TRY(replica.emulator.restore_selection(replica.snapshot.selection));
  return std::optional<TerminalSnapshot>(TRY(replica_snapshot(replica, terminal_id)));
}

core::Result<std::vector<TerminalSnapshot>> Replicas::set_theme(const TerminalTheme& theme) {
  if (theme_ && *theme_ == theme) return std::vector<TerminalSnapshot>();
  // Goes into each snapshot as theme_revision, which is why replicas that keep the host's colours
  // are rendered again too.
  theme_generation_ = saturating_add(theme_generation_, 1);
  theme_ = theme;
  std::vector<TerminalSnapshot> out;
  for (auto& [id, replica] : replicas_) {
    // Replicas whose host sends no colour origins keep the host's colours.
    if (replica->color_origins_known) replica->emulator.set_theme(theme);
    out.push_back(TRY(replica_snapshot(*replica, id)));
  }
  return out;
}

core::Result<std::optional<Replicas::Clock::duration>> Replicas::idle_maintenance() {
  std::optional<Clock::duration> shortest;
  for (auto& [id, replica] : replicas_) {
    const auto due = replica->emulator.idle_maintenance();
    // The smallest wait wins: 200 ms, none and 50 ms give 50 ms. The result is empty when no
    // replica names a wait, or there are no replicas.
    if (due && (!shortest || *due < *shortest)) shortest = due;
  }
  return shortest;
}

} // namespace terminal_engine
