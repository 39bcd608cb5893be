#pragma once
// terminal_engine::Emulator: the engine's object for one terminal. It owns one VT core terminal,
// answers the programs' queries through it (replies for the PTY, bell, clipboard writes, size
// reports, colour scheme, device attributes, XTVERSION), keeps the queues those answers fill
// until the terminal's owner drains them, and carries the per-terminal state the rest of the
// engine works on: the shell signal scanner, the program-status store, per-view selections and
// the active find.
//
// One thread at a time uses an emulator; callbacks run synchronously inside the call that feeds
// it bytes. The terminal owner's order: feed() each chunk of PTY output; take_replies() and write
// them to the PTY; take_clipboard_writes(); take_bell() with take_program_attention(); snapshots
// as needed; idle_maintenance() whenever the duration it last returned has elapsed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/terminal/clipboard.h"
#include "core/terminal/input.h"
#include "core/terminal/program_status.h"
#include "core/terminal/size.h"
#include "core/terminal/snapshot.h"
#include "core/terminal/theme.h"
#include "terminal-engine/checked_input.h"
#include "terminal-engine/checkpoint.h"
#include "terminal-engine/program_status_store.h"
#include "terminal-engine/screen_copy.h"
#include "terminal-engine/search.h"
#include "terminal-engine/signals.h"
#include "terminal-engine/terminal_selection.h"
#include "terminal-engine/vt/key_encoder.h"
#include "terminal-engine/vt/mouse_encoder.h"
#include "terminal-engine/vt/terminal.h"

namespace terminal_engine {

using core::terminal::ClipboardWrite;
using core::terminal::ColorOrigins;
using core::terminal::FindRequest;
using core::terminal::InputEvent;
using core::terminal::SelectionEvent;
using core::terminal::TerminalSelection;
using core::terminal::TerminalSize;
using core::terminal::TerminalSnapshot;
using core::terminal::TerminalTheme;

// What every caller in the system gives a terminal's scrollback.
inline constexpr std::size_t kScrollbackBytes = 4 * 1024 * 1024;
// Reply bytes held between two drains; replies that do not fit are dropped.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// The longest unfinished sequence kept as a continuation.
inline constexpr std::size_t kContinuationMaxBytes = 64 * 1024;
// Clipboard text a program may write at once.
inline constexpr std::size_t kMaxClipboardBytes = 512 * 1024;
inline constexpr std::string_view kXtversion = "calloverdine 0.1";

class Emulator {
public:
  using Clock = std::chrono::steady_clock;

  // "invalid terminal dimensions" unless 2 to 1000 columns, 2 to 500 rows and cells of 1 to 128
  // pixels each way.
  static core::Result<Emulator> new_with_scrollback(TerminalSize size,
                                                    std::size_t scrollback_bytes);

  Emulator(Emulator&&) noexcept;
  Emulator& operator=(Emulator&&) noexcept;
  ~Emulator();

  // --- output and size ---
  // Raw PTY output: the signal scanner sees it first, then the VT core.
  void feed(std::string_view bytes);
  // A refused size ("invalid terminal dimensions") changes nothing.
  core::Status resize(TerminalSize size);
  void set_theme(const TerminalTheme& theme);
  // One step of scrollback compression once the terminal was quiet (no output, input, resize or
  // snapshot) for 250 ms, then a step every 1 ms while pages remain; how long to wait before the
  // next call, or none when nothing is pending.
  std::optional<Clock::duration> idle_maintenance();
  // Any use of the terminal postpones compression by 250 ms.
  void postpone_maintenance();
  // Keeps the formatted text of unchanged history pages between checkpoints (off by default).
  // A terminal that takes checkpoints often (replication) wants it on.
  void set_page_cache(bool on);
  const PageCache* page_cache() const { return page_cache_.get(); }

  // --- journal ---
  // From now on every byte fed is kept, so that a copy rebuilt from a checkpoint taken at this
  // moment is brought to this emulator's state by feeding it the same bytes. A change of any
  // other kind (a resize, a theme, a restored state, the program status written directly) or
  // more than `limit` bytes breaks the journal and frees what it kept. Starting again discards
  // what was kept.
  void start_journal(std::size_t limit);
  // The bytes fed since start_journal, ending the journal; none when it broke or never began.
  std::optional<std::string> take_journal();

  // --- queues ---
  std::string take_replies();
  std::vector<ClipboardWrite> take_clipboard_writes();
  bool take_bell();
  // Whether a compression pass (idle_maintenance) finished since the last call: the memory it
  // freed can be given back to the system.
  bool take_compacted();
  // Replies dropped because the queue was full, since creation.
  std::uint64_t dropped_replies() const;
  // Shell signals (command marks, progress) found in the output since the last call.
  std::vector<signals::Signal> take_signals() { return signals_.take(); }

  // --- program status ---
  // None until a program reported (or the terminal was reset or restored).
  std::shared_ptr<const core::terminal::program_status::Status> program_status();
  core::Status
  restore_program_status(std::shared_ptr<const core::terminal::program_status::Status> saved);
  std::vector<core::terminal::program_status::Attention> take_program_attention();
  program_status::Store& program_status_store();

  // --- restoring ---
  // The checkpoint must begin with a full reset ("checkpoint must begin with RIS"). Replies and
  // bells of the replay are discarded; the program-status store sees nothing of it.
  core::Status restore_checkpoint(std::string_view text, TerminalSize size);
  // The unfinished sequence the output ends in; empty when there is none or it is too long.
  std::string continuation() const;
  // Feeds a saved continuation as output ("terminal continuation is too large" over 64 KiB).
  core::Status restore_continuation(std::string_view bytes);
  // An unfinished sequence too long for the continuation, which is then empty: the kind of it
  // that a restored emulator resumes inside, dropping its rest up to its end.
  std::optional<vt::DroppedSequence> dropped_continuation() const;
  // Resumes inside such a sequence, after the checkpoint and in place of continuation bytes.
  core::Status restore_dropped_continuation(vt::DroppedSequence kind);
  core::Status restore_color_origins(const ColorOrigins& origins);
  // For a handed-over terminal that does not say whether its cursor style was the default: a
  // steady block counts as the default.
  void presume_default_cursor();

  // --- input ---
  // The bytes to write to the PTY for a window's input (empty when nothing is written);
  // viewport movements change the emulator instead. The event is checked first, with
  // emulator::validate_input's refusals.
  core::Result<std::string> encode_input(const InputEvent& event);
  // The same for an event emulator::check_input passed, which is not checked again.
  core::Result<std::string> encode_input(const emulator::CheckedInput& input);
  // Shows the viewport `rows` rows above the live screen (0 follows it).
  void set_scroll_offset(std::uint64_t rows);
  // Rows an event would only move this emulator's viewport by (positive toward older output).
  std::optional<std::int32_t> local_scroll_lines(const InputEvent& event) const;

  // --- selections ---
  // Records where the live screen stood for a published snapshot revision, so that pointers
  // measured on that snapshot map to cells.
  void record_selection_frame(std::uint64_t revision);
  // A window's pointer gesture; "too many terminal selection views" when a new view finds every
  // one of the 256 views in the middle of a drag.
  core::Status selection_event(std::string_view view, const SelectionEvent& event);
  // Shows a host-made selection as the terminal's own (in a replica) and keeps its text.
  core::Status restore_selection(const std::optional<TerminalSelection>& selection);

  // --- find ---
  core::Status find(const FindRequest& request);
  bool find_active() const { return search_.has_value(); }

  // --- snapshots ---
  // `between_pages`, when set, is called between the history pages of the checkpoint's text,
  // for work that must not wait for a long export and does not touch this emulator.
  core::Result<TerminalSnapshot> snapshot_inner(bool with_checkpoint, bool with_cells,
                                                const std::function<void()>& between_pages = {});
  // The visible screen, copied for a snapshot of its cells made later on any thread. Cheap next
  // to snapshot_inner with cells: the cells' texts and the snapshot are made from the copy.
  ScreenCopy screen_copy() const;
  // The checkpoint text with twice the screen's height of history after its cut; the cut is
  // none when it cuts nothing.
  struct CheckpointCut {
    std::shared_ptr<const std::string> text;
    std::optional<core::terminal::HistoryCut> cut;
  };
  core::Result<CheckpointCut> checkpoint_cut(const std::function<void()>& between_pages = {});

  TerminalSize size() const { return size_; }
  std::uint64_t output_generation() const { return output_generation_; }
  vt::Terminal& terminal() { return *terminal_; }
  const vt::Terminal& terminal() const { return *terminal_; }

private:
  struct Shared;

  Emulator(TerminalSize size, std::size_t scrollback_bytes);
  void install_callbacks();
  void scroll_to_bottom();
  core::Result<std::string> encode_checked(const InputEvent& event);
  core::Result<std::string> encode_mouse(const core::terminal::MouseInput& mouse);
  std::string encode_alternate_scroll(bool up) const;
  void bring_into_view(std::uint64_t row);
  core::Result<std::vector<search::Match>> find_matches(const search::Query& query) const;

  std::unique_ptr<vt::Terminal> terminal_;
  std::unique_ptr<Shared> shared_;
  TerminalSize size_;
  SignalScanner signals_;
  vt::MouseEncoder mouse_encoder_;
  std::uint8_t held_buttons_ = 0;
  terminal_selection::Selections selections_;
  std::optional<std::string> restored_selection_text_;
  std::optional<search::Search> search_;
  std::uint64_t output_generation_ = 0;
  // The bytes fed since start_journal; none when no journal runs (or it broke).
  std::optional<std::string> journal_;
  std::size_t journal_limit_ = 0;
  // A compression pass finished since the owner last asked.
  bool compacted_ = false;
  // The current compression pass compressed or freed something.
  bool compressing_ = false;
  std::unique_ptr<PageCache> page_cache_;
  std::size_t last_checkpoint_bytes_ = 0;
  std::optional<std::uint64_t> activity_seen_;
  std::optional<Clock::time_point> next_maintenance_;
  bool maintenance_ended_ = false;
};

namespace emulator {

// What a key name means to the key encoder.
struct KeyDetails {
  vt::Key key = vt::Key::unidentified;
  std::optional<char32_t> unshifted;
  std::optional<std::string_view> text; // borrowed from the name or the event
  bool shifted = false;                  // the name implies shift ("backtab")
};

// Checks an event against the input limits; the message names the first limit it breaks.
core::Status validate_input(const InputEvent& event);
// The key, its unshifted code point and the text it types; "unsupported key name".
core::Result<KeyDetails> key_details(std::string_view name, const std::optional<std::string>& text);

} // namespace emulator

} // namespace terminal_engine
