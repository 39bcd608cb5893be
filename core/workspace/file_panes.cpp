/*
 * Turns a file position and a pane tree into JSON and back, and compares pane groups. The tree's
 * reader and writer recurse: the members of a group are layouts themselves, so a group runs the
 * same function again for its children. Both directions have to agree, because a field left out
 * when empty, false or unset is one that the reader must default.
 */
#include "core/workspace/file_panes.h"

namespace core::file_links {

bool read_json(json::Reader& r, FileLocation& v) {
  return r.read_struct("FileLocation", {
                                           json::field("path", v.path),
                                           json::field("line", v.line).defaulted(),
                                           json::field("pane", v.pane).defaulted(),
                                           json::field("column", v.column).defaulted(),
                                           json::field("request", v.request),
                                       });
}

void write_json(json::Writer& w, const FileLocation& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field_if_some("line", v.line);
  w.field("pane", v.pane);
  w.field_if_some("column", v.column);
  w.field("request", v.request);
  w.end_object();
}

} // namespace core::file_links

namespace core::workspace {
namespace {
constexpr std::string_view kPaneNames[] = {"Tabs", "Group"};
constexpr json::Variants kPane{"FilePaneLayout", kPaneNames};
} // namespace

// Defined here and not in the class, since comparing `members` needs the complete FilePaneLayout,
// which the header declares only after Group. Member order counts.
bool panes::Group::operator==(const Group& other) const {
  return down == other.down && members == other.members;
}

bool read_json(json::Reader& r, FilePaneLayout& v) {
  return r.read_enum(kPane, [&](json::VariantReader& variant) {
    // The index follows kPaneNames, so 0 is Tabs and 1 is Group; reordering that list without this
    // test would fill the wrong alternative.
    if (variant.index() == 0) {
      auto& t = v.pane.emplace<FilePaneLayout::Tabs>();
      return variant.fields({
          json::field("id", t.id),
          json::field("file", t.file).defaulted(),
          json::field("tabs", t.tabs).defaulted(),
          json::field("preview", t.preview).defaulted(),
      });
    }
    auto& g = v.pane.emplace<FilePaneLayout::Group>();
    return variant.fields(
        {json::field("down", g.down).defaulted(), json::field("members", g.members)});
  });
}

void write_json(json::Writer& w, const FilePaneLayout& v) {
  if (const auto* t = std::get_if<FilePaneLayout::Tabs>(&v.pane)) {
    w.begin_variant("Tabs");
    w.begin_object();
    w.field("id", t->id);
    // Empty values are omitted and come back as the empty defaults of a fresh Tabs.
    w.field_if_not_empty("file", t->file);
    w.field_if_not_empty("tabs", t->tabs);
    w.field_if_not_empty("preview", t->preview);
    w.end_object();
    w.end_variant();
    return;
  }
  const auto& g = std::get<FilePaneLayout::Group>(v.pane);
  w.begin_variant("Group");
  w.begin_object();
  w.field_if_true("down", g.down);
  w.field("members", g.members);
  w.end_object();
  w.end_variant();
}

} // namespace core::workspace
