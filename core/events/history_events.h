#pragma once
// The events of a window's History blocks and the commit details it asks for. `history` is the
// window's number for one open history; `generation` counts the changes of the rows it shows,
// and row numbers refer to the rows at that generation. `walked`, `complete` and `width` tell how
// far the host has walked and laid out the history and how many graph lanes its rows need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forge/repository.h"
#include "core/history/records.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::shared::event {

// The first event of an opened history. Besides a joined history it has two shapes: outside
// (only `folder`, the folder lies in no repository) and refused (only `error`), both complete.
struct HistoryOpened {
  static constexpr std::string_view kName = "HistoryOpened";
  std::uint32_t history = 0;
  // The shared index the history joined, the same for every history that shares it; 0 for none.
  std::uint64_t index = 0;
  std::uint64_t generation = 0;
  std::uint64_t walked = 0;
  bool complete = false;
  std::uint16_t width = 0;
  std::string worktree;
  std::string folder;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::vector<forge::ForgeRepository> forges;
  std::optional<std::string> error;
  // Work-in-progress rows among the rows.
  std::uint32_t wip = 0;
  // The repository's main worktree, for a history opened with work in progress.
  std::string checkout;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const HistoryOpened&) const = default;
};

// Answers ReadHistory: consecutive rows from row `from` on.
struct HistoryRows {
  static constexpr std::string_view kName = "HistoryRows";
  std::uint32_t history = 0;
  std::uint64_t generation = 0;
  std::uint64_t from = 0;
  std::vector<history::HistoryRow> rows;
  std::uint64_t walked = 0;
  bool complete = false;
  std::uint16_t width = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const HistoryRows&) const = default;
};

// The rows moved on: `dropped` rows of the window's copy are gone from the top and `added` new
// ones stand there instead, unless `rebuilt` says the window must read its rows again.
struct HistoryChanged {
  static constexpr std::string_view kName = "HistoryChanged";
  std::uint32_t history = 0;
  std::uint64_t generation = 0;
  std::uint64_t dropped = 0;
  std::uint64_t added = 0;
  bool rebuilt = false;
  // The history's worktree is no longer one of the repository's.
  bool gone = false;
  std::uint64_t walked = 0;
  bool complete = false;
  std::uint16_t width = 0;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::uint32_t wip = 0;
  // Why the walk stopped, as `HistoryOpened` tells it; absent while it goes on. A walk stopped
  // but not `complete` goes on at the next read that needs more rows.
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const HistoryChanged&) const = default;
};

// The uncommitted work of every worktree of the repository, the whole list each time.
struct HistoryWip {
  static constexpr std::string_view kName = "HistoryWip";
  std::uint32_t history = 0;
  std::vector<history::WipCounts> worktrees;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const HistoryWip&) const = default;
};

// The refs the window may scope the history to, and how many more there are.
struct HistoryRefs {
  static constexpr std::string_view kName = "HistoryRefs";
  std::uint32_t history = 0;
  std::vector<history::HistoryRef> refs;
  std::uint32_t more = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const HistoryRefs&) const = default;
};

// Answers FindHistory with the matching rows.
struct HistoryFound {
  static constexpr std::string_view kName = "HistoryFound";
  std::uint32_t history = 0;
  std::uint32_t request = 0;
  std::uint64_t generation = 0;
  std::vector<history::FoundCommit> found;
  // More rows match than those listed.
  bool more = false;
  // No row matched, but the query names a commit the rows do not show.
  bool elsewhere = false;
  std::uint64_t walked = 0;
  bool complete = false;
  std::uint16_t width = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const HistoryFound&) const = default;
};

// Answers ReadCommit with the commit or why it could not be read.
struct Commit {
  static constexpr std::string_view kName = "Commit";
  std::uint32_t request = 0;
  std::optional<history::CommitDetail> detail;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Commit&) const = default;
};

} // namespace core::shared::event
