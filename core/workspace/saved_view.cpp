/*
 * Converts a client window's saved view, with its window geometry and density, to and from JSON.
 * The view's functions hand the nested values to the smaller ones. Reader and writer must be
 * changed together, since what one may leave out the other has to accept as absent.
 */
#include "core/workspace/saved_view.h"

#include "core/json/json.h"

namespace core::workspace {
namespace {
// The names stand in the order of the Density enumerators: "compact" at 0 for Compact,
// "comfortable" at 1 for Comfortable. A new enumerator needs its name at the matching position.
constexpr std::string_view kDensityNames[] = {"compact", "comfortable"};
constexpr json::Variants kDensity{"Density", kDensityNames};
} // namespace

bool read_json(json::Reader& r, Density& v) { return json::read_unit_enum(r, kDensity, v); }
void write_json(json::Writer& w, Density v) { json::write_unit_enum(w, kDensity, v); }

bool read_json(json::Reader& r, WindowGeometry& v) {
  // None of the four is marked as defaulted, so a geometry is meant to be given whole.
  return r.read_struct("WindowGeometry", {
                                             json::field("x", v.x),
                                             json::field("y", v.y),
                                             json::field("width", v.width),
                                             json::field("height", v.height),
                                         });
}

void write_json(json::Writer& w, const WindowGeometry& v) {
  w.begin_object();
  w.field("x", v.x);
  w.field("y", v.y);
  w.field("width", v.width);
  w.field("height", v.height);
  w.end_object();
}

// Each field that the writer can leave out is marked as defaulted here. Without the mark, a view
// saved with, say, no collapsed sessions could not be read back.
bool read_json(json::Reader& r, SavedView& v) {
  return r.read_struct("SavedView",
                       {
                           json::field("active_session", v.active_session),
                           json::field("active_terminal", v.active_terminal),
                           json::field("remembered", v.remembered),
                           json::field("active_tab", v.active_tab).defaulted(),
                           json::field("remembered_tabs", v.remembered_tabs).defaulted(),
                           json::field("collapsed_sessions", v.collapsed_sessions).defaulted(),
                           json::field("collapsed", v.collapsed).defaulted(),
                           json::field("sidebar", v.sidebar),
                           json::field("sidebar_collapsed", v.sidebar_collapsed).defaulted(),
                           json::field("sidebar_width", v.sidebar_width).defaulted(),
                           json::field("split_view", v.split_view),
                           json::field("density", v.density).defaulted(),
                           json::field("window", v.window),
                       });
}

void write_json(json::Writer& w, const SavedView& v) {
  w.begin_object();
  // The unconditional fields are written even when unset, as active_session and window may be,
  // because the reader does not mark them as defaulted.
  w.field("active_session", v.active_session);
  w.field("active_terminal", v.active_terminal);
  w.field("remembered", v.remembered);
  w.field_if_some("active_tab", v.active_tab);
  w.field_if_not_empty("remembered_tabs", v.remembered_tabs);
  w.field_if_not_empty("collapsed_sessions", v.collapsed_sessions);
  w.field_if_true("collapsed", v.collapsed);
  w.field("sidebar", v.sidebar);
  w.field_if_true("sidebar_collapsed", v.sidebar_collapsed);
  w.field_if_some("sidebar_width", v.sidebar_width);
  w.field("split_view", v.split_view);
  // Written every time although the reader accepts its absence, so a stored view states its
  // density outright.
  w.field("density", v.density);
  w.field("window", v.window);
  w.end_object();
}

} // namespace core::workspace
