/*
 * Reads and writes a BranchTip as JSON with both fields required and written, leaving their values
 * to is_valid().
 */
#include "core/worktrees/branch_tip.h"

namespace core::worktrees {

bool read_json(json::Reader& r, BranchTip& v) {
  return r.read_struct("BranchTip", {json::field("name", v.name), json::field("tip", v.tip)});
}

void write_json(json::Writer& w, const BranchTip& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("tip", v.tip);
  w.end_object();
}

} // namespace core::worktrees
