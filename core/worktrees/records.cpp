/*
 * Turns the worktree and branch records into JSON and back, one reader and one writer for each.
 * The two halves of a pair depend on each other: a field that the writer may leave out has to be
 * defaulted() in the reader, or the record could not be read back. The order of the fields in a
 * reader is part of the format as well, because a record may also arrive as an array. Records nest
 * through these same overloads, so a RemovalCheck reaches BranchStanding, which in turn reaches
 * WorktreeUpstream and RemoteBranch.
 */
#include "core/worktrees/records.h"

namespace core::worktrees {

using json::field;

// Takes the form only: a relative path or a malformed commit id is read without complaint, and
// WorktreeRow::is_valid() is a separate step for the caller.
bool read_json(json::Reader& r, WorktreeRow& v) {
  return r.read_struct("WorktreeRow", {
                                          field("path", v.path),
                                          field("branch", v.branch).defaulted(),
                                          field("commit", v.commit).defaulted(),
                                          field("commit_time", v.commit_time).defaulted(),
                                          field("primary", v.primary).defaulted(),
                                          field("locked", v.locked).defaulted(),
                                          field("missing", v.missing).defaulted(),
                                      });
}

// A row with nothing but a path becomes {"path":"/a"} and reads back equal, since what is left out
// has the value the reader defaults to.
void write_json(json::Writer& w, const WorktreeRow& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field_if_some("branch", v.branch);
  w.field_if_some("commit", v.commit);
  // Being optional, a time of 0 stays distinct from an unknown time.
  w.field_if_some("commit_time", v.commit_time);
  w.field_if_true("primary", v.primary);
  // A present but empty reason is different from none, so the test is for presence and not for
  // emptiness.
  w.field_if_some("locked", v.locked);
  w.field_if_true("missing", v.missing);
  w.end_object();
}

// Each row goes through the WorktreeRow reader above. A listing without "worktrees" is refused,
// while an empty array is a valid listing.
bool read_json(json::Reader& r, WorktreeList& v) {
  return r.read_struct("WorktreeList", {
                                           field("worktrees", v.worktrees),
                                           field("current", v.current).defaulted(),
                                           field("truncated", v.truncated).defaulted(),
                                           field("branches", v.branches).defaulted(),
                                           field("forges", v.forges).defaulted(),
                                       });
}

void write_json(json::Writer& w, const WorktreeList& v) {
  w.begin_object();
  w.field("worktrees", v.worktrees);
  w.field_if_some("current", v.current);
  w.field_if_true("truncated", v.truncated);
  // An empty list and a missing one are the same to the reader, so nothing is lost by leaving it
  // out.
  w.field_if_not_empty("branches", v.branches);
  w.field_if_not_empty("forges", v.forges);
  w.end_object();
}

bool read_json(json::Reader& r, WorktreeChanges& v) {
  return r.read_struct("WorktreeChanges", {
                                              field("files", v.files),
                                              field("added", v.added),
                                              field("removed", v.removed),
                                              field("partial", v.partial).defaulted(),
                                          });
}

// Zero counts must be written because the reader has no default for them. Three files with ten
// added lines give {"files":3,"added":10,"removed":0}, and "partial" follows only when it is true.
void write_json(json::Writer& w, const WorktreeChanges& v) {
  w.begin_object();
  w.field("files", v.files);
  w.field("added", v.added);
  w.field("removed", v.removed);
  w.field_if_true("partial", v.partial);
  w.end_object();
}

// Here the counts are required, unlike the fields of the same names in BranchSummary.
bool read_json(json::Reader& r, WorktreeUpstream& v) {
  return r.read_struct("WorktreeUpstream", {
                                               field("name", v.name),
                                               field("ahead", v.ahead),
                                               field("behind", v.behind),
                                               field("gone", v.gone).defaulted(),
                                           });
}

// An upstream level with its branch still writes "ahead":0 and "behind":0, and one that is gone
// carries both counts too.
void write_json(json::Writer& w, const WorktreeUpstream& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("ahead", v.ahead);
  w.field("behind", v.behind);
  w.field_if_true("gone", v.gone);
  w.end_object();
}

// The counts may be missing here, which matches the writer below leaving out zeros.
bool read_json(json::Reader& r, BranchSummary& v) {
  return r.read_struct("BranchSummary", {
                                            field("branch", v.branch),
                                            field("base", v.base),
                                            field("ahead", v.ahead).defaulted(),
                                            field("behind", v.behind).defaulted(),
                                            field("changes", v.changes).defaulted(),
                                        });
}

void write_json(json::Writer& w, const BranchSummary& v) {
  w.begin_object();
  w.field("branch", v.branch);
  w.field("base", v.base);
  // A branch level with its base shrinks to its two names, plus the changes if they are known.
  // Dropping the defaults in the reader would make such a summary unreadable.
  if (v.ahead != 0) w.field("ahead", v.ahead);
  if (v.behind != 0) w.field("behind", v.behind);
  // No changes record means that the totals are not given, which differs from a record whose
  // totals are all 0.
  w.field_if_some("changes", v.changes);
  w.end_object();
}

// Neither part has a default. The lack of a remote branch is told by leaving out the whole record,
// as BranchStanding does with "tracks".
bool read_json(json::Reader& r, RemoteBranch& v) {
  return r.read_struct("RemoteBranch", {field("remote", v.remote), field("name", v.name)});
}

void write_json(json::Writer& w, const RemoteBranch& v) {
  w.begin_object();
  w.field("remote", v.remote);
  w.field("name", v.name);
  w.end_object();
}

// Only the form is checked, so a tip that is not a full object id gets through.
bool read_json(json::Reader& r, BranchStanding& v) {
  return r.read_struct("BranchStanding", {
                                             field("name", v.name),
                                             field("tip", v.tip),
                                             field("base", v.base).defaulted(),
                                             field("unmerged", v.unmerged).defaulted(),
                                             field("unpushed", v.unpushed).defaulted(),
                                             field("remotes", v.remotes).defaulted(),
                                             field("upstream", v.upstream).defaulted(),
                                             field("tracks", v.tracks).defaulted(),
                                         });
}

void write_json(json::Writer& w, const BranchStanding& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("tip", v.tip);
  w.field_if_some("base", v.base);
  // Zeros are left out, so two unpushed commits and no unmerged ones give "unpushed":2 alone.
  // After reading, a count of 0 cannot be told from one that was not sent.
  if (v.unmerged != 0) w.field("unmerged", v.unmerged);
  if (v.unpushed != 0) w.field("unpushed", v.unpushed);
  w.field_if_true("remotes", v.remotes);
  w.field_if_some("upstream", v.upstream);
  w.field_if_some("tracks", v.tracks);
  w.end_object();
}

// With every field defaulted, {} is a valid check that has no changes record, no terminals and no
// branch.
bool read_json(json::Reader& r, RemovalCheck& v) {
  return r.read_struct("RemovalCheck", {
                                           field("changes", v.changes).defaulted(),
                                           field("terminals", v.terminals).defaulted(),
                                           field("branch", v.branch).defaulted(),
                                       });
}

void write_json(json::Writer& w, const RemovalCheck& v) {
  w.begin_object();
  // Present totals of 0 are still written, which keeps them apart from totals that are not given.
  w.field_if_some("changes", v.changes);
  if (v.terminals != 0) w.field("terminals", v.terminals);
  w.field_if_some("branch", v.branch);
  w.end_object();
}

// Status and staged are taken as plain strings; a word outside the sets named in the header is not
// refused here.
bool read_json(json::Reader& r, WorktreeFile& v) {
  return r.read_struct("WorktreeFile", {
                                           field("path", v.path),
                                           field("status", v.status),
                                           field("staged", v.staged).defaulted(),
                                           field("added", v.added).defaulted(),
                                           field("removed", v.removed).defaulted(),
                                           field("binary", v.binary).defaulted(),
                                           field("too_large", v.too_large).defaulted(),
                                           field("uncounted", v.uncounted).defaulted(),
                                           field("head_id", v.head_id).defaulted(),
                                           field("index_id", v.index_id).defaulted(),
                                           field("folder_id", v.folder_id).defaulted(),
                                       });
}

void write_json(json::Writer& w, const WorktreeFile& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field("status", v.status);
  w.field_if_not_empty("staged", v.staged);
  // Both line counts are written even at 0, although the reader would supply that value itself.
  w.field("added", v.added);
  w.field("removed", v.removed);
  w.field_if_true("binary", v.binary);
  w.field_if_true("too_large", v.too_large);
  w.field_if_true("uncounted", v.uncounted);
  // Each id is left out separately, so a reader must be ready for any mix of the three.
  w.field_if_some("head_id", v.head_id);
  w.field_if_some("index_id", v.index_id);
  w.field_if_some("folder_id", v.folder_id);
  w.end_object();
}

// The two index flags are read as they come: a set index_is_head does not copy head into index, so
// code that uses the record has to look at the flags itself.
bool read_json(json::Reader& r, FileTexts& v) {
  return r.read_struct("FileTexts", {
                                        field("head", v.head).defaulted(),
                                        field("index", v.index).defaulted(),
                                        field("index_is_head", v.index_is_head).defaulted(),
                                        field("index_is_folder", v.index_is_folder).defaulted(),
                                        field("folder", v.folder).defaulted(),
                                        field("head_id", v.head_id).defaulted(),
                                        field("index_id", v.index_id).defaulted(),
                                        field("folder_id", v.folder_id).defaulted(),
                                        field("binary", v.binary).defaulted(),
                                        field("too_large", v.too_large).defaulted(),
                                        field("lossy", v.lossy).defaulted(),
                                    });
}

void write_json(json::Writer& w, const FileTexts& v) {
  w.begin_object();
  // A text that is present but empty is written as "", which keeps an empty file apart from one
  // with no text given.
  w.field_if_some("head", v.head);
  w.field_if_some("index", v.index);
  w.field_if_true("index_is_head", v.index_is_head);
  w.field_if_true("index_is_folder", v.index_is_folder);
  w.field_if_some("folder", v.folder);
  w.field_if_some("head_id", v.head_id);
  w.field_if_some("index_id", v.index_id);
  w.field_if_some("folder_id", v.folder_id);
  w.field_if_true("binary", v.binary);
  w.field_if_true("too_large", v.too_large);
  w.field_if_true("lossy", v.lossy);
  w.end_object();
}

} // namespace core::worktrees
