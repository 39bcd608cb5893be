#pragma once
// One folder read for a walk: its entries by name with their types, and the ignore rules that
// apply to them. A walk never leaves its root's file system and never lists a cache folder (one
// holding "CACHEDIR.TAG"); folders that cannot be read, and names that are not UTF-8, are passed
// over without a word.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/folders/rules.h"

namespace terminal_host::folders {

// A folder waiting in a walk's queue.
struct Pending {
  std::filesystem::path path;
  dev_t device = 0;  // the walk root's: the walk stays on its file system
  RulesRef rules;    // the chain of the folder above, which applies to this one as an entry
  std::string prefix; // its path relative to a listing's root with "/", empty for the root
};

struct ScanEntry {
  std::string name;
  mode_t type = 0; // S_IFDIR, S_IFREG, S_IFLNK...: the entry itself, links not followed
  bool operator==(const ScanEntry &) const = default;
};

struct Scanned {
  std::vector<ScanEntry> entries; // by name, byte order
  RulesRef rules;                 // the chain in force for these entries
};

// Whether the path is a folder, links followed.
bool leads_to_folder(const std::filesystem::path &path);

// `stop`: the home folder, which never counts as a repository.
std::optional<Scanned> scan(const Pending &pending, const std::optional<std::filesystem::path> &stop);

} // namespace terminal_host::folders
