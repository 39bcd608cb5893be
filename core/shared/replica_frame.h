#pragma once
// One update of a window's copy of a terminal: the terminal's client-visible state and its
// checkpoint text, whole or as a change against the text the window holds.
//
// Two wire forms: the binary body (a length-prefixed compact JSON header, then the raw text) for
// windows that asked for binary replica frames, and the JSON form inside the Replica event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/result.h"
#include "core/json/json.h"
#include "core/terminal/snapshot.h"

namespace core::shared::replication {

inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kMaxText = 16u << 20;

// A byte range cut out of the base text before prefix and suffix are taken.
struct Trim {
  std::uint64_t at = 0;
  std::uint64_t len = 0;

  bool operator==(const Trim&) const = default;
};

// The whole checkpoint text; replaces whatever the receiver held.
struct Full {
  std::string text;
  bool operator==(const Full&) const = default;
};

// The new text as an edit of the base text of revision `base_revision`: with the trim cut out of
// the base, keep its first `prefix` and last `suffix` bytes and put `text` between them.
struct Change {
  std::uint64_t base_revision = 0;
  std::uint64_t prefix = 0;
  std::uint64_t suffix = 0;
  std::string text;
  std::optional<Trim> trim;

  bool operator==(const Change&) const = default;
};

using CheckpointUpdate = std::variant<Full, Change>;

struct ReplicaFrame {
  std::uint16_t version = kVersion;
  // Made by TerminalSnapshot::replica_metadata(): the text travels in `update`.
  terminal::TerminalSnapshot metadata;
  CheckpointUpdate update;

  bool operator==(const ReplicaFrame&) const = default;

  // The binary body: the header's length (4 bytes, big-endian), the header as compact JSON
  // (version, metadata, the update without its text), then the text as raw bytes.
  Result<std::string> body() const;
  // Reads a body, reusing its buffer for the text. Refuses a body whose header runs past it,
  // a header that is not one JSON value, a text above 16 MiB or one that is not UTF-8.
  static Result<ReplicaFrame> from_body(std::string body);
};

// The JSON form inside the Replica event: the text sits in the update as a JSON string.
bool read_json(json::Reader& r, Trim& out);
void write_json(json::Writer& w, const Trim& v);
bool read_json(json::Reader& r, CheckpointUpdate& out);
void write_json(json::Writer& w, const CheckpointUpdate& v);
bool read_json(json::Reader& r, ReplicaFrame& out);
void write_json(json::Writer& w, const ReplicaFrame& v);

} // namespace core::shared::replication
