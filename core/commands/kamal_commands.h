#pragma once
// The commands of a Kamal block: read a project's deploy configuration, watch its servers,
// follow and stop container logs, and run a `kamal` action. `kamal`, `logs` and `run` are the
// client's numbers for the block, the log stream and the run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_route.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/kamal/records.h"

namespace core::shared::command {

// The project found from folder `root`, or from terminal `terminal`'s folder.
struct OpenKamal {
  static constexpr std::string_view kName = "OpenKamal";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::kamal;
  std::uint32_t kamal = 0;
  std::string root;
  std::optional<std::uint64_t> terminal;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenKamal&) const = default;
};

struct WatchKamal {
  static constexpr std::string_view kName = "WatchKamal";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::kamal;
  std::uint32_t kamal = 0;
  std::vector<kamal::KamalServer> servers;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WatchKamal&) const = default;
};

struct OpenKamalLogs {
  static constexpr std::string_view kName = "OpenKamalLogs";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::kamal;
  std::uint32_t logs = 0;
  kamal::KamalServer server;
  std::vector<std::string> containers;
  // How many lines back each container's log starts.
  std::uint32_t tail = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenKamalLogs&) const = default;
};

struct CloseKamalLogs {
  static constexpr std::string_view kName = "CloseKamalLogs";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::kamal;
  std::uint32_t logs = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CloseKamalLogs&) const = default;
};

struct RunKamal {
  static constexpr std::string_view kName = "RunKamal";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::kamal;
  std::uint32_t run = 0;
  // The project's folder, in which `kamal` runs.
  std::string root;
  kamal::KamalAction action;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const RunKamal&) const = default;
};

} // namespace core::shared::command
