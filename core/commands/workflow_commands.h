#pragma once
// The commands of a Workflows block: open a read-only snapshot of a project's workflow sources
// and Terraform files, read some of its texts, name the files to watch, close it. `snapshot` is
// the client's number for the snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_route.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::shared::command {

// Of folder `root`, or of terminal `terminal`'s folder (the host refuses both).
struct OpenWorkflowSources {
  static constexpr std::string_view kName = "OpenWorkflowSources";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::workflow_sources;
  std::uint32_t snapshot = 0;
  std::string root;
  std::optional<std::uint64_t> terminal;
  // "go", "python", "rust", "terraform", "terraform-vars"; kept as sent, the host drops others.
  std::vector<std::string> languages;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenWorkflowSources&) const = default;
};

struct ReadWorkflowSources {
  static constexpr std::string_view kName = "ReadWorkflowSources";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::workflow_sources;
  std::uint32_t snapshot = 0;
  // The revision of the listing the client holds.
  std::string revision;
  std::vector<std::string> paths;
  // Marks the last read of a series.
  bool last = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ReadWorkflowSources&) const = default;
};

struct CloseWorkflowSources {
  static constexpr std::string_view kName = "CloseWorkflowSources";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::workflow_sources;
  std::uint32_t snapshot = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CloseWorkflowSources&) const = default;
};

struct WatchWorkflowSources {
  static constexpr std::string_view kName = "WatchWorkflowSources";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::workflow_sources;
  std::uint32_t snapshot = 0;
  std::vector<std::string> paths;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WatchWorkflowSources&) const = default;
};

} // namespace core::shared::command
