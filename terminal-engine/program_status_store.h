#pragma once
// A terminal's program-status store: turns the OSC 7501 reports of its programs into records,
// follows the shell's prompts and commands (OSC 133) and full resets, numbers every change with a
// revision, remembers which records newly need the user's attention, and hands the whole state
// out as one immutable Status built at most once per revision.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error/result.h"
#include "core/terminal/program_status_checks.h"
#include "terminal-engine/program_status_sequence.h"
#include "terminal-engine/vt/terminal.h"

namespace terminal_engine::program_status {

using core::terminal::program_status::Attention;
using core::terminal::program_status::Record;
using core::terminal::program_status::State;
using core::terminal::program_status::Status;

// The most records a store keeps; a new id beyond it evicts the least recently written record.
inline constexpr std::size_t kMaxRecords = 64;

// Removes the record with the smallest revision (the first of equals); nothing when empty.
void evict_oldest(std::vector<Record>& records);

class Store {
public:
  // A report of the terminal's programs (a clear included).
  void report(const Report& report);
  // The shell's OSC 133 marks as the VT core reports them.
  void semantic_prompt(vt::SemanticPromptKind kind);
  // After a full reset read from the output stream.
  void full_reset();
  // The shell is back at its prompt: only finished records (done, failed) stay. Also called by
  // the session runtime's own prompt tracking, so it does not look at enabled().
  void prompt();

  // The Status of the current revision, built on first use and shared until the next change.
  std::shared_ptr<const Status> snapshot();
  // None until a report, clear, full reset or restore has been taken in.
  std::shared_ptr<const Status> status();
  // Takes back a saved Status; "invalid program status records" when it is not valid. None
  // changes nothing.
  core::Status restore(std::shared_ptr<const Status> saved);
  // The attention requests of the ids that newly became blocked or failed since the last call.
  std::vector<Attention> take_attention();

  // Off while a checkpoint is replayed, so that the replay creates no status.
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }

private:
  void bump();

  std::vector<Record> records_; // in the order first written
  std::vector<std::string> pending_attention_;
  std::uint64_t revision_ = 0;
  std::uint64_t command_ = 0;
  std::shared_ptr<const Status> cached_;
  bool enabled_ = true;
  bool reported_ = false;
  bool reset_ = false;
  bool prompt_start_seen_ = false;
  bool prompt_ = false;
};

} // namespace terminal_engine::program_status
