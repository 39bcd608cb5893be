#pragma once
// The commands with which a window opens its connection, says what it can handle, names and
// reports its view, answers the host's view requests, and asks about the host's clients, status
// and terminal lifecycles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_route.h"
#include "core/error/error_code.h"
#include "core/grant/grant_key.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/views.h"

namespace core::shared::command {

// The first command of every connection. The capability flags hold for the connection's life.
// `auth_token` and `grant` are credentials: no reading error, printer or log line shows them.
struct Hello {
  static constexpr std::string_view kName = "Hello";
  static constexpr Route kRoute = Route::hello;
  bool attention = false;
  bool program_attention = false;
  bool view_control = false;
  bool execution_view = false;
  // The protocol version the client speaks; the host accepts 4 only.
  std::uint16_t version = 0;
  // The host's connection token as the client holds it.
  std::string auth_token;
  bool clipboard = false;
  // A signed account grant; when given the host authenticates by it instead of the token.
  std::optional<std::string> grant;
  bool deflate = false;
  bool unknown_blocks = false;
  // The client reads replica updates as binary replica frames instead of JSON events.
  bool raw_frames = false;
  bool trims = false;
  bool tabs = false;
  // The account the client acts for on a connection opened with the token.
  std::optional<std::string> account;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Hello&) const = default;
};

// Ties the host to the account of `issuer`: `grant`, signed with one of `keys`, proves it.
// `grant` is a credential, like Hello's.
struct Enroll {
  static constexpr std::string_view kName = "Enroll";
  static constexpr Route kRoute = Route::host;
  static constexpr bool kBeside = true;
  std::string issuer;
  std::vector<grant::GrantKey> keys;
  std::string grant;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Enroll&) const = default;
};

struct ReportView {
  static constexpr std::string_view kName = "ReportView";
  static constexpr Route kRoute = Route::host;
  ClientView view;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ReportView&) const = default;
};

// Asks the host to have one window focus, zoom or unzoom a block.
struct ControlView {
  static constexpr std::string_view kName = "ControlView";
  static constexpr Route kRoute = Route::host;
  static constexpr bool kBeside = true;
  std::uint64_t block = 0;
  // The window's client id; none lets the host pick the one window that shows the block.
  std::optional<std::uint64_t> client;
  ViewOperation operation = ViewOperation::Focus;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ControlView&) const = default;
};

// A window's answer to a ControlView event it received.
struct ViewApplied {
  static constexpr std::string_view kName = "ViewApplied";
  static constexpr Route kRoute = Route::host;
  static constexpr bool kWhileWaiting = true;
  std::uint64_t request = 0;
  ClientView view;
  std::optional<std::string> error;
  std::optional<ErrorCode> code;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ViewApplied&) const = default;
};

struct GetClients {
  static constexpr std::string_view kName = "GetClients";
  static constexpr Route kRoute = Route::host;
  bool operator==(const GetClients&) const = default;
};

struct GetServerStatus {
  static constexpr std::string_view kName = "GetServerStatus";
  static constexpr Route kRoute = Route::host;
  static constexpr bool kBeside = true;
  bool operator==(const GetServerStatus&) const = default;
};

struct WatchLifecycle {
  static constexpr std::string_view kName = "WatchLifecycle";
  static constexpr Route kRoute = Route::lifecycle;
  bool operator==(const WatchLifecycle&) const = default;
};

// Names the saved view this window uses.
struct IdentifyView {
  static constexpr std::string_view kName = "IdentifyView";
  static constexpr Route kRoute = Route::terminal;
  std::string key;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const IdentifyView&) const = default;
};

// Asks for a terminal's replica again, from a full snapshot.
struct Resync {
  static constexpr std::string_view kName = "Resync";
  static constexpr Route kRoute = Route::terminal;
  static constexpr bool kFreshFrame = true;
  std::uint64_t session_id = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Resync&) const = default;
};

} // namespace core::shared::command
