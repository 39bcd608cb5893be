#pragma once
// The commands of history views: open a laned commit history of a repository, read a page of its
// rows, find commits, read its refs, close it, and read one commit in full. `history` is the
// client's number for the view, `request` for one find or commit read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_route.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::shared::command {

// The repository holding folder `worktree`, or terminal `terminal`'s folder.
struct OpenHistory {
  static constexpr std::string_view kName = "OpenHistory";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::histories;
  std::uint32_t history = 0;
  std::string worktree;
  std::optional<std::uint64_t> terminal;
  // Adds rows for the worktrees' uncommitted work.
  bool wip = false;
  // The full ref names the history is limited to; empty: every ref.
  std::vector<std::string> scope;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenHistory&) const = default;
};

struct ReadHistoryRefs {
  static constexpr std::string_view kName = "ReadHistoryRefs";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::histories;
  std::uint32_t history = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ReadHistoryRefs&) const = default;
};

struct FindHistory {
  static constexpr std::string_view kName = "FindHistory";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::histories;
  std::uint32_t history = 0;
  std::uint32_t request = 0;
  // Part of a commit's id or of a ref's name.
  std::string query;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const FindHistory&) const = default;
};

// Up to `count` rows: the last ones, or from row `from`, or `from` rows above the first anchor
// found. `from` is read as 0 when absent and always written.
struct ReadHistory {
  static constexpr std::string_view kName = "ReadHistory";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::histories;
  std::uint32_t history = 0;
  std::uint64_t from = 0;
  std::uint32_t count = 0;
  // Full commit ids that mark the reader's place.
  std::vector<std::string> anchor;
  bool last = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ReadHistory&) const = default;
};

struct CloseHistory {
  static constexpr std::string_view kName = "CloseHistory";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::histories;
  std::uint32_t history = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CloseHistory&) const = default;
};

// One commit in full; needs no open history.
struct ReadCommit {
  static constexpr std::string_view kName = "ReadCommit";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::histories;
  std::uint32_t request = 0;
  std::string worktree;
  std::string commit;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ReadCommit&) const = default;
};

} // namespace core::shared::command
