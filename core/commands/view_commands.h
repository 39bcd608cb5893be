#pragma once
// The commands with which a window works on what it shows: a selection gesture, the size its
// view gives a terminal, a fresh copy of the workspace, its saved view and a session's layout.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/commands/command_route.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/terminal/selection.h"
#include "core/terminal/size.h"
#include "core/workspace/saved_view.h"
#include "core/workspace/tab_layout.h"

namespace core::shared::command {

struct Select {
  static constexpr std::string_view kName = "Select";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kFrequent = true;
  std::uint64_t session_id = 0;
  terminal::SelectionEvent event;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Select&) const = default;
};

// The size this window's view gives a terminal; quiet: it never takes size control.
struct ResizeView {
  static constexpr std::string_view kName = "ResizeView";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kWhileWaiting = true;
  std::uint64_t session_id = 0;
  terminal::TerminalSize size;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ResizeView&) const = default;
};

struct GetWorkspace {
  static constexpr std::string_view kName = "GetWorkspace";
  static constexpr Route kRoute = Route::host;
  static constexpr bool kWantsWorkspace = true;
  bool operator==(const GetWorkspace&) const = default;
};

struct SaveView {
  static constexpr std::string_view kName = "SaveView";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kWantsWorkspace = true;
  std::string key;
  workspace::SavedView view;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const SaveView&) const = default;
};

// Stores a session's layout, provided the workspace is still at `revision`.
struct SaveLayout {
  static constexpr std::string_view kName = "SaveLayout";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kWantsWorkspace = true;
  std::uint64_t revision = 0;
  workspace::SessionLayout layout;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const SaveLayout&) const = default;
};

} // namespace core::shared::command
