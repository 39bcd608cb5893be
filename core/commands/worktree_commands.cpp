/*
 * Converts the worktree, branch and tag commands to and from JSON fields. Keys that write leaves
 * out when empty, absent or false are the ones read marks as defaulted, and this pairing must hold
 * when a field changes. The key branch has two shapes: a plain string in some commands, a
 * BranchTip in those that delete a branch.
 */
#include "core/commands/worktree_commands.h"

namespace core::shared::command {

using json::field;

bool ListWorktrees::read(json::VariantReader& v) {
  return v.fields({
      field("request", request),
      field("folder", folder).defaulted(),
      field("terminal", terminal).defaulted(),
      field("branches", branches).defaulted(),
  });
}
void ListWorktrees::write(json::Writer& w) const {
  w.field("request", request);
  w.field_if_not_empty("folder", folder);
  w.field_if_some("terminal", terminal);
  w.field_if_true("branches", branches);
}

bool CreateWorktree::read(json::VariantReader& v) {
  return v.fields({
      field("request", request),
      field("from", from),
      field("branch", branch),
      field("path", path),
      field("existing", existing).defaulted(),
      field("start", start).defaulted(),
  });
}
void CreateWorktree::write(json::Writer& w) const {
  w.field("request", request);
  w.field("from", from);
  w.field("branch", branch);
  w.field("path", path);
  // existing and start are written independently, so a command with both set keeps both. With
  // neither, the JSON asks for a new branch and names no starting commit.
  w.field_if_true("existing", existing);
  w.field_if_some("start", start);
}

bool SwitchWorktree::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("path", path), field("branch", branch)});
}
void SwitchWorktree::write(json::Writer& w) const {
  w.field("request", request);
  w.field("path", path);
  w.field("branch", branch);
}

bool CheckRemoval::read(json::VariantReader& v) {
  return v.fields({
      field("request", request),
      field("from", from),
      field("path", path).defaulted(),
      field("branch", branch).defaulted(),
  });
}
void CheckRemoval::write(json::Writer& w) const {
  w.field("request", request);
  w.field("from", from);
  w.field_if_not_empty("path", path);
  w.field_if_some("branch", branch);
}

bool RemoveWorktree::read(json::VariantReader& v) {
  return v.fields({
      field("request", request),
      field("from", from),
      field("path", path),
      field("discard", discard).defaulted(),
      field("branch", branch).defaulted(),
  });
}
void RemoveWorktree::write(json::Writer& w) const {
  w.field("request", request);
  w.field("from", from);
  w.field("path", path);
  // Only a forced removal carries this key, so a sender that says nothing about it gets an
  // unforced one.
  w.field_if_true("discard", discard);
  w.field_if_some("branch", branch);
}

bool DeleteBranch::read(json::VariantReader& v) {
  // branch is a BranchTip, so the commit travels with the name; a bare string, as CheckRemoval
  // sends, has no commit in it.
  return v.fields({field("request", request), field("from", from), field("branch", branch)});
}
void DeleteBranch::write(json::Writer& w) const {
  w.field("request", request);
  w.field("from", from);
  w.field("branch", branch);
}

bool CreateTag::read(json::VariantReader& v) {
  return v.fields({
      field("request", request),
      field("from", from),
      field("name", name),
      field("commit", commit),
  });
}
void CreateTag::write(json::Writer& w) const {
  w.field("request", request);
  w.field("from", from);
  w.field("name", name);
  w.field("commit", commit);
}

} // namespace core::shared::command
