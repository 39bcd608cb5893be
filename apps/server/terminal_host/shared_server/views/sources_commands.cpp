// A window's workflow source snapshots: opening one (Terraform-only ones on a side of their own),
// its reads and watch, and closing it.

#include <algorithm>
#include <string_view>
#include <vector>

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "core/events/workflow_events.h"
#include "core/workflow_sources/rules.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;

// A snapshot that asks only for Terraform languages lives apart from the workflow ones.
bool terraform_only(const std::vector<std::string> &languages) {
  // The emptiness test matters because `all_of` holds for an empty range: a request whose
  // languages yield nothing here would otherwise count as Terraform-only. Terraform with
  // TerraformVars gives true; Terraform beside any other language gives false, and the whole
  // snapshot goes to the workflow side.
  const auto known = core::workflow_sources::requested_languages(languages);
  return !known.empty() && std::all_of(known.begin(), known.end(), [](auto language) {
    return language == core::workflow_sources::SourceLanguage::Terraform ||
           language == core::workflow_sources::SourceLanguage::TerraformVars;
  });
}

} // namespace

core::Status check(const command::OpenWorkflowSources &open) {
  // With a terminal the root must be empty, so the second test checks the root only when there is
  // no terminal.
  if (open.terminal && !open.root.empty()) {
    return core::make_error("{} a folder or a terminal, not both",
                            "workflow sources are read from");
  }
  if (!open.terminal) return refuse_unless(full_path(open.root), "Invalid workflow source root.");
  return core::ok();
}

ConnectionViews::Reply ConnectionViews::serve(command::OpenWorkflowSources c) {
  const bool terraform = terraform_only(c.languages);
  auto &side = terraform ? terraform_sources_ : workflow_sources_;
  auto &other = terraform ? workflow_sources_ : terraform_sources_;
  // A client may reuse a number with other languages, which moves it to the other side. Closing it
  // there first keeps one number from being current on both sides, where a read would pick the
  // Terraform one.
  if (other.current() == c.snapshot) other.close_current();
  side.open(c, host_);
  return std::nullopt;
}

core::Status check(const command::ReadWorkflowSources &read) {
  return refuse_unless(core::workflow_sources::valid_read(read.paths, read.revision),
                       "Invalid workflow source read.");
}

ConnectionViews::Reply ConnectionViews::serve(command::ReadWorkflowSources c) {
  // Any number that is not the current Terraform snapshot falls to the workflow side, stale and
  // unknown ones included, so that side gives the reply for them.
  auto &side = terraform_sources_.current() == c.snapshot ? terraform_sources_ : workflow_sources_;
  return side.read(c);
}

ConnectionViews::Reply ConnectionViews::serve(command::CloseWorkflowSources c) {
  for (auto *side : {&workflow_sources_, &terraform_sources_}) {
    // A number current on neither side closes nothing, so a late close of a replaced snapshot
    // leaves its successor open.
    if (side->current() == c.snapshot) side->close_current();
  }
  return std::nullopt;
}

core::Status check(const command::WatchWorkflowSources &watch) {
  // Sorting views leaves the command's own order alone and brings repeats together: b, a, b
  // becomes a, b, b, and the neighbouring pair makes `once` false. The views point into
  // `watch.paths`, which outlives them. An empty list passes.
  std::vector<std::string_view> seen(watch.paths.begin(), watch.paths.end());
  std::sort(seen.begin(), seen.end());
  const bool once = std::adjacent_find(seen.begin(), seen.end()) == seen.end();
  const bool named = std::all_of(watch.paths.begin(), watch.paths.end(),
                                 [](const std::string &p) { return relative_path(p); });
  return refuse_unless(watch.paths.size() <= 256 && once && named,
                       "a workflow source watch names at most 256 sources, each once");
}

// Only the workflow side is watched: a watch of a Terraform snapshot's number does nothing.
ConnectionViews::Reply ConnectionViews::serve(command::WatchWorkflowSources c) {
  return workflow_sources_.watch(c);
}

} // namespace terminal_host::shared_server
