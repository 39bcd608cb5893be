#pragma once
// The name of one block within a tab: a terminal by its id, a block of an unknown kind by its
// key, and every other kind by its kind alone (a tab holds at most one of each).

#include <compare>
#include <cstdint>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::workspace {

// Names one block of a tab. Keys sort by kind, in this order, then by their number.
struct BlockKey {
  enum class Kind : std::uint8_t {
    Terminal,
    Changes,
    History,
    Browser,
    Files,
    Workflows,
    Kamal,
    Terraform,
    Unknown, // a block of an unknown kind, by its UnknownBlock::key; never read or written
  };
  Kind kind = Kind::Terminal;
  std::uint64_t id = 0; // the terminal identifier, or the unknown block's key; 0 otherwise

  static BlockKey terminal(std::uint64_t terminal_id) { return {Kind::Terminal, terminal_id}; }
  static BlockKey of(Kind kind) { return {kind, 0}; }

  auto operator<=>(const BlockKey&) const = default;
};

// The strict reader, for a key that stands alone (a block named in a move): the bare name of a
// kind without data, {"Terminal": id}, or {"Name": null}.
bool read_json(json::Reader& r, BlockKey& v);
// Fails for an Unknown key ("the enum variant BlockKey::Unknown cannot be serialized").
void write_json(json::Writer& w, const BlockKey& v);

} // namespace core::workspace
