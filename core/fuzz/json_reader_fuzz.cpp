// Random bytes through the JSON reader: as a generic value (which must then write and read back
// to the same value, compact and pretty), skipped whole, and as typed records with enums, maps
// and defaults. Nothing may crash, leak or recurse without bound.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace {

using namespace core;

enum class Direction { Horizontal, Vertical };
// In the order of the enumerators, since a name's position stands for the value.
constexpr std::string_view kDirectionNames[] = {"Horizontal", "Vertical"};
constexpr json::Variants kDirection{"Direction", kDirectionNames};

// A mix of field types, so that one record drives the readers for integers of two widths, an
// optional, a list, maps with number and text keys, an enum and a float.
struct Block {
  std::uint64_t terminal_id = 0;
  std::optional<std::string> title;
  bool pinned = false;
  std::vector<std::uint16_t> sizes;
  std::map<std::uint64_t, std::string> owners;
  std::map<std::string, json::Value> extra;
  Direction direction = Direction::Horizontal;
  float ratio = 0.5f;
};

bool read_json(json::Reader& r, Direction& v) { return json::read_unit_enum(r, kDirection, v); }

// Only terminal_id and title lack the defaulted mark, so inputs can reach both kinds of field.
bool read_json(json::Reader& r, Block& v) {
  return r.read_struct("Block", {
                                    json::field("terminal_id", v.terminal_id),
                                    json::field("title", v.title),
                                    json::field("pinned", v.pinned).defaulted(),
                                    json::field("sizes", v.sizes).defaulted(),
                                    json::field("owners", v.owners).defaulted(),
                                    json::field("extra", v.extra).defaulted(),
                                    json::field("direction", v.direction).defaulted(),
                                    json::field("ratio", v.ratio).defaulted(),
                                });
}

constexpr std::string_view kShapeNames[] = {"Empty", "One", "Many", "Other"};
constexpr json::Variants kShape{"Shape", kShapeNames, 3};

// The cases follow the order of kShapeNames, and each takes another payload form: none, a single
// value, or named fields. "Other" lands in the default case.
bool read_shape(json::Reader& r, std::vector<Block>& blocks) {
  return r.read_enum(kShape, [&](json::VariantReader& v) {
    switch (v.index()) {
    case 0:
      return v.unit();
    case 1:
      // Reads straight into the new element, so a failed read leaves a partly filled Block in the
      // list; the caller drops the list anyway.
      return v.value(blocks.emplace_back());
    case 2:
      // Both keys fill the same vector, so an input with both reads into one already in use.
      return v.fields({json::field("blocks", blocks), json::field("n", blocks).defaulted()});
    default:
      return v.unit();
    }
  });
}

// Uses abort rather than assert, which would vanish in a build with NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

} // namespace

// Each pass builds its own Reader over the same bytes, because reading moves a reader forward and
// leaves its error behind.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Reader value_reader(text);
  json::Value value;
  if (value_reader.read(value) && value_reader.finish()) {
    for (const json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
      // Whatever was read must also be writable, in both layouts.
      const auto written = json::to_string(value, layout);
      check(written.ok());
      const auto again = json::parse<json::Value>(*written);
      check(again.ok() && *again == value);
    }
  } else {
    // Reached when either read or finish fails, so both have to leave a message.
    check(!value_reader.error().message.empty());
  }

  json::Reader skipper(text);
  const bool skipped = skipper.skip() && skipper.finish();
  // Whatever reads as a value is well-formed, so it skips as well.
  check(skipped || !value_reader.ok());

  // The records are not compared with anything; on failure the error text is built so that its
  // formatting runs too.
  json::Reader typed(text);
  std::vector<Block> blocks;
  if (!(read_shape(typed, blocks) && typed.finish())) (void)typed.error().text();

  json::Reader records(text);
  std::map<std::string, Block> by_name;
  if (!(records.read(by_name) && records.finish())) (void)records.error().text();
  return 0;
}
