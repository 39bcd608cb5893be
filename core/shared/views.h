#pragma once
// What the windows connected to a host show, and the requests with which one client asks the
// host to make a window focus, zoom or unzoom a block or show a managed run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/executions/execution_record.h"
#include "core/executions/identifiers.h"

namespace core::shared {

// What one window shows.
struct ClientView {
  bool visible = false;
  std::optional<std::uint64_t> active;
  std::optional<std::uint64_t> zoomed;
  std::optional<std::uint64_t> active_tab;

  bool operator==(const ClientView&) const = default;
};

struct ConnectedClient {
  std::uint64_t id = 0;
  std::uint64_t connected_at_ms = 0;
  // Subscribed terminals that still exist, ascending, and the sessions that hold them.
  std::vector<std::uint64_t> blocks;
  std::vector<std::uint64_t> sessions;
  std::optional<ClientView> view;

  bool operator==(const ConnectedClient&) const = default;
};

enum class ViewOperation { Focus, Zoom, Unzoom };

struct ViewControl {
  std::uint64_t request = 0;
  std::uint64_t block = 0;
  ViewOperation operation = ViewOperation::Focus;

  bool operator==(const ViewControl&) const = default;
};

struct ViewControlResult {
  std::uint64_t client = 0;
  std::uint64_t block = 0;
  ViewOperation operation = ViewOperation::Focus;
  ClientView view;

  bool operator==(const ViewControlResult&) const = default;
};

using execution::RunId;

struct ExecutionViewControl {
  std::uint64_t request = 0;
  // The run's receipt, nested whole in its own form.
  execution::ExecutionRecord record;

  bool operator==(const ExecutionViewControl&) const = default;
};

struct ExecutionViewResult {
  std::uint64_t client = 0;
  RunId run_id;

  bool operator==(const ExecutionViewResult&) const = default;
};

} // namespace core::shared
