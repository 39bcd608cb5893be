/*
 * Maps the fields of the diff commands to and from JSON, for opening, reading, changing and
 * closing diffs. Each command starts with `diff`, and those that change the index or a file carry
 * `request` next. `read` and `write` list fields in the same order, which the array form depends
 * on, so a new field belongs at the end and defaulted.
 */
#include "core/commands/diff_commands.h"

namespace core::shared::command {

using json::field;

// Only `diff` is required; a text that names neither a worktree nor a terminal is accepted here.
bool OpenWorktreeDiff::read(json::VariantReader& v) {
  return v.fields({
      field("diff", diff),
      field("worktree", worktree).defaulted(),
      field("terminal", terminal).defaulted(),
  });
}
// An empty worktree is left out, so on the wire it can't be told from one that was not given.
void OpenWorktreeDiff::write(json::Writer& w) const {
  w.field("diff", diff);
  w.field_if_not_empty("worktree", worktree);
  w.field_if_some("terminal", terminal);
}

bool ReadWorktreeTexts::read(json::VariantReader& v) {
  return v.fields({field("diff", diff), field("paths", paths)});
}
void ReadWorktreeTexts::write(json::Writer& w) const {
  w.field("diff", diff);
  w.field("paths", paths);
}

bool CloseWorktreeDiff::read(json::VariantReader& v) { return v.fields({field("diff", diff)}); }
void CloseWorktreeDiff::write(json::Writer& w) const { w.field("diff", diff); }

bool SetWorktreeIndexText::read(json::VariantReader& v) {
  return v.fields({
      field("diff", diff),
      field("request", request),
      field("path", path),
      field("expected", expected).defaulted(),
      field("splice", splice).defaulted(),
  });
}
// `expected` and `splice` are left out when they hold nothing, which `read` allows by defaulting
// both.
void SetWorktreeIndexText::write(json::Writer& w) const {
  w.field("diff", diff);
  w.field("request", request);
  w.field("path", path);
  w.field_if_some("expected", expected);
  w.field_if_some("splice", splice);
}

bool StageWorktreeFiles::read(json::VariantReader& v) {
  return v.fields({
      field("diff", diff),
      field("request", request),
      field("paths", paths),
      field("unstage", unstage).defaulted(),
  });
}
// A false `unstage` is left out, so its absence has to read back as false.
void StageWorktreeFiles::write(json::Writer& w) const {
  w.field("diff", diff);
  w.field("request", request);
  w.field("paths", paths);
  w.field_if_true("unstage", unstage);
}

bool RestoreWorktreeFile::read(json::VariantReader& v) {
  return v.fields({
      field("diff", diff),
      field("request", request),
      field("path", path),
      field("expected", expected),
      field("splice", splice),
  });
}
// Unlike in SetWorktreeIndexText, `expected` and `splice` are required by `read`, so both are
// written unconditionally.
void RestoreWorktreeFile::write(json::Writer& w) const {
  w.field("diff", diff);
  w.field("request", request);
  w.field("path", path);
  w.field("expected", expected);
  w.field("splice", splice);
}

bool OpenCommitDiff::read(json::VariantReader& v) {
  return v.fields({field("diff", diff), field("worktree", worktree), field("commit", commit)});
}
void OpenCommitDiff::write(json::Writer& w) const {
  w.field("diff", diff);
  w.field("worktree", worktree);
  w.field("commit", commit);
}

// In the array form this has the same shape as OpenCommitDiff, so only the variant's name tells a
// branch from a commit.
bool OpenBranchDiff::read(json::VariantReader& v) {
  return v.fields({field("diff", diff), field("worktree", worktree), field("branch", branch)});
}
void OpenBranchDiff::write(json::Writer& w) const {
  w.field("diff", diff);
  w.field("worktree", worktree);
  w.field("branch", branch);
}

} // namespace core::shared::command
