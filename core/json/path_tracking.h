#pragma once
// The path of the value a reader failed at, for answers that must say where a body went wrong
// ("texts.sides[1].commit: invalid type: integer `5`, expected a string at line 1 column 80").
//
// Opt-in and scoped: while a PathTracking lives on the stack, the reader it names keeps the
// names met on the way down (variant names, member names, array positions) and, at its first
// failure, the path and whether the failure is one of syntax. Readers nobody tracks pay one
// thread-local check per container step; nothing changes in the reader's own layout.
//
//   json::Reader r(body);
//   json::PathTracking tracking(r);
//   if (!(r.read(ask) && r.finish())) report(tracking.failure_path(), tracking.syntax_failure());

#include <cstddef>
#include <string>
#include <vector>

namespace core::json {

class Reader;

class PathTracking {
public:
  explicit PathTracking(const Reader& reader);
  ~PathTracking();
  PathTracking(const PathTracking&) = delete;
  PathTracking& operator=(const PathTracking&) = delete;

  // "variant.member[2].member"; empty when the failure came before any name was read.
  const std::string& failure_path() const { return failure_path_; }
  // Malformed JSON, an early end, trailing text: as opposed to well-formed JSON of another shape.
  bool syntax_failure() const { return syntax_; }

private:
  friend struct PathHooks; // the reader's steps, in reader.cpp
  // One level of the way down: a container's current member or element, or an enum's variant.
  struct Slot {
    enum Kind { None, Name, Index } kind = None;
    std::string name;
    std::size_t index = 0;
    std::size_t elements = 0; // of an array, met so far
  };
  static PathTracking* of(const Reader* reader);
  std::string render() const;

  const Reader* reader_;
  PathTracking* outer_;
  std::vector<Slot> slots_;
  std::string failure_path_;
  bool syntax_ = false;
};

} // namespace core::json
