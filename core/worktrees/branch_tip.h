#pragma once
// A local branch named together with the full id of the commit it ended at when a window looked
// at it: a deletion goes ahead only while the branch still ends there.

#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::worktrees {

struct BranchTip {
  // As git names it, without "refs/heads/".
  std::string name;
  // The commit's full id in hexadecimal.
  std::string tip;

  bool operator==(const BranchTip&) const = default;
  // A name git takes for a branch and a full id of 40 or 64 lower-case hexadecimal digits.
  bool is_valid() const;
};

// {"name":…,"tip":…} or [name, tip]; both required. The reader checks only the form.
bool read_json(json::Reader& r, BranchTip& out);
void write_json(json::Writer& w, const BranchTip& v);

} // namespace core::worktrees
