#pragma once
// The pane tree of a Files block and a position in one of its files: client view state that the
// host keeps, compares and writes back unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::file_links {

// A position in a file of a Files block, with the pane it belongs to.
struct FileLocation {
  std::string path;                  // relative to the block's folder
  std::optional<std::uint64_t> line; // from 1
  std::uint32_t pane = 0;            // the `id` of a Tabs pane
  std::optional<std::uint64_t> column;
  std::uint64_t request = 0; // the client's; kept unchanged

  bool operator==(const FileLocation&) const = default;
};

bool read_json(json::Reader& r, FileLocation& v);
void write_json(json::Writer& w, const FileLocation& v);

} // namespace core::file_links

namespace core::workspace {

struct FilePaneLayout;

namespace panes {
// A pane that shows files as tabs.
struct Tabs {
  std::uint32_t id = 0; // the pane's number within its block
  std::string file;     // relative to the block's folder; empty: none
  std::vector<std::string> tabs;
  std::string preview; // empty: none
  bool operator==(const Tabs&) const = default;
};
// Panes laid out across, or down when `down`.
struct Group {
  bool down = false;
  std::vector<FilePaneLayout> members;
  bool operator==(const Group&) const;
};
} // namespace panes

// A tree of panes: a pane of file tabs, or a group of panes.
struct FilePaneLayout {
  using Tabs = panes::Tabs;
  using Group = panes::Group;

  std::variant<Tabs, Group> pane;

  bool operator==(const FilePaneLayout&) const = default;
};

bool read_json(json::Reader& r, FilePaneLayout& v);
void write_json(json::Writer& w, const FilePaneLayout& v);

} // namespace core::workspace
