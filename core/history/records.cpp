/*
 * Converts the history records to and from JSON, with a reader and a writer for each type. A
 * struct's reader hands read_struct its fields in the order that the array form uses, and
 * defaulted() marks those that may be absent. A struct's writer leaves a value out only where the
 * reader defaults it, so what is omitted reads back as the same empty, zero, false or none.
 * Records nest through these same functions: a HistoryRow carries CommitRef and WipRow values, a
 * CommitDetail two Signature values.
 */
#include "core/history/records.h"

#include "core/json/json.h"

namespace core::history {

using json::field;

namespace {
// The names stand in the order of the enumerators, so Tag, with value 3, pairs with "tag" at index
// 3. A new kind must take the same place in both lists.
constexpr std::string_view kRefKindNames[] = {"head", "branch", "remote", "tag", "other"};
// The 4 is the index of "other", the kind that an unknown name falls back to; it must move if a
// name is inserted before it.
constexpr json::Variants kRefKind{"RefKind", kRefKindNames, 4};
} // namespace

bool read_json(json::Reader& r, RefKind& out) { return json::read_unit_enum(r, kRefKind, out); }
void write_json(json::Writer& w, RefKind v) { json::write_unit_enum(w, kRefKind, v); }

// Checks the form only and does not call is_valid, so a caller that relies on the limits for name
// and folder has to call it on the result.
bool read_json(json::Reader& r, CommitRef& v) {
  return r.read_struct("CommitRef", {field("name", v.name).defaulted(), field("kind", v.kind),
                                     field("worktree", v.worktree).defaulted()});
}

void write_json(json::Writer& w, const CommitRef& v) {
  w.begin_object();
  w.field_if_not_empty("name", v.name);
  w.field("kind", v.kind);
  w.field_if_some("worktree", v.worktree);
  w.end_object();
}

bool read_json(json::Reader& r, WipRow& v) {
  return r.read_struct("WipRow", {field("worktree", v.worktree),
                                  field("branch", v.branch).defaulted(), field("head", v.head)});
}

// An empty head is still written, because the reader requires the key; only an unset branch is
// left out.
void write_json(json::Writer& w, const WipRow& v) {
  w.begin_object();
  w.field("worktree", v.worktree);
  w.field_if_some("branch", v.branch);
  w.field("head", v.head);
  w.end_object();
}

bool read_json(json::Reader& r, HistoryRow& v) {
  return r.read_struct("HistoryRow", {
                                         field("id", v.id),
                                         field("summary", v.summary).defaulted(),
                                         field("author", v.author).defaulted(),
                                         field("time", v.time).defaulted(),
                                         field("refs", v.refs).defaulted(),
                                         field("more_refs", v.more_refs).defaulted(),
                                         field("lane", v.lane).defaulted(),
                                         field("through", v.through).defaulted(),
                                         field("ins", v.ins).defaulted(),
                                         field("outs", v.outs).defaulted(),
                                         field("hidden", v.hidden).defaulted(),
                                         field("dashed", v.dashed).defaulted(),
                                         field("wip", v.wip).defaulted(),
                                     });
}

// Time and lane are written even at 0, although the reader would default them. A row with only the
// id "a1" set becomes {"id":"a1","time":0,"lane":0}.
void write_json(json::Writer& w, const HistoryRow& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field_if_not_empty("summary", v.summary);
  w.field_if_not_empty("author", v.author);
  w.field("time", v.time);
  w.field_if_not_empty("refs", v.refs);
  if (v.more_refs != 0) w.field("more_refs", v.more_refs);
  w.field("lane", v.lane);
  w.field_if_not_empty("through", v.through);
  w.field_if_not_empty("ins", v.ins);
  w.field_if_not_empty("outs", v.outs);
  if (v.hidden != 0) w.field("hidden", v.hidden);
  w.field_if_not_empty("dashed", v.dashed);
  w.field_if_some("wip", v.wip);
  w.end_object();
}

bool read_json(json::Reader& r, HistoryRef& v) {
  return r.read_struct("HistoryRef", {field("name", v.name)});
}

void write_json(json::Writer& w, const HistoryRef& v) {
  w.begin_object();
  w.field("name", v.name);
  w.end_object();
}

// The array form goes by position: [3,"ab12"] gives row 3 and id "ab12", so swapping the two
// fields here would break it.
bool read_json(json::Reader& r, FoundCommit& v) {
  return r.read_struct("FoundCommit", {field("row", v.row), field("id", v.id)});
}

void write_json(json::Writer& w, const FoundCommit& v) {
  w.begin_object();
  w.field("row", v.row);
  w.field("id", v.id);
  w.end_object();
}

bool read_json(json::Reader& r, WipCounts& v) {
  return r.read_struct("WipCounts", {
                                        field("worktree", v.worktree),
                                        field("changes", v.changes),
                                        field("time", v.time).defaulted(),
                                        field("counted", v.counted).defaulted(),
                                        field("terminals", v.terminals).defaulted(),
                                    });
}

// Time is written even at 0, while counted appears only when true. A false value and a missing key
// therefore mean the same to the reader.
void write_json(json::Writer& w, const WipCounts& v) {
  w.begin_object();
  w.field("worktree", v.worktree);
  w.field("changes", v.changes);
  w.field("time", v.time);
  w.field_if_true("counted", v.counted);
  w.field_if_not_empty("terminals", v.terminals);
  w.end_object();
}

bool read_json(json::Reader& r, Signature& v) {
  return r.read_struct("Signature", {field("name", v.name), field("email", v.email).defaulted(),
                                     field("time", v.time), field("offset", v.offset).defaulted()});
}

void write_json(json::Writer& w, const Signature& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field_if_not_empty("email", v.email);
  w.field("time", v.time);
  // Two hours east of UTC is written as 7200 and five hours west as -18000; at UTC itself the key
  // is absent.
  if (v.offset != 0) w.field("offset", v.offset);
  w.end_object();
}

bool read_json(json::Reader& r, CommitDetail& v) {
  return r.read_struct("CommitDetail", {
                                           field("id", v.id),
                                           field("parents", v.parents).defaulted(),
                                           field("author", v.author),
                                           field("committer", v.committer),
                                           field("message", v.message).defaulted(),
                                       });
}

// A commit without parents gets no "parents" key, which reads back as an empty list. Author and
// committer are both written even when they are equal, since the reader requires each.
void write_json(json::Writer& w, const CommitDetail& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field_if_not_empty("parents", v.parents);
  w.field("author", v.author);
  w.field("committer", v.committer);
  w.field_if_not_empty("message", v.message);
  w.end_object();
}

} // namespace core::history
