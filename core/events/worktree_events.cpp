/*
 * Reads and writes the JSON bodies of the events about worktrees, branches, tags and open diffs.
 * Every event starts with the number that ties it to its origin, request for a command or diff for
 * an open diff, and write emits that number even when it is 0. Results and errors that may be
 * absent are dropped by the writer and marked defaulted in read. Success is therefore mostly told
 * by a missing error key, not by a status field.
 */
#include "core/events/worktree_events.h"

namespace core::shared::event {

using json::field;

bool Worktrees::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("folder", folder),
                   field("repository", repository).defaulted(), field("error", error).defaulted()});
}
void Worktrees::write(json::Writer& w) const {
  w.field("request", request);
  w.field("folder", folder);
  // Both this and error can be absent: for a folder in no repository the event holds just request
  // and folder, which is a valid answer and not a failure.
  w.field_if_some("repository", repository);
  w.field_if_some("error", error);
}

bool WorktreeSummary::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("path", path),
                   field("changes", changes).defaulted(), field("upstream", upstream).defaulted(),
                   field("error", error).defaulted()});
}
void WorktreeSummary::write(json::Writer& w) const {
  w.field("request", request);
  w.field("path", path);
  // changes, upstream and error are tested one by one, so a summary can carry one part without the
  // others.
  w.field_if_some("changes", changes);
  w.field_if_some("upstream", upstream);
  w.field_if_some("error", error);
}

bool BranchSummary::read(json::VariantReader& v) {
  // Both fields are required, and this event has no error key of its own, unlike the others here.
  return v.fields({field("request", request), field("summary", summary)});
}
void BranchSummary::write(json::Writer& w) const {
  w.field("request", request);
  w.field("summary", summary);
}

bool WorktreeCreated::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("path", path),
                   field("error", error).defaulted(),
                   field("missing_start", missing_start).defaulted()});
}
void WorktreeCreated::write(json::Writer& w) const {
  w.field("request", request);
  w.field("path", path);
  w.field_if_some("error", error);
  // Sent beside error, so that a client can tell a start commit that must be fetched from other
  // failures without parsing the text. An ordinary success is just request and path.
  w.field_if_true("missing_start", missing_start);
}

bool WorktreeSwitched::read(json::VariantReader& v) {
  return v.fields(
      {field("request", request), field("path", path), field("error", error).defaulted()});
}
void WorktreeSwitched::write(json::Writer& w) const {
  w.field("request", request);
  w.field("path", path);
  w.field_if_some("error", error);
}

bool RemovalChecked::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("check", check).defaulted(),
                   field("error", error).defaulted()});
}
void RemovalChecked::write(json::Writer& w) const {
  w.field("request", request);
  w.field_if_some("check", check);
  w.field_if_some("error", error);
}

bool WorktreeRemoved::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("path", path),
                   field("error", error).defaulted(),
                   field("branch_error", branch_error).defaulted()});
}
void WorktreeRemoved::write(json::Writer& w) const {
  w.field("request", request);
  w.field("path", path);
  w.field_if_some("error", error);
  // Independent of error: when the worktree is gone but its branch could not be deleted, error is
  // absent and branch_error is present. A client that checks error alone takes this as full
  // success.
  w.field_if_some("branch_error", branch_error);
}

bool BranchDeleted::read(json::VariantReader& v) {
  return v.fields(
      {field("request", request), field("branch", branch), field("error", error).defaulted()});
}
void BranchDeleted::write(json::Writer& w) const {
  w.field("request", request);
  w.field("branch", branch);
  w.field_if_some("error", error);
}

bool TagCreated::read(json::VariantReader& v) {
  return v.fields(
      {field("request", request), field("name", name), field("error", error).defaulted()});
}
void TagCreated::write(json::Writer& w) const {
  w.field("request", request);
  w.field("name", name);
  w.field_if_some("error", error);
}

bool WorktreeFiles::read(json::VariantReader& v) {
  // files is required although the fields around it are defaulted, so a message without the list
  // is not taken for an empty diff. A missing update reads as false, which makes the event a whole
  // list that replaces the earlier one.
  return v.fields({
      field("diff", diff),
      field("worktree", worktree),
      field("folder", folder).defaulted(),
      field("branch", branch).defaulted(),
      field("commit", commit).defaulted(),
      field("files", files),
      field("update", update).defaulted(),
      field("removed", removed).defaulted(),
      field("partial", partial).defaulted(),
      field("gone", gone).defaulted(),
      field("error", error).defaulted(),
  });
}
void WorktreeFiles::write(json::Writer& w) const {
  w.field("diff", diff);
  w.field("worktree", worktree);
  // folder is a plain string, so an empty one stands for not set and gives no key; branch and
  // commit are optionals and are tested for a value instead.
  w.field_if_not_empty("folder", folder);
  w.field_if_some("branch", branch);
  w.field_if_some("commit", commit);
  // An update may have nothing new to list: if a single path left the diff, files goes out empty,
  // update is true and removed holds that path.
  w.field("files", files);
  w.field_if_true("update", update);
  w.field_if_not_empty("removed", removed);
  w.field_if_true("partial", partial);
  w.field_if_true("gone", gone);
  w.field_if_some("error", error);
}

bool WorktreeTexts::read(json::VariantReader& v) {
  return v.fields({field("diff", diff), field("path", path), field("texts", texts).defaulted(),
                   field("error", error).defaulted()});
}
void WorktreeTexts::write(json::Writer& w) const {
  w.field("diff", diff);
  w.field("path", path);
  // Written even on an error, then as the empty record, while read also accepts a message without
  // it.
  w.field("texts", texts);
  w.field_if_some("error", error);
}

bool WorktreeWritten::read(json::VariantReader& v) {
  return v.fields(
      {field("diff", diff), field("request", request), field("error", error).defaulted()});
}
void WorktreeWritten::write(json::Writer& w) const {
  // Carries both numbers: diff names the open diff and request the one write in it, so that
  // several writes to the same diff can be told apart.
  w.field("diff", diff);
  w.field("request", request);
  w.field_if_some("error", error);
}

} // namespace core::shared::event
