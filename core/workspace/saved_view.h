#pragma once
// A client window's saved view of the workspace, filed under a view key of the client's choice.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::workspace {

enum class Density { Compact, Comfortable };

struct WindowGeometry {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  bool operator==(const WindowGeometry&) const = default;
};

struct SavedView {
  std::optional<std::uint64_t> active_session;
  std::optional<std::uint64_t> active_terminal;
  std::map<std::uint64_t, std::uint64_t> remembered; // session -> terminal last shown
  std::optional<std::uint64_t> active_tab;
  std::map<std::uint64_t, std::uint64_t> remembered_tabs; // session -> tab last shown
  std::set<std::uint64_t> collapsed_sessions;
  bool collapsed = false;
  bool sidebar = false;
  bool sidebar_collapsed = false;
  std::optional<float> sidebar_width;
  bool split_view = false;
  Density density = Density::Comfortable;
  std::optional<WindowGeometry> window;

  bool operator==(const SavedView&) const = default;
};

// The document's `views`: view key to view, in byte order of the keys.
using Views = std::map<std::string, SavedView>;

bool read_json(json::Reader& r, Density& v);
void write_json(json::Writer& w, Density v);
bool read_json(json::Reader& r, WindowGeometry& v);
void write_json(json::Writer& w, const WindowGeometry& v);
bool read_json(json::Reader& r, SavedView& v);
void write_json(json::Writer& w, const SavedView& v);

} // namespace core::workspace
