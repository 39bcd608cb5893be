/*
 * Converts the settings of a tab's Changes and History blocks to and from JSON. The History
 * functions rely on the ones for the columns and the details side. Optional settings are left out
 * when unset and defaulted on reading, while worktree and share are written in every case.
 */
#include "core/workspace/side_blocks.h"

#include "core/json/json.h"

namespace core::workspace {
namespace {
// The order follows the DetailsSide enumerators, Below at 0 and Right at 1, so a reordering of
// either list has to be made in both.
constexpr std::string_view kDetailsSideNames[] = {"Below", "Right"};
constexpr json::Variants kDetailsSide{"DetailsSide", kDetailsSideNames};
} // namespace

bool read_json(json::Reader& r, ChangesBlock& v) {
  return r.read_struct("ChangesBlock",
                       {json::field("worktree", v.worktree), json::field("share", v.share)});
}

void write_json(json::Writer& w, const ChangesBlock& v) {
  w.begin_object();
  w.field("worktree", v.worktree);
  w.field("share", v.share);
  w.end_object();
}

bool read_json(json::Reader& r, HistoryColumns& v) {
  return r.read_struct("HistoryColumns", {
                                             json::field("graph", v.graph).defaulted(),
                                             json::field("date", v.date).defaulted(),
                                             json::field("author", v.author).defaulted(),
                                             json::field("commit", v.commit).defaulted(),
                                         });
}

// A width never set leaves no key: with just the date column set, the object holds "date" alone,
// and the other three read back as unset.
void write_json(json::Writer& w, const HistoryColumns& v) {
  w.begin_object();
  w.field_if_some("graph", v.graph);
  w.field_if_some("date", v.date);
  w.field_if_some("author", v.author);
  w.field_if_some("commit", v.commit);
  w.end_object();
}

bool read_json(json::Reader& r, DetailsSide& v) { return json::read_unit_enum(r, kDetailsSide, v); }
void write_json(json::Writer& w, DetailsSide v) { json::write_unit_enum(w, kDetailsSide, v); }

bool read_json(json::Reader& r, HistoryBlock& v) {
  return r.read_struct("HistoryBlock", {
                                           json::field("worktree", v.worktree),
                                           json::field("share", v.share),
                                           json::field("columns", v.columns).defaulted(),
                                           json::field("details", v.details).defaulted(),
                                           json::field("scope", v.scope).defaulted(),
                                       });
}

void write_json(json::Writer& w, const HistoryBlock& v) {
  w.begin_object();
  w.field("worktree", v.worktree);
  w.field("share", v.share);
  // One set width is enough to write the object. With none set the key is dropped instead of
  // storing an empty object, which the defaulted field in the reader allows for.
  if (!v.columns.empty()) w.field("columns", v.columns);
  w.field_if_some("details", v.details);
  w.field_if_not_empty("scope", v.scope);
  w.end_object();
}

} // namespace core::workspace
