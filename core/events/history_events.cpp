/*
 * Converts the history events to and from JSON object fields, with one read and one write per
 * event. A read hands its whole field list to the reader in one call, and a write puts the fields
 * out one by one in the same order. That order matters because the fields are also accepted as a
 * bare array, matched by position. Whatever a write may leave out is defaulted in the matching
 * read, so a dropped false, zero or empty value comes back as the member's initial value.
 */
#include "core/events/history_events.h"

namespace core::shared::event {

using json::field;

namespace {
// Use this only for fields whose read is defaulted and whose member starts at 0, as dropped, wip
// and more do. On a required field, a zero would vanish here and the read would then fail.
template <class T> void field_if_not_zero(json::Writer& w, std::string_view key, T value) {
  if (value != 0) w.field(key, value);
}
} // namespace

// Only history is required, so the short outside and refused shapes can be read too. A new field
// belongs at the end, with a default: in the middle it would shift the later positions of the
// array form.
bool HistoryOpened::read(json::VariantReader& v) {
  return v.fields({
      field("history", history),
      field("index", index).defaulted(),
      field("generation", generation).defaulted(),
      field("walked", walked).defaulted(),
      field("complete", complete).defaulted(),
      field("width", width).defaulted(),
      field("worktree", worktree).defaulted(),
      field("folder", folder).defaulted(),
      field("branch", branch).defaulted(),
      field("head", head).defaulted(),
      field("forges", forges).defaulted(),
      field("error", error).defaulted(),
      field("wip", wip).defaulted(),
      field("checkout", checkout).defaulted(),
  });
}
// The plain field calls write zeros and empty text too, so a refused history still carries index
// 0, walked 0 and an empty worktree beside its error.
void HistoryOpened::write(json::Writer& w) const {
  w.field("history", history);
  w.field("index", index);
  w.field("generation", generation);
  w.field("walked", walked);
  w.field_if_true("complete", complete);
  w.field("width", width);
  w.field("worktree", worktree);
  w.field_if_not_empty("folder", folder);
  w.field_if_some("branch", branch);
  w.field_if_some("head", head);
  w.field_if_not_empty("forges", forges);
  w.field_if_some("error", error);
  field_if_not_zero(w, "wip", wip);
  w.field_if_not_empty("checkout", checkout);
}

// The first four fields are required, so the shortest array form is like [3,5,40,[]]: history 3,
// generation 5, from row 40, no rows.
bool HistoryRows::read(json::VariantReader& v) {
  return v.fields({
      field("history", history),
      field("generation", generation),
      field("from", from),
      field("rows", rows),
      field("walked", walked).defaulted(),
      field("complete", complete).defaulted(),
      field("width", width).defaulted(),
  });
}
// An empty rows list is still written, because the read demands the key.
void HistoryRows::write(json::Writer& w) const {
  w.field("history", history);
  w.field("generation", generation);
  w.field("from", from);
  w.field("rows", rows);
  w.field("walked", walked);
  w.field_if_true("complete", complete);
  w.field("width", width);
}

// Here error comes after wip, while HistoryOpened has it before; carrying one order over to the
// other would break the array form.
bool HistoryChanged::read(json::VariantReader& v) {
  return v.fields({
      field("history", history),
      field("generation", generation),
      field("dropped", dropped).defaulted(),
      field("added", added).defaulted(),
      field("rebuilt", rebuilt).defaulted(),
      field("gone", gone).defaulted(),
      field("walked", walked).defaulted(),
      field("complete", complete).defaulted(),
      field("width", width).defaulted(),
      field("branch", branch).defaulted(),
      field("head", head).defaulted(),
      field("wip", wip).defaulted(),
      field("error", error).defaulted(),
  });
}
// Unlike dropped, added is written even at 0. Four new rows with none dropped give added 4 and no
// dropped key, which reads back as 0.
void HistoryChanged::write(json::Writer& w) const {
  w.field("history", history);
  w.field("generation", generation);
  field_if_not_zero(w, "dropped", dropped);
  w.field("added", added);
  w.field_if_true("rebuilt", rebuilt);
  w.field_if_true("gone", gone);
  w.field("walked", walked);
  w.field_if_true("complete", complete);
  w.field("width", width);
  w.field_if_some("branch", branch);
  w.field_if_some("head", head);
  field_if_not_zero(w, "wip", wip);
  w.field_if_some("error", error);
}

bool HistoryWip::read(json::VariantReader& v) {
  return v.fields({field("history", history), field("worktrees", worktrees).defaulted()});
}
// The list is the whole state, so a missing worktrees key means an empty list, not an unchanged
// one.
void HistoryWip::write(json::Writer& w) const {
  w.field("history", history);
  w.field_if_not_empty("worktrees", worktrees);
}

bool HistoryRefs::read(json::VariantReader& v) {
  return v.fields({field("history", history), field("refs", refs).defaulted(),
                   field("more", more).defaulted()});
}
void HistoryRefs::write(json::Writer& w) const {
  w.field("history", history);
  w.field_if_not_empty("refs", refs);
  field_if_not_zero(w, "more", more);
}

// Without request or generation the read fails, rather than taking 0 for the question answered or
// for the row numbering.
bool HistoryFound::read(json::VariantReader& v) {
  return v.fields({
      field("history", history),
      field("request", request),
      field("generation", generation),
      field("found", found).defaulted(),
      field("more", more).defaulted(),
      field("elsewhere", elsewhere).defaulted(),
      field("walked", walked).defaulted(),
      field("complete", complete).defaulted(),
      field("width", width).defaulted(),
  });
}
void HistoryFound::write(json::Writer& w) const {
  w.field("history", history);
  w.field("request", request);
  w.field("generation", generation);
  w.field_if_not_empty("found", found);
  w.field_if_true("more", more);
  w.field_if_true("elsewhere", elsewhere);
  w.field("walked", walked);
  w.field_if_true("complete", complete);
  w.field("width", width);
}

bool Commit::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("detail", detail).defaulted(),
                   field("error", error).defaulted()});
}
// The two optionals are tested separately: a failure for request 4 goes out as request and error,
// and detail reads back as none.
void Commit::write(json::Writer& w) const {
  w.field("request", request);
  w.field_if_some("detail", detail);
  w.field_if_some("error", error);
}

} // namespace core::shared::event
