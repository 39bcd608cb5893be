#pragma once
// The events about the connection and the host rather than one terminal: connected clients, host
// status, enrollment answers, port tunnel outcomes, listening ports, the error of a failed
// command, and the view-control messages by which one client asks another client's window to
// focus or zoom a block or show a managed run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_code.h"
#include "core/host/grant.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/host_status.h"
#include "core/shared/processes.h"
#include "core/shared/views.h"

namespace core::shared::event {

// Asks this window to focus, zoom or unzoom one of its blocks.
struct ControlView {
  static constexpr std::string_view kName = "ControlView";
  ViewControl value;
  bool operator==(const ControlView&) const = default;
};

// The asked window's state after it acted, sent to the client that asked.
struct ViewApplied {
  static constexpr std::string_view kName = "ViewApplied";
  ViewControlResult value;
  bool operator==(const ViewApplied&) const = default;
};

// Asks this window to show a managed run.
struct ControlExecutionView {
  static constexpr std::string_view kName = "ControlExecutionView";
  ExecutionViewControl value;
  bool operator==(const ControlExecutionView&) const = default;
};

struct ExecutionViewApplied {
  static constexpr std::string_view kName = "ExecutionViewApplied";
  ExecutionViewResult value;
  bool operator==(const ExecutionViewApplied&) const = default;
};

struct Clients {
  static constexpr std::string_view kName = "Clients";
  std::vector<ConnectedClient> clients;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Clients&) const = default;
};

struct ServerStatus {
  static constexpr std::string_view kName = "ServerStatus";
  HostStatus value;
  bool operator==(const ServerStatus&) const = default;
};

// The identity the host advertises after an accepted enrollment.
struct Enrolled {
  static constexpr std::string_view kName = "Enrolled";
  grant::HostIdentity identity;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Enrolled&) const = default;
};

struct EnrollRefused {
  static constexpr std::string_view kName = "EnrollRefused";
  std::string message;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const EnrollRefused&) const = default;
};

// On a port-tunnel stream: the target is connected; the tunnelled bytes follow.
struct TunnelOpened {
  static constexpr std::string_view kName = "TunnelOpened";
  bool operator==(const TunnelOpened&) const = default;
};

struct TunnelRefused {
  static constexpr std::string_view kName = "TunnelRefused";
  std::string message;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const TunnelRefused&) const = default;
};

// Answers ListListening; `request` is 32 bits wide, unlike the view-control request ids.
struct Listening {
  static constexpr std::string_view kName = "Listening";
  std::uint32_t request = 0;
  std::vector<ListeningPort> ports;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Listening&) const = default;
};

// A command of the connection failed, or a watch of a managed run did.
struct Error {
  static constexpr std::string_view kName = "Error";
  // The error followed by each cause of its chain, joined by ": ".
  std::string message;
  // Left out when none; every name but the two known ones reads as Other.
  std::optional<ErrorCode> code;
  // The run whose watch failed; left out when none.
  std::optional<RunId> run_id;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Error&) const = default;

  // The event for a failed command: the chain's text and the code of the CodedError it holds,
  // else Other.
  static Error from(const core::Error& error);
};

} // namespace core::shared::event
