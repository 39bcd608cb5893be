/*
 * Condenses a terminal's records into one Summary in a single pass, counting states, keeping the
 * highest finished revisions and tracking the leading record.
 */
#include "core/terminal/program_status.h"

#include <algorithm>
#include <utility>

namespace core::terminal::program_status {

namespace {

// Higher leads. Only the order matters, and Blocked must stay on top for summary() to find what a
// blocked record waits for.
int priority(State state) {
  switch (state) {
  case State::Blocked:
    return 5;
  case State::Working:
    return 4;
  case State::Error:
    return 3;
  case State::Done:
    return 2;
  case State::Idle:
    return 1;
  case State::Unknown:
    break;
  }
  return 0;
}

} // namespace

// State outranks revision: a blocked record at revision 3 leads a working one at 9, as (5, 3)
// beats (4, 9). Without finished records both completions stay 0.
Summary Status::summary() const {
  Summary out;
  const Record* leading = nullptr;
  for (const Record& record : records) {
    switch (record.state) {
    case State::Working:
      ++out.working;
      break;
    case State::Blocked:
      ++out.blocked;
      break;
    case State::Done:
      ++out.done;
      out.completion = std::max(out.completion, record.revision);
      break;
    case State::Error:
      ++out.failed;
      out.completion = std::max(out.completion, record.revision);
      out.failed_completion = std::max(out.failed_completion, record.revision);
      break;
    case State::Idle:
    case State::Unknown:
      break;
    }
    // On a tie the later record leads.
    if (!leading || std::pair(priority(record.state), record.revision) >=
                        std::pair(priority(leading->state), leading->revision)) {
      leading = &record;
    }
  }
  // Blocked ranks highest, so this holds whenever at least one record is blocked.
  if (leading && leading->state == State::Blocked) out.kind = leading->kind;
  return out;
}

} // namespace core::terminal::program_status
