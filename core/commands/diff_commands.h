#pragma once
// The commands of diff views: open a view on a worktree's uncommitted changes, on one commit or
// on one branch; read the texts of changed files; edit the index, stage files, replace lines on
// disk; close a view. `diff` is the client's number for the view, `request` for one write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_route.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/worktrees/line_splice.h"

namespace core::shared::command {

// The worktree is named by a folder inside it, or by terminal `terminal`'s folder.
struct OpenWorktreeDiff {
  static constexpr std::string_view kName = "OpenWorktreeDiff";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::worktree_diffs;
  std::uint32_t diff = 0;
  std::string worktree;
  std::optional<std::uint64_t> terminal;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenWorktreeDiff&) const = default;
};

struct ReadWorktreeTexts {
  static constexpr std::string_view kName = "ReadWorktreeTexts";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::worktree_diffs;
  std::uint32_t diff = 0;
  // Paths inside the worktree.
  std::vector<std::string> paths;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ReadWorktreeTexts&) const = default;
};

struct CloseWorktreeDiff {
  static constexpr std::string_view kName = "CloseWorktreeDiff";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::worktree_diffs;
  std::uint32_t diff = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CloseWorktreeDiff&) const = default;
};

// Replaces lines of the index's version of a file, or with no splice takes the file out of the
// index.
struct SetWorktreeIndexText {
  static constexpr std::string_view kName = "SetWorktreeIndexText";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::worktree_diffs;
  std::uint32_t diff = 0;
  std::uint32_t request = 0;
  std::string path;
  // The index object id the client was shown; none when the index held no version.
  std::optional<std::string> expected;
  std::optional<worktrees::LineSplice> splice;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const SetWorktreeIndexText&) const = default;
};

struct StageWorktreeFiles {
  static constexpr std::string_view kName = "StageWorktreeFiles";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::worktree_diffs;
  std::uint32_t diff = 0;
  std::uint32_t request = 0;
  std::vector<std::string> paths;
  bool unstage = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const StageWorktreeFiles&) const = default;
};

// Replaces lines of a file's text on disk.
struct RestoreWorktreeFile {
  static constexpr std::string_view kName = "RestoreWorktreeFile";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::worktree_diffs;
  std::uint32_t diff = 0;
  std::uint32_t request = 0;
  std::string path;
  // The object id of the text on disk the client was shown.
  std::string expected;
  worktrees::LineSplice splice;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const RestoreWorktreeFile&) const = default;
};

// A read-only view of what one commit changed against its first parent.
struct OpenCommitDiff {
  static constexpr std::string_view kName = "OpenCommitDiff";
  static constexpr bool kSearch = true;
  // Opened from a history, served by the diff views.
  static constexpr Route kRoute = Route::histories;
  std::uint32_t diff = 0;
  std::string worktree;
  std::string commit;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenCommitDiff&) const = default;
};

// A read-only view of a local branch since its merge base with the default branch.
struct OpenBranchDiff {
  static constexpr std::string_view kName = "OpenBranchDiff";
  static constexpr bool kSearch = true;
  // Opened from a history, served by the diff views.
  static constexpr Route kRoute = Route::histories;
  std::uint32_t diff = 0;
  std::string worktree;
  std::string branch;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenBranchDiff&) const = default;
};

} // namespace core::shared::command
