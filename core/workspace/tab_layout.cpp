/*
 * Reads and writes sessions and their tabs as JSON, with the block keys and pin sets inside them.
 * Block keys have two readers: a strict one that goes through the variant table, and a tolerant
 * one for pin lists that reads each element as a general value and skips what names no key. Both
 * use one table of names whose positions equal the numeric values of the kinds.
 */
#include "core/workspace/tab_layout.h"

#include "core/json/json.h"
#include "core/shared/shared_json.h"

namespace core::workspace {
namespace {

// The names of the kinds a key can be read or written as, in Kind order (Unknown has none).
constexpr std::string_view kKeyNames[] = {"Terminal", "Changes",   "History", "Browser",
                                          "Files",    "Workflows", "Kamal",   "Terraform"};
constexpr json::Variants kBlockKey{"BlockKey", kKeyNames};

// The kind without data named by `name`, if any.
std::optional<BlockKey::Kind> unit_kind(std::string_view name) {
  // Starts at 1 to pass over Terminal, which carries an id and cannot be named alone: "Changes"
  // gives the kind with value 1, "Terminal" gives none.
  for (std::size_t k = 1; k < std::size(kKeyNames); ++k) {
    if (kKeyNames[k] == name) return static_cast<BlockKey::Kind>(k);
  }
  return std::nullopt;
}

// One element of a pin list, already read whole: the key it names, if it names one.
std::optional<BlockKey> pin_of(const json::Value& v) {
  if (v.is_string()) {
    if (const auto kind = unit_kind(v.as_string())) return BlockKey::of(*kind);
    return std::nullopt;
  }
  // Apart from a string, a key is an object with exactly one member, which also makes front()
  // valid below.
  if (!v.is_object() || v.as_object().size() != 1) return std::nullopt;
  const json::Value::Member& m = v.as_object().front();
  if (m.key == "Terminal") {
    // {"Terminal": 7} names terminal 7, while an id of -7 or "7" names nothing and the element is
    // dropped.
    if (m.value.type() != json::Value::Type::Number ||
        m.value.as_number().kind != json::Value::Number::Kind::Unsigned) {
      return std::nullopt;
    }
    return BlockKey::terminal(m.value.as_number().u);
  }
  // The object form of a kind without data, so {"History": null} names the same key as "History".
  if (const auto kind = unit_kind(m.key); kind && m.value.is_null()) return BlockKey::of(*kind);
  return std::nullopt;
}

} // namespace

bool read_json(json::Reader& r, BlockKey& v) {
  return r.read_enum(kBlockKey, [&](json::VariantReader& variant) {
    v.kind = static_cast<BlockKey::Kind>(variant.index());
    // Cleared first so that a reused v does not keep the id of an earlier terminal when a kind
    // without data is read.
    v.id = 0;
    if (v.kind == BlockKey::Kind::Terminal) return variant.value(v.id);
    return variant.unit();
  });
}

void write_json(json::Writer& w, const BlockKey& v) {
  switch (v.kind) {
  case BlockKey::Kind::Terminal:
    w.begin_variant("Terminal");
    w.value(v.id);
    w.end_variant();
    return;
  case BlockKey::Kind::Unknown:
    w.fail("the enum variant BlockKey::Unknown cannot be serialized");
    return;
  default:
    w.unit_variant(kKeyNames[static_cast<std::size_t>(v.kind)]);
  }
}

bool PinSet::insert(BlockKey key) {
  if (key.kind == BlockKey::Kind::Unknown) return false;
  // Also false for a key already in the set. Keys enter through this method alone, so the check
  // above holds for the whole class.
  return keys_.insert(key).second;
}

bool readable_pins(json::Reader& r, std::optional<PinSet>& out) {
  if (r.peek() == json::Reader::Next::Null) {
    out.reset();
    return r.read_null();
  }
  // Collected apart so that a failed read leaves `out` as it was. An array that yields no key
  // still gives a present, empty set, unlike null.
  PinSet pins;
  // Each element is read whole first: a syntax error or too deep a value still fails the read.
  const bool read = r.read_seq(json::Expected{"a sequence"}, [&] {
    json::Value element;
    if (!r.read(element)) return false;
    if (const auto key = pin_of(element)) pins.insert(*key);
    return true;
  });
  if (!read) return false;
  out = std::move(pins);
  return true;
}

void write_json(json::Writer& w, const PinSet& v) {
  w.begin_array();
  for (const BlockKey& key : v)
    w.value(key);
  w.end_array();
}

bool read_json(json::Reader& r, TabLayout& v) {
  return r.read_struct("TabLayout",
                       {
                           json::field("id", v.id).defaulted(),
                           json::field("name", v.name).defaulted(),
                           json::field("panes", v.panes).defaulted(),
                           json::field("pinned", v.pinned).defaulted(),
                           json::field("pinned_blocks", v.pinned_blocks, readable_pins).defaulted(),
                           json::field("changes", v.changes).defaulted(),
                           json::field("history", v.history).defaulted(),
                           json::field("arrangement", v.arrangement).defaulted(),
                       });
}

void write_json(json::Writer& w, const TabLayout& v) {
  w.begin_object();
  // 0 stands for an id not given yet, so it is left out rather than stored as if it were one.
  if (v.id != 0) w.field("id", v.id);
  w.field_if_some("name", v.name);
  w.field_if_some("panes", v.panes);
  w.field_if_true("pinned", v.pinned);
  w.field_if_some("pinned_blocks", v.pinned_blocks);
  w.field_if_some("changes", v.changes);
  w.field_if_some("history", v.history);
  w.field_if_some("arrangement", v.arrangement);
  w.end_object();
}

bool read_json(json::Reader& r, SessionLayout& v) {
  return r.read_struct("SessionLayout", {
                                            json::field("group", v.group),
                                            json::field("tabs", v.tabs),
                                        });
}

void write_json(json::Writer& w, const SessionLayout& v) {
  w.begin_object();
  w.field("group", v.group);
  w.field("tabs", v.tabs);
  w.end_object();
}

} // namespace core::workspace
