/*
 * Converts the history view commands to and from JSON fields. OpenHistory introduces the client's
 * history number, and the commands that find, page, read refs or close send it back to name the
 * view. ReadCommit stands apart and names its repository by worktree instead.
 */
#include "core/commands/history_commands.h"

namespace core::shared::command {

using json::field;

bool OpenHistory::read(json::VariantReader& v) {
  return v.fields({
      field("history", history),
      field("worktree", worktree).defaulted(),
      field("terminal", terminal).defaulted(),
      field("wip", wip).defaulted(),
      field("scope", scope).defaulted(),
  });
}
// An empty scope is dropped rather than sent as an empty list, and either form reads back as no
// limit on refs.
void OpenHistory::write(json::Writer& w) const {
  w.field("history", history);
  w.field_if_not_empty("worktree", worktree);
  w.field_if_some("terminal", terminal);
  w.field_if_true("wip", wip);
  w.field_if_not_empty("scope", scope);
}

bool ReadHistoryRefs::read(json::VariantReader& v) { return v.fields({field("history", history)}); }
void ReadHistoryRefs::write(json::Writer& w) const { w.field("history", history); }

bool FindHistory::read(json::VariantReader& v) {
  return v.fields({field("history", history), field("request", request), field("query", query)});
}
void FindHistory::write(json::Writer& w) const {
  w.field("history", history);
  w.field("request", request);
  w.field("query", query);
}

bool ReadHistory::read(json::VariantReader& v) {
  return v.fields({
      field("history", history),
      field("from", from).defaulted(),
      field("count", count),
      field("anchor", anchor).defaulted(),
      field("last", last).defaulted(),
  });
}
// With from 5, count 50 and an anchor list, the page asked for starts 5 rows above the first
// anchor found; without anchors the same from means row 5. Unlike anchor and last, from is written
// even when 0.
void ReadHistory::write(json::Writer& w) const {
  w.field("history", history);
  w.field("from", from);
  w.field("count", count);
  w.field_if_not_empty("anchor", anchor);
  w.field_if_true("last", last);
}

bool CloseHistory::read(json::VariantReader& v) { return v.fields({field("history", history)}); }
void CloseHistory::write(json::Writer& w) const { w.field("history", history); }

// All three fields are required: with no open view to supply the repository, worktree cannot be
// left out as it can in OpenHistory.
bool ReadCommit::read(json::VariantReader& v) {
  return v.fields(
      {field("request", request), field("worktree", worktree), field("commit", commit)});
}
void ReadCommit::write(json::Writer& w) const {
  w.field("request", request);
  w.field("worktree", worktree);
  w.field("commit", commit);
}

} // namespace core::shared::command
