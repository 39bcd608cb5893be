#pragma once
// The commands about a repository's worktrees and branches: list them, stop a listing, create,
// switch and remove worktrees, weigh a removal, delete a branch, make a tag. `request` is the
// client's number, carried back by every answering event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands/command_route.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/worktrees/branch_tip.h"

namespace core::shared::command {

// The repository found from folder `folder`, or from terminal `terminal`'s folder.
struct ListWorktrees {
  static constexpr std::string_view kName = "ListWorktrees";
  static constexpr Route kRoute = Route::worktrees;
  std::uint32_t request = 0;
  std::string folder;
  std::optional<std::uint64_t> terminal;
  // Also a summary of each local branch.
  bool branches = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ListWorktrees&) const = default;
};

struct StopWorktrees {
  static constexpr std::string_view kName = "StopWorktrees";
  static constexpr Route kRoute = Route::worktrees;
  bool operator==(const StopWorktrees&) const = default;
};

struct CreateWorktree {
  static constexpr std::string_view kName = "CreateWorktree";
  static constexpr Route kRoute = Route::worktrees;
  std::uint32_t request = 0;
  // A folder of the repository the worktree is added to.
  std::string from;
  std::string branch;
  // The folder the new worktree is made in.
  std::string path;
  // `branch` exists already; otherwise a new branch of that name is made.
  bool existing = false;
  // The commit a new branch starts at.
  std::optional<std::string> start;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CreateWorktree&) const = default;
};

struct SwitchWorktree {
  static constexpr std::string_view kName = "SwitchWorktree";
  static constexpr Route kRoute = Route::worktrees;
  std::uint32_t request = 0;
  std::string path;
  std::string branch;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const SwitchWorktree&) const = default;
};

// What deleting worktree `path`, branch `branch`, or both would lose.
struct CheckRemoval {
  static constexpr std::string_view kName = "CheckRemoval";
  static constexpr Route kRoute = Route::worktrees;
  std::uint32_t request = 0;
  std::string from;
  std::string path;
  std::optional<std::string> branch;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CheckRemoval&) const = default;
};

struct RemoveWorktree {
  static constexpr std::string_view kName = "RemoveWorktree";
  static constexpr Route kRoute = Route::worktrees;
  std::uint32_t request = 0;
  std::string from;
  std::string path;
  // Forced removal: uncommitted changes and untracked files are lost.
  bool discard = false;
  // A branch deleted with the worktree, named with the commit it ended at when weighed.
  std::optional<worktrees::BranchTip> branch;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const RemoveWorktree&) const = default;
};

struct DeleteBranch {
  static constexpr std::string_view kName = "DeleteBranch";
  static constexpr Route kRoute = Route::worktrees;
  std::uint32_t request = 0;
  std::string from;
  worktrees::BranchTip branch;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const DeleteBranch&) const = default;
};

struct CreateTag {
  static constexpr std::string_view kName = "CreateTag";
  static constexpr Route kRoute = Route::worktrees;
  std::uint32_t request = 0;
  std::string from;
  std::string name;
  // The full id of the commit to tag.
  std::string commit;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CreateTag&) const = default;
};

} // namespace core::shared::command
