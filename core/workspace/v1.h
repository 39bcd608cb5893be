#pragma once
// The sessions of a version 1 workspace document, read only to be migrated: each session has one
// tree of blocks for all its tabs and a list of terminals that orders them.

#include <cstdint>
#include <map>
#include <vector>

#include "core/json/reader.h"
#include "core/shared/catalog.h"
#include "core/workspace/block_layout.h"

namespace core::workspace::v1 {

struct SessionLayout {
  shared::SessionGroup group;
  std::vector<std::uint64_t> tabs; // terminal ids, in the order of the session's tabs
  BlockLayout panes;               // the session's whole tree
};

using Sessions = std::map<std::uint64_t, SessionLayout>;

bool read_json(json::Reader& r, SessionLayout& v);

} // namespace core::workspace::v1
