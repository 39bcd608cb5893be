#pragma once
// The events of a window's Workflows block: a read-only snapshot of a project's workflow source
// files under the window's `snapshot` number. `revision` names one state of the listed sources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/catalog.h"
#include "core/workflow_sources/records.h"

namespace core::shared::event {

// Answers OpenWorkflowSources with the listing, or with only `error` (every other field empty).
struct WorkflowSourcesOpened {
  static constexpr std::string_view kName = "WorkflowSourcesOpened";
  std::uint32_t snapshot = 0;
  std::string root;
  std::string revision;
  // Always written, also when empty.
  std::vector<workflow_sources::SourceEntry> files;
  // The listing stopped at a scan limit.
  bool cut = false;
  std::vector<std::string> diagnostics;
  std::optional<std::string> error;
  std::optional<GitPlace> place;
  // The first seven hex digits of the HEAD commit.
  std::optional<std::string> commit;
  std::vector<workflow_sources::SourceBase> bases;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorkflowSourcesOpened&) const = default;
};

// What changed in a watched snapshot between revisions `since` and `revision`.
struct WorkflowSourcesChanged {
  static constexpr std::string_view kName = "WorkflowSourcesChanged";
  std::uint32_t snapshot = 0;
  std::string since;
  std::string revision;
  std::vector<workflow_sources::SourceFile> files;
  std::vector<std::string> removed;
  // The new bases when they changed: none means unchanged, an empty list means none any more.
  std::optional<std::vector<workflow_sources::SourceBase>> bases;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorkflowSourcesChanged&) const = default;
};

// Answers ReadWorkflowSources with texts, or with `error` (`stale`: the snapshot refused it).
struct WorkflowSourceTexts {
  static constexpr std::string_view kName = "WorkflowSourceTexts";
  std::uint32_t snapshot = 0;
  std::string revision;
  // Always written, also when empty.
  std::vector<workflow_sources::SourceFile> files;
  // A last read, after which the snapshot still matched its sources.
  bool complete = false;
  bool stale = false;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WorkflowSourceTexts&) const = default;
};

} // namespace core::shared::event
