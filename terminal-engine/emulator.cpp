/*
 * Wraps a vt::Terminal and gathers what a program's output asks of the outside world. Bytes enter
 * through feed; the VT core answers through callbacks that park replies, clipboard writes, the
 * bell and program status in Shared, where they wait until the owner collects them with the take
 * functions. An optional journal records the fed bytes, and state changes made beside the output
 * drop it, since replaying bytes alone could not reproduce them. To carry a terminal over, call
 * restore_checkpoint before restore_continuation: the checkpoint restore abandons a half-read
 * sequence. The owner drives scrollback compression by calling idle_maintenance after the delay it
 * returns.
 */
#include "terminal-engine/emulator.h"

#include <algorithm>
#include <array>

#include "core/log/log.h"
#include "core/text/fit_text.h"

namespace terminal_engine {

namespace {

const core::log::Target kLog("terminal_engine::emulator");

vt::Rgb to_vt(core::terminal::Rgb c) { return {c[0], c[1], c[2]}; }

core::terminal::ClipboardLocation from_vt(vt::ClipboardLocation location) {
  switch (location) {
  case vt::ClipboardLocation::primary:
    return core::terminal::ClipboardLocation::Primary;
  case vt::ClipboardLocation::selection:
    return core::terminal::ClipboardLocation::Selection;
  case vt::ClipboardLocation::standard:
    break;
  }
  // Reached by standard and by a value outside the enum, so every input maps to a location.
  return core::terminal::ClipboardLocation::Standard;
}

vt::Size to_vt(const TerminalSize& size) {
  return {size.cols, size.rows, size.cell_width, size.cell_height};
}

} // namespace

// What the VT core's callbacks reach: it stays at one address while the emulator moves.
struct Emulator::Shared {
  std::string replies;
  // Counts whole replies, not bytes.
  std::uint64_t dropped_replies = 0;
  // Holds at most one write per location; clipboard_write keeps it so.
  std::vector<ClipboardWrite> clipboard;
  bool bell = false;
  // A copy of the emulator's size_, because the size callback cannot reach the emulator itself.
  // The constructor and resize keep the two equal.
  TerminalSize reported_size;
  program_status::Store store;

  // A program that floods queries must not grow the queue without bound, nor fail its
  // terminal: a reply that does not fit what is left of the cap is dropped whole.
  void reply(std::string_view bytes) {
    // The queue never exceeds the cap, so the subtraction cannot wrap. With 10 bytes left an
    // 11-byte reply is dropped, yet a later 5-byte one still goes in.
    if (bytes.size() > kMaxReplyBytes - replies.size()) {
      ++dropped_replies;
      kLog.debug("dropped a terminal reply of {} bytes: {} bytes are waiting to be written",
                 bytes.size(), replies.size());
      return;
    }
    replies.append(bytes);
  }

  // Picks one representation: an exact text/plain wins wherever it stands in the list, otherwise
  // the first text/ type is taken. From text/html then text/plain it takes text/plain; from
  // image/png then text/html it takes text/html.
  vt::ClipboardResult clipboard_write(const vt::ClipboardWrite& request) {
    if (request.contents.empty()) return vt::ClipboardResult::unsupported;
    const vt::ClipboardContent* chosen = nullptr;
    for (const auto& content : request.contents) {
      if (content.mime == "text/plain") {
        chosen = &content;
        break;
      }
    }
    if (!chosen) {
      for (const auto& content : request.contents) {
        if (core::is_valid_utf8(content.mime) && content.mime.starts_with("text/")) {
          chosen = &content;
          break;
        }
      }
    }
    if (!chosen) return vt::ClipboardResult::unsupported;
    if (chosen->data.size() > kMaxClipboardBytes || !core::is_valid_utf8(chosen->data))
      return vt::ClipboardResult::invalid_data;
    const auto location = from_vt(request.location);
    // A newer write replaces the waiting one for the same location. This comes after the checks,
    // so a refused write leaves the waiting one in place.
    std::erase_if(clipboard, [&](const ClipboardWrite& w) { return w.location == location; });
    clipboard.push_back({std::string(chosen->data), location});
    return vt::ClipboardResult::success;
  }

  void program_status(std::string_view payload, bool bel) {
    const auto sequence = program_status::parse_sequence(payload, bel);
    if (const auto* query = std::get_if<program_status::Query>(&sequence)) {
      // The answer goes through reply, so it counts against the same cap as the terminal's own
      // replies.
      reply(program_status::query_reply(query->bel));
    } else if (const auto* report = std::get_if<program_status::Report>(&sequence)) {
      store.report(*report);
    } else {
      kLog.trace("invalid OSC 7501 report err=error.{}",
                 program_status::error_name(std::get<program_status::SequenceError>(sequence)));
    }
  }
};

Emulator::Emulator(TerminalSize size, std::size_t scrollback_bytes)
    // The emulator keeps no more of a title than a snapshot, the catalog and a live upgrade's
    // hand-over carry.
    : terminal_(std::make_unique<vt::Terminal>(
          vt::TerminalOptions{to_vt(size), scrollback_bytes, TerminalSnapshot::kMaxTitle})),
      shared_(std::make_unique<Shared>()), size_(size) {
  shared_->reported_size = size;
  terminal_->set_continuation_limit(kContinuationMaxBytes);
  // Must follow the creation of shared_, whose address the callbacks capture.
  install_callbacks();
  terminal_->set_default_foreground(to_vt(core::terminal::kDefaultForeground));
  terminal_->set_default_background(to_vt(core::terminal::kDefaultBackground));
}

// Defaulted here, where Shared is a complete type, which unique_ptr needs in order to delete it.
Emulator::Emulator(Emulator&&) noexcept = default;
Emulator& Emulator::operator=(Emulator&&) noexcept = default;
Emulator::~Emulator() = default;

core::Result<Emulator> Emulator::new_with_scrollback(TerminalSize size,
                                                     std::size_t scrollback_bytes) {
  // The constructor does not check the size itself, so this check has to come before it.
  if (!core::terminal::valid_terminal_size(size)) return core::Error("invalid terminal dimensions");
  return Emulator(size, scrollback_bytes);
}

void Emulator::install_callbacks() {
  // The lambdas capture this pointer rather than `this`, which would dangle once the emulator is
  // moved.
  Shared* shared = shared_.get();
  vt::Callbacks cb;
  cb.write_pty = [shared](std::string_view bytes) { shared->reply(bytes); };
  cb.bell = [shared] { shared->bell = true; };
  cb.clipboard_write = [shared](const vt::ClipboardWrite& w) { return shared->clipboard_write(w); };
  cb.size = [shared] {
    // Read at the time of the query, so the report follows later resizes. SizeReport takes rows
    // before columns, the reverse of vt::Size.
    const TerminalSize& s = shared->reported_size;
    return std::optional<vt::SizeReport>(
        vt::SizeReport{s.rows, s.cols, s.cell_width, s.cell_height});
  };
  cb.color_scheme = [] { return std::optional<vt::ColorScheme>(vt::ColorScheme::dark); };
  cb.device_attributes = [] {
    vt::DeviceAttributes da;
    da.conformance_level = 62;
    da.features = {22, 6};
    da.device_type = 1;
    da.firmware_version = 1;
    da.rom_cartridge = 0;
    da.unit_id = 0;
    return std::optional<vt::DeviceAttributes>(std::move(da));
  };
  cb.xtversion = [] { return std::string(kXtversion); };
  cb.program_status = [shared](std::string_view payload, bool bel) {
    shared->program_status(payload, bel);
  };
  cb.semantic_prompt = [shared](const vt::SemanticPrompt& p) {
    shared->store.semantic_prompt(p.kind);
  };
  cb.reset = [shared] { shared->store.full_reset(); };
  terminal_->set_callbacks(std::move(cb));
}

void Emulator::feed(std::string_view bytes) {
  ++output_generation_;
  if (journal_) {
    // A chunk that does not fit discards the whole journal, since one with a gap could not be
    // replayed. With a limit of 100 and 90 bytes held, 10 more fit and 11 end the recording. The
    // held size stays within the limit, so the subtraction cannot wrap.
    if (bytes.size() > journal_limit_ - journal_->size()) journal_.reset();
    else journal_->append(bytes);
  }
  signals_.scan(bytes);
  terminal_->feed(bytes);
}

core::Status Emulator::resize(TerminalSize size) {
  // Checked first, so that a refused size changes nothing.
  if (!core::terminal::valid_terminal_size(size)) return core::Error("invalid terminal dimensions");
  journal_.reset();
  postpone_maintenance();
  // A reflow rebuilds the scrollback pages, whose serials then start again.
  if (page_cache_) page_cache_->clear();
  // A change of cell size alone, say from 8 to 9 pixels wide at 80x24, keeps the selection frames
  // and does not count as new output.
  if (size.cols != size_.cols || size.rows != size_.rows) {
    selections_.drop_frames();
    ++output_generation_;
  }
  terminal_->resize(to_vt(size));
  size_ = size;
  shared_->reported_size = size;
  mouse_encoder_.reset();
  return core::ok();
}

void Emulator::set_theme(const TerminalTheme& theme) {
  journal_.reset();
  terminal_->set_default_foreground(to_vt(theme.foreground));
  terminal_->set_default_background(to_vt(theme.background));
  terminal_->set_default_cursor_color(to_vt(theme.cursor));
  // Starting from the defaults lets a shorter theme palette replace just its own entries: with 16
  // colours, 16 to 255 keep their defaults. The theme must not hold more than 256.
  std::array<vt::Rgb, 256> palette = vt::Palette::defaults();
  for (std::size_t i = 0; i < theme.palette.size(); ++i)
    palette[i] = to_vt(theme.palette[i]);
  terminal_->set_default_palette(palette);
}

namespace {
constexpr auto kQuietBeforeMaintenance = std::chrono::milliseconds(250);
constexpr auto kBetweenCompressionSteps = std::chrono::milliseconds(1);
} // namespace

void Emulator::postpone_maintenance() {
  // Once compression has proved unsupported no deadline is set again.
  if (!maintenance_ended_) next_maintenance_ = Clock::now() + kQuietBeforeMaintenance;
}

// Runs at most one compression step and returns how long to wait before the next call, or nothing
// when no work is due. Activity first seen at 0 ms returns 250 ms; a call at 250 ms with no
// further activity runs a step, and while steps report pending the next is due 1 ms later. After a
// complete pass it returns nothing until the activity counter moves again.
std::optional<Emulator::Clock::duration> Emulator::idle_maintenance() {
  if (maintenance_ended_) return std::nullopt;
  const Clock::time_point now = Clock::now();
  const std::uint64_t activity = terminal_->compression_activity();
  if (activity_seen_ == activity) {
    // Unchanged activity without a deadline means there is nothing left to do.
    if (!next_maintenance_) return std::nullopt;
  } else {
    // New output or other activity since the last look: wait for quiet again.
    activity_seen_ = activity;
    next_maintenance_ = now + kQuietBeforeMaintenance;
  }
  if (now < *next_maintenance_) return *next_maintenance_ - now;
  const vt::CompressionResult result = terminal_->compress(vt::CompressionMode::incremental);
  // A step that did any work moved the activity.
  if (terminal_->compression_activity() != activity) compressing_ = true;
  switch (result) {
  case vt::CompressionResult::unsupported:
    maintenance_ended_ = true;
    next_maintenance_.reset();
    break;
  case vt::CompressionResult::pending:
    // Counted from before the step, so a step longer than 1 ms leaves a deadline already past; the
    // clamp at the end turns that into a zero wait.
    next_maintenance_ = now + kBetweenCompressionSteps;
    break;
  case vt::CompressionResult::complete:
    next_maintenance_.reset();
    // The pass is over: the owner may give the freed memory back.
    if (std::exchange(compressing_, false)) compacted_ = true;
    break;
  }
  // The step's own activity is not output.
  activity_seen_ = terminal_->compression_activity();
  if (!next_maintenance_) return std::nullopt;
  return std::max(Clock::duration::zero(), *next_maintenance_ - now);
}

void Emulator::start_journal(std::size_t limit) {
  journal_limit_ = limit;
  // Starts empty, discarding a journal already running.
  journal_.emplace();
}

// Also stops the recording. Nothing comes back if no journal was started or it was dropped; an
// empty string means that no bytes were fed since the start.
std::optional<std::string> Emulator::take_journal() { return std::exchange(journal_, std::nullopt); }

void Emulator::set_page_cache(bool on) {
  // Switching on a cache that is already on keeps its entries.
  if (on == (page_cache_ != nullptr)) return;
  page_cache_ = on ? std::make_unique<PageCache>() : nullptr;
}

std::string Emulator::take_replies() { return std::exchange(shared_->replies, {}); }

std::vector<ClipboardWrite> Emulator::take_clipboard_writes() {
  return std::exchange(shared_->clipboard, {});
}

// Several bells between two calls are reported as one.
bool Emulator::take_bell() { return std::exchange(shared_->bell, false); }

bool Emulator::take_compacted() { return std::exchange(compacted_, false); }

std::uint64_t Emulator::dropped_replies() const { return shared_->dropped_replies; }

std::shared_ptr<const core::terminal::program_status::Status> Emulator::program_status() {
  return shared_->store.status();
}

core::Status Emulator::restore_program_status(
    std::shared_ptr<const core::terminal::program_status::Status> saved) {
  journal_.reset();
  return shared_->store.restore(std::move(saved));
}

std::vector<core::terminal::program_status::Attention> Emulator::take_program_attention() {
  return shared_->store.take_attention();
}

// Whoever writes the store directly changes the state beside the output.
program_status::Store& Emulator::program_status_store() {
  journal_.reset();
  return shared_->store;
}

core::Status Emulator::restore_checkpoint(std::string_view text, TerminalSize size) {
  // The literal is split because \x takes as many hex digits as follow, and would swallow the c.
  if (text.size() < 2 || text.substr(0, 2) != "\x1b"
                                              "c")
    return core::Error("checkpoint must begin with RIS");
  // Checked before anything is touched, although resize checks again, so that a refused size
  // leaves the terminal as it was.
  if (!core::terminal::valid_terminal_size(size)) return core::Error("invalid terminal dimensions");
  journal_.reset();
  selections_.reset();
  restored_selection_text_.reset();
  program_status::Store& store = shared_->store;
  // The store is off while the terminal is reset and the text replayed; both ways out below switch
  // it on again.
  store.set_enabled(false);
  // CAN abandons a sequence the parser may be in the middle of.
  terminal_->feed("\x18");
  // The reset precedes the resize and the text follows it, so the text is laid out at the new
  // size.
  terminal_->full_reset();
  core::Status resized = resize(size);
  if (!resized.ok()) {
    store.set_enabled(true);
    return resized;
  }
  ++output_generation_;
  // Skips the two RIS bytes, as the reset is already done. It bypasses feed, so signals_ does not
  // scan replayed text.
  terminal_->feed(text.substr(2));
  store.set_enabled(true);
  // Discards replies and a bell raised by the replay, along with those still waiting from before,
  // so the program gets no answer to old queries.
  shared_->replies.clear();
  shared_->bell = false;
  return core::ok();
}

std::string Emulator::continuation() const { return terminal_->continuation().value_or(""); }

core::Status Emulator::restore_continuation(std::string_view bytes) {
  // The same limit the constructor gives the terminal for its continuation.
  if (bytes.size() > kContinuationMaxBytes)
    return core::Error("terminal continuation is too large");
  journal_.reset();
  feed(bytes);
  return core::ok();
}

std::optional<vt::DroppedSequence> Emulator::dropped_continuation() const {
  return terminal_->dropped_continuation();
}

core::Status Emulator::restore_dropped_continuation(vt::DroppedSequence kind) {
  // Tried first, so a refusal leaves the journal and the output generation unchanged.
  if (!terminal_->resume_dropped(kind)) {
    return core::Error("a dropped sequence resumes only after a finished one");
  }
  journal_.reset();
  ++output_generation_;
  return core::ok();
}

core::Status Emulator::restore_color_origins(const ColorOrigins& origins) {
  journal_.reset();
  vt::ColorOrigins o;
  o.overrides = origins.overrides;
  o.palette = origins.palette;
  if (!terminal_->restore_color_origins(o)) return core::Error("invalid colour origins");
  return core::ok();
}

void Emulator::presume_default_cursor() {
  journal_.reset();
  // Acts on a steady block alone and leaves other styles as they are. The sequence fed is DECSCUSR
  // 0, which selects the default cursor.
  if (terminal_->cursor_style() == vt::CursorStyle::block &&
      !terminal_->mode(vt::Mode::cursor_blinking)) {
    terminal_->feed("\x1b[0 q");
  }
}

} // namespace terminal_engine
