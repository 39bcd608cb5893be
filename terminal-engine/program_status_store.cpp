/*
 * Edits one vector of records in answer to reports, shell marks and resets. These changes go
 * through bump(), which advances the revision and drops the cached Status, so snapshot() builds a
 * new one only when asked. Records carry the revision at which they were written, and
 * evict_oldest() uses it as their age. The class takes no lock, so its calls must not overlap.
 */
#include "terminal-engine/program_status_store.h"

#include <algorithm>
#include <limits>

namespace terminal_engine::program_status {

namespace {

using core::terminal::program_status::Kind;

std::uint64_t saturating_increment(std::uint64_t v) {
  // Stays at the maximum, since wrapping to 0 would make the newest record look like the oldest.
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool is_descendant_or_self(std::string_view id, std::string_view of) {
  if (of.empty()) return true;
  // For "build" this takes "build/tests" but not "builder", where the character after the prefix
  // is "e". The size test keeps that index in range.
  return id == of || (id.size() > of.size() && id.starts_with(of) && id[of.size()] == '/');
}

} // namespace

void evict_oldest(std::vector<Record>& records) {
  if (records.empty()) return;
  const auto oldest =
      std::min_element(records.begin(), records.end(),
                       [](const Record& a, const Record& b) { return a.revision < b.revision; });
  records.erase(oldest);
}

void Store::bump() {
  revision_ = saturating_increment(revision_);
  cached_.reset();
}

void Store::report(const Report& report) {
  if (!enabled_) return;
  const std::string_view id = report.id;
  if (!core::terminal::program_status::valid_id(id)) return;

  if (report.state == ReportState::Clear) {
    // An empty id matches every record. The revision advances even when nothing was removed.
    std::erase_if(records_, [&](const Record& r) { return is_descendant_or_self(r.id, id); });
    reported_ = true;
    reset_ = false;
    bump();
    return;
  }

  Record record;
  record.id = std::string(id);
  // The cast keeps the number, so State must number its values as ReportState does. Clear has
  // returned above.
  record.state = static_cast<State>(report.state);
  record.kind = report.kind;
  if (report.progress && *report.progress <= 100) record.progress = report.progress;
  record.app = non_empty(report.app);
  record.title = non_empty(report.title);
  record.message = non_empty(report.message);
  // The number bump() is about to reach: at revision 7 the record gets 8.
  record.revision = saturating_increment(revision_);
  record.command = command_;
  // Up to the end of these checks no member has changed, so a refused report leaves revision,
  // cache and records alone.
  if (record.progress && record.state != State::Working && record.state != State::Blocked) return;
  if (!core::terminal::program_status::valid_fields(record.state, record.id, record.kind,
                                                    record.app, record.title, record.message,
                                                    core::terminal::program_status::kMessageLimit))
    return;

  reported_ = true;
  reset_ = false;
  bump();

  const auto existing = std::find_if(records_.begin(), records_.end(),
                                     [&](const Record& r) { return r.id == record.id; });
  // Worked out before the record is overwritten, as the old state decides: Working to Blocked
  // raises, Blocked to Blocked does not.
  const bool raises = (record.state == State::Blocked || record.state == State::Error) &&
                      (existing == records_.end() || existing->state != record.state);
  if (existing != records_.end()) {
    *existing = record;
  } else {
    if (records_.size() >= kMaxRecords) evict_oldest(records_);
    records_.push_back(record);
  }
  if (raises) {
    // Keeps one entry per id and drops ids whose record is gone, so the list cannot outgrow the
    // records.
    std::erase_if(pending_attention_, [&](const std::string& pending) {
      return pending == record.id || std::none_of(records_.begin(), records_.end(),
                                                  [&](const Record& r) { return r.id == pending; });
    });
    pending_attention_.push_back(record.id);
  }
}

void Store::semantic_prompt(vt::SemanticPromptKind kind) {
  if (!enabled_) return;
  switch (kind) {
  case vt::SemanticPromptKind::prompt_start:
    prompt_start_seen_ = true;
    prompt();
    break;
  case vt::SemanticPromptKind::output_start:
    command_ = saturating_increment(command_);
    prompt_ = false;
    bump();
    break;
  case vt::SemanticPromptKind::command_end:
    // For a shell that has sent no prompt_start, the end of a command stands in for the prompt.
    if (!prompt_start_seen_) prompt();
    break;
  case vt::SemanticPromptKind::input_start:
    break;
  }
}

void Store::prompt() {
  const std::size_t removed = std::erase_if(
      records_, [](const Record& r) { return r.state != State::Done && r.state != State::Error; });
  // A repeated prompt that removes nothing uses up no revision.
  if (prompt_ && removed == 0) return;
  prompt_ = true;
  bump();
}

void Store::full_reset() {
  if (!enabled_) return;
  records_.clear();
  prompt_ = false;
  // The mark is set only when something had been reported before; the next accepted report takes
  // it away.
  reset_ = reported_;
  bump();
}

std::shared_ptr<const Status> Store::snapshot() {
  if (!cached_) {
    auto status = std::make_shared<Status>();
    status->revision = revision_;
    status->command = command_;
    status->prompt = prompt_;
    status->reset = reset_;
    status->records = records_;
    std::sort(status->records.begin(), status->records.end(),
              [](const Record& a, const Record& b) { return a.id < b.id; });
    cached_ = std::move(status);
  }
  return cached_;
}

std::shared_ptr<const Status> Store::status() {
  if (!reported_) return nullptr;
  return snapshot();
}

core::Status Store::restore(std::shared_ptr<const Status> saved) {
  if (!saved) return core::ok();
  if (!core::terminal::program_status::is_valid(*saved))
    return core::Error("invalid program status records");
  reported_ = true;
  // Taken over without bump(), so the store goes on from the saved revision.
  revision_ = saved->revision;
  command_ = saved->command;
  prompt_ = saved->prompt;
  reset_ = saved->reset;
  records_ = saved->records;
  bool evicted = false;
  while (records_.size() > kMaxRecords) {
    evict_oldest(records_);
    evicted = true;
  }
  // The saved Status serves as the snapshot unless records were evicted, which it would still
  // list.
  cached_ = evicted ? nullptr : std::move(saved);
  return core::ok();
}

std::vector<Attention> Store::take_attention() {
  std::vector<Attention> out;
  // The list is emptied before it is walked, so a raised id is handled once.
  for (const std::string& id : std::exchange(pending_attention_, {})) {
    if (auto attention = core::terminal::program_status::attention_for_record(records_, id))
      out.push_back(std::move(*attention));
  }
  return out;
}

} // namespace terminal_engine::program_status
