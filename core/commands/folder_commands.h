#pragma once
// The commands about folders, paths and ports: a terminal's folder and the workspace's default
// folder, searches of the host's folders and of the paths under one, a tunnel to a port of the
// host's loopback, and the ports the host's terminals listen on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands/command_route.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/tunnel.h"

namespace core::shared::command {

struct SetFolder {
  static constexpr std::string_view kName = "SetFolder";
  static constexpr Route kRoute = Route::terminal;
  std::uint64_t session_id = 0;
  // A full path from the host's root.
  std::string folder;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const SetFolder&) const = default;
};

// A search with a page of matches: `skip` passed over, then at most `limit` sent. `skip` is
// written only when not 0; since it comes before `limit`, the array form needs all four elements.
struct PagedSearch {
  std::uint32_t request = 0;
  std::string query;
  std::uint32_t skip = 0;
  std::uint32_t limit = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const PagedSearch&) const = default;
};

struct FindFolders : PagedSearch {
  static constexpr std::string_view kName = "FindFolders";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::searches;
  bool operator==(const FindFolders&) const = default;
};

// Opens the connection's path search over terminal `terminal`'s folder, else over `folder`.
// Every field may be left out, yet it is always an object on the wire.
struct OpenPaths {
  static constexpr std::string_view kName = "OpenPaths";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::searches;
  std::optional<std::uint64_t> terminal;
  std::string folder;
  // Files only; otherwise folders as well.
  bool files = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenPaths&) const = default;
};

// A fuzzy search of the open path search.
struct FindPaths : PagedSearch {
  static constexpr std::string_view kName = "FindPaths";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::searches;
  bool operator==(const FindPaths&) const = default;
};

struct ClosePaths {
  static constexpr std::string_view kName = "ClosePaths";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::searches;
  bool operator==(const ClosePaths&) const = default;
};

struct SetDefaultFolder {
  static constexpr std::string_view kName = "SetDefaultFolder";
  static constexpr Route kRoute = Route::terminal;
  // A full path, "~", or a path beginning "~/".
  std::string folder;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const SetDefaultFolder&) const = default;
};

// The first and only command of a stream of its own.
struct OpenTunnel {
  static constexpr std::string_view kName = "OpenTunnel";
  static constexpr Route kRoute = Route::tunnel;
  TunnelTarget target;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenTunnel&) const = default;
};

struct ListListening {
  static constexpr std::string_view kName = "ListListening";
  static constexpr Route kRoute = Route::listening;
  std::uint32_t request = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ListListening&) const = default;
};

} // namespace core::shared::command
