#pragma once
// The events about a window's repositories: worktree listings with their summaries, the outcome
// of worktree, branch and tag commands (each carrying its command's `request`), and the files,
// texts and writes of an open diff (each carrying the window's `diff` number).
//
// Every `error` is a text for a person of at most 1024 bytes; an event without one reports
// success, and one with neither a result nor an error answers a folder in no repository.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/worktrees/records.h"

namespace core::shared::event {

// Answers ListWorktrees: the listing of the repository that holds the folder.
struct Worktrees {
  static constexpr std::string_view kName = "Worktrees";
  std::uint32_t request = 0;
  // Empty when the named terminal's shell has no folder.
  std::string folder;
  std::optional<worktrees::WorktreeList> repository;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Worktrees&) const = default;
};

struct WorktreeSummary {
  static constexpr std::string_view kName = "WorktreeSummary";
  std::uint32_t request = 0;
  std::string path;
  std::optional<worktrees::WorktreeChanges> changes;
  std::optional<worktrees::WorktreeUpstream> upstream;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorktreeSummary&) const = default;
};

struct BranchSummary {
  static constexpr std::string_view kName = "BranchSummary";
  std::uint32_t request = 0;
  worktrees::BranchSummary summary;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const BranchSummary&) const = default;
};

struct WorktreeCreated {
  static constexpr std::string_view kName = "WorktreeCreated";
  std::uint32_t request = 0;
  std::string path;
  std::optional<std::string> error;
  // The start commit is not in the repository; `error` asks for it to be fetched.
  bool missing_start = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorktreeCreated&) const = default;
};

struct WorktreeSwitched {
  static constexpr std::string_view kName = "WorktreeSwitched";
  std::uint32_t request = 0;
  std::string path;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorktreeSwitched&) const = default;
};

struct RemovalChecked {
  static constexpr std::string_view kName = "RemovalChecked";
  std::uint32_t request = 0;
  std::optional<worktrees::RemovalCheck> check;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const RemovalChecked&) const = default;
};

struct WorktreeRemoved {
  static constexpr std::string_view kName = "WorktreeRemoved";
  std::uint32_t request = 0;
  std::string path;
  // The removal failed.
  std::optional<std::string> error;
  // The worktree was removed but deleting its branch failed.
  std::optional<std::string> branch_error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorktreeRemoved&) const = default;
};

struct BranchDeleted {
  static constexpr std::string_view kName = "BranchDeleted";
  std::uint32_t request = 0;
  std::string branch;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const BranchDeleted&) const = default;
};

struct TagCreated {
  static constexpr std::string_view kName = "TagCreated";
  std::uint32_t request = 0;
  std::string name;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const TagCreated&) const = default;
};

// The changed files of a diff: the whole list, or (`update`) only the entries that are new or
// changed since the previous event of the diff, with the paths `removed` from it.
struct WorktreeFiles {
  static constexpr std::string_view kName = "WorktreeFiles";
  std::uint32_t diff = 0;
  // Empty when the diff was refused or the folder lies in no repository.
  std::string worktree;
  // The asked folder, set only when it lies in no repository.
  std::string folder;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  // Always written, also when empty.
  std::vector<worktrees::WorktreeFile> files;
  bool update = false;
  std::vector<std::string> removed;
  // The list stopped at the host's file limit.
  bool partial = false;
  // The worktree's folder no longer exists.
  bool gone = false;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorktreeFiles&) const = default;
};

// The texts of one file of a diff; `texts` is the empty record when missing or on error.
struct WorktreeTexts {
  static constexpr std::string_view kName = "WorktreeTexts";
  std::uint32_t diff = 0;
  std::string path;
  worktrees::FileTexts texts;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorktreeTexts&) const = default;
};

// The outcome of an index edit, a staging or a restore in a diff.
struct WorktreeWritten {
  static constexpr std::string_view kName = "WorktreeWritten";
  std::uint32_t diff = 0;
  std::uint32_t request = 0;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorktreeWritten&) const = default;
};

} // namespace core::shared::event
