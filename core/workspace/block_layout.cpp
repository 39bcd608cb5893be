/*
 * Converts a tab's block tree to JSON and back, with each known kind named by a bare string or by
 * the single key of an object. Reading goes from the next token to a position in the kind table,
 * and from there to the variant alternative whose fields are filled in place; a Split sends both
 * children through the same reader, so the recursion follows the tree. A name outside the table is
 * captured whole as an UnknownBlock and written back from that value. The two directions must stay
 * in step: the names have to match, and a field the writer may leave out has to be one the reader
 * can do without.
 */
#include "core/workspace/block_layout.h"

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/text/fnv1a.h"

namespace core::workspace {
namespace {

// Same order as the enumerators of SplitDirection, as is the table below for WorkflowDirection.
constexpr std::string_view kSplitDirectionNames[] = {"Horizontal", "Vertical"};
constexpr json::Variants kSplitDirection{"SplitDirection", kSplitDirectionNames};
constexpr std::string_view kWorkflowDirectionNames[] = {"top_to_bottom", "left_to_right"};
constexpr json::Variants kWorkflowDirection{"WorkflowDirection", kWorkflowDirectionNames};

constexpr std::string_view kBlockExpected =
    "a block: its kind, or an object with one key naming it";

// The kinds named in JSON, in the order of BlockLayout's alternatives (Unknown has no name).
constexpr std::string_view kKindNames[] = {"Terminal",  "Changes", "History",
                                           "Split",     "Browser", "Files",
                                           "Workflows", "Kamal",   "Terraform"};
// Positions in kKindNames. These two, and the case numbers in read_fields, must move along when a
// name is inserted in the table.
constexpr std::size_t kChanges = 1;
constexpr std::size_t kHistory = 2;

// An exact, case-sensitive search: "Split" gives 3, while "split" gives 9, the size of the table.
std::size_t kind_index(std::string_view name) {
  std::size_t k = 0;
  while (k < std::size(kKindNames) && kKindNames[k] != name)
    ++k;
  return k; // std::size(kKindNames) when unknown
}


// Closes the recursion for a Split's children. The box is dereferenced before anything is assigned
// to it, so a new Split must already own a node in each box.
bool read_child(json::Reader& r, Box<BlockLayout>& child) { return r.read(*child); }

// The fields of a known kind with data, from its object or array form.
bool read_fields(json::Reader& r, std::size_t kind, BlockLayout& out) {
  // The case numbers are positions in kKindNames. Changes and History have no case because the
  // caller deals with them first.
  switch (kind) {
  case 0: {
    // The alternative is put in place first and its fields are read straight into it, here and in
    // the other cases, so a failed read can leave a partly filled block in `out`.
    auto& b = out.kind.emplace<BlockLayout::Terminal>();
    return r.read_struct("Terminal", {json::field("terminal_id", b.terminal_id)});
  }
  case 3: {
    // None of the four fields has a default. The ratio is taken as it stands in the input, without
    // clamping.
    auto& b = out.kind.emplace<BlockLayout::Split>();
    return r.read_struct("Split", {
                                      json::field("direction", b.direction),
                                      json::field("ratio", b.ratio),
                                      json::field("first", b.first, read_child),
                                      json::field("second", b.second, read_child),
                                  });
  }
  case 4: {
    auto& b = out.kind.emplace<BlockLayout::Browser>();
    // An empty address is left out when written, so {"Browser": {}} has to be readable.
    return r.read_struct("Browser", {json::field("address", b.address).defaulted()});
  }
  case 5: {
    auto& b = out.kind.emplace<BlockLayout::Files>();
    // Only the folder is required; the writer drops the other fields when they are empty or unset.
    return r.read_struct("Files", {
                                      json::field("folder", b.folder),
                                      json::field("file", b.file).defaulted(),
                                      json::field("tabs", b.tabs).defaulted(),
                                      json::field("preview", b.preview).defaulted(),
                                      json::field("panes", b.panes).defaulted(),
                                      json::field("location", b.location).defaulted(),
                                  });
  }
  case 6: {
    auto& b = out.kind.emplace<BlockLayout::Workflows>();
    return r.read_struct("Workflows", {
                                          json::field("root", b.root),
                                          json::field("workflow", b.workflow).defaulted(),
                                          json::field("direction", b.direction).defaulted(),
                                      });
  }
  case 7: {
    auto& b = out.kind.emplace<BlockLayout::Kamal>();
    // The flags are written only when true, so a missing one must keep the false that the new
    // block starts with.
    return r.read_struct("Kamal", {
                                      json::field("root", b.root),
                                      json::field("destination", b.destination).defaulted(),
                                      json::field("hide_deploys", b.hide_deploys).defaulted(),
                                      json::field("service_cards", b.service_cards).defaulted(),
                                      json::field("accessory_list", b.accessory_list).defaulted(),
                                      json::field("topology", b.topology).defaulted(),
                                  });
  }
  // Only position 8 arrives here, so a kind added to the table needs a case of its own above.
  default: {
    auto& b = out.kind.emplace<BlockLayout::Terraform>();
    return r.read_struct("Terraform", {
                                          json::field("root", b.root),
                                          json::field("module", b.module).defaulted(),
                                          json::field("list", b.list).defaulted(),
                                      });
  }
  }
}

} // namespace

bool read_json(json::Reader& r, SplitDirection& v) {
  return json::read_unit_enum(r, kSplitDirection, v);
}
void write_json(json::Writer& w, SplitDirection v) { json::write_unit_enum(w, kSplitDirection, v); }
bool read_json(json::Reader& r, WorkflowDirection& v) {
  return json::read_unit_enum(r, kWorkflowDirection, v);
}
void write_json(json::Writer& w, WorkflowDirection v) {
  json::write_unit_enum(w, kWorkflowDirection, v);
}

// Defined here because BlockLayout is still incomplete where Split is declared. Ratios are
// compared exactly, and a split whose ratio is not a number is unequal even to its own copy.
bool blocks::Split::operator==(const Split& other) const {
  return direction == other.direction && ratio == other.ratio && first == other.first &&
         second == other.second;
}

UnknownBlock UnknownBlock::from_value(json::Value value) {
  UnknownBlock b;
  // The text must be hashed before the value is moved away. The key is not part of the JSON; it is
  // computed again on each read, so equal contents give equal keys.
  b.key = fnv1a_64(value.to_string());
  b.value = std::move(value);
  return b;
}

bool read_json(json::Reader& r, BlockLayout& out) {
  switch (r.peek()) {
  case json::Reader::Next::String: {
    std::string_view name;
    if (!r.read_str(name)) return false;
    const std::size_t kind = kind_index(name);
    if (kind == kChanges) {
      out.kind = BlockLayout::Changes{};
    } else if (kind == kHistory) {
      out.kind = BlockLayout::History{};
    } else if (kind < std::size(kKindNames)) {
      // A known kind that carries data is refused as a bare string instead of being kept as
      // unknown. This includes "Browser", although its one field is optional.
      r.fail(fmt::format("invalid value: string \"{}\", expected a block with its fields", name));
      r.place_failure();
      return false;
    } else {
      // Only the name is there to keep, and it is written back as the same bare string.
      out.kind = UnknownBlock::from_value(json::Value(name));
    }
    return true;
  }
  case json::Reader::Next::Object: {
    // Counts the keys across calls of the lambda. In {"Changes": null, "History": null} the second
    // key fails before its value is read.
    std::size_t keys = 0;
    const bool read = r.read_map(json::Expected{kBlockExpected}, [&](std::string_view key) {
      if (++keys == 2) {
        return r.fail(fmt::format("invalid length 2, expected {}", kBlockExpected));
      }
      const std::size_t kind = kind_index(key);
      // A kind without data may also come in object form, but then its content must be null, as in
      // {"Changes": null}.
      if (kind == kChanges || kind == kHistory) {
        if (kind == kChanges) out.kind = BlockLayout::Changes{};
        if (kind == kHistory) out.kind = BlockLayout::History{};
        return r.read_null();
      }
      if (kind < std::size(kKindNames)) return read_fields(r, kind, out);
      // An unknown kind keeps its member whole.
      std::string name(key);
      // The content is wrapped again under its name, so {"X": 1} is kept as {"X": 1} and not as 1.
      // The key then covers the name too, and the writer needs no separate record of it.
      json::Value content;
      if (!r.read(content)) return false;
      json::Value value{json::Value::Object{}};
      value.set(std::move(name), std::move(content));
      out.kind = UnknownBlock::from_value(std::move(value));
      return true;
    });
    if (!read) return false;
    // For {} the lambda never runs and the map itself reads without error, so the missing name has
    // to be caught here.
    if (keys == 0) {
      r.fail(fmt::format("invalid length 0, expected {}", kBlockExpected));
      r.place_failure();
      return false;
    }
    return true;
  }
  default:
    // An error the reader already holds is kept, not covered by a complaint about the type.
    if (r.failed()) return false;
    return r.fail_invalid_type(json::Expected{kBlockExpected});
  }
}

void write_json(json::Writer& w, const BlockLayout& v) {
  // The branch is chosen at compile time for each alternative. The last else is meant for
  // Terraform alone, so a new alternative needs its own branch before it.
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, BlockLayout::Changes>) {
          w.unit_variant("Changes");
        } else if constexpr (std::is_same_v<B, BlockLayout::History>) {
          w.unit_variant("History");
        } else if constexpr (std::is_same_v<B, UnknownBlock>) {
          // The value already includes the kind's name, so no variant is opened around it.
          w.value(b.value);
        } else {
          // Each branch below opens a variant and an object and leaves both open; the shared lines
          // at the end close them.
          if constexpr (std::is_same_v<B, BlockLayout::Terminal>) {
            w.begin_variant("Terminal");
            w.begin_object();
            w.field("terminal_id", b.terminal_id);
          } else if constexpr (std::is_same_v<B, BlockLayout::Split>) {
            w.begin_variant("Split");
            w.begin_object();
            w.field("direction", b.direction);
            w.field("ratio", b.ratio);
            // The boxes are dereferenced so that each child passes through this same function.
            w.field("first", *b.first);
            w.field("second", *b.second);
          } else if constexpr (std::is_same_v<B, BlockLayout::Browser>) {
            w.begin_variant("Browser");
            w.begin_object();
            w.field_if_not_empty("address", b.address);
          } else if constexpr (std::is_same_v<B, BlockLayout::Files>) {
            w.begin_variant("Files");
            w.begin_object();
            w.field("folder", b.folder);
            w.field_if_not_empty("file", b.file);
            w.field_if_not_empty("tabs", b.tabs);
            w.field_if_not_empty("preview", b.preview);
            w.field_if_some("panes", b.panes);
            w.field_if_some("location", b.location);
          } else if constexpr (std::is_same_v<B, BlockLayout::Workflows>) {
            w.begin_variant("Workflows");
            w.begin_object();
            w.field("root", b.root);
            w.field_if_some("workflow", b.workflow);
            w.field_if_some("direction", b.direction);
          } else if constexpr (std::is_same_v<B, BlockLayout::Kamal>) {
            w.begin_variant("Kamal");
            w.begin_object();
            w.field("root", b.root);
            w.field_if_some("destination", b.destination);
            w.field_if_true("hide_deploys", b.hide_deploys);
            w.field_if_true("service_cards", b.service_cards);
            w.field_if_true("accessory_list", b.accessory_list);
            w.field_if_true("topology", b.topology);
          } else {
            w.begin_variant("Terraform");
            w.begin_object();
            w.field("root", b.root);
            w.field_if_not_empty("module", b.module);
            w.field_if_true("list", b.list);
          }
          // Closed in the reverse of the order in which the branch opened them.
          w.end_object();
          w.end_variant();
        }
      },
      v.kind);
}

} // namespace core::workspace
