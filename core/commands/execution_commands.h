#pragma once
// The commands about managed runs: start one, read its receipts and output, watch it, feed and
// close its standard input, read its artifacts, and show or control it in a window.
//
// Every field is written, always, in declaration order; an absent optional value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands/command_route.h"
#include "core/executions/execution_request.h"
#include "core/executions/identifiers.h"
#include "core/executions/output_stream.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/views.h"

namespace core::shared::command {

struct StartExecution {
  static constexpr std::string_view kName = "StartExecution";
  static constexpr Route kRoute = Route::executions;
  execution::ExecutionRequest request;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const StartExecution&) const = default;
};

struct ListExecutions {
  static constexpr std::string_view kName = "ListExecutions";
  static constexpr Route kRoute = Route::executions;
  bool operator==(const ListExecutions&) const = default;
};

struct GetExecution {
  static constexpr std::string_view kName = "GetExecution";
  static constexpr Route kRoute = Route::executions;
  RunId run_id;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const GetExecution&) const = default;
};

struct FindExecution {
  static constexpr std::string_view kName = "FindExecution";
  static constexpr Route kRoute = Route::executions;
  execution::RequestId request_id;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const FindExecution&) const = default;
};

struct ReadExecutionOutput {
  static constexpr std::string_view kName = "ReadExecutionOutput";
  static constexpr Route kRoute = Route::executions;
  RunId run_id;
  execution::OutputStream stream = execution::OutputStream::Stdout;
  std::uint64_t offset = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ReadExecutionOutput&) const = default;
};

struct StopExecution {
  static constexpr std::string_view kName = "StopExecution";
  static constexpr Route kRoute = Route::executions;
  RunId run_id;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const StopExecution&) const = default;
};

struct WatchExecution {
  static constexpr std::string_view kName = "WatchExecution";
  static constexpr Route kRoute = Route::execution_watch;
  RunId run_id;
  // The streams to send, each from its offset; empty sends receipt changes only.
  execution::StreamOffsets streams;
  // Whether live streams go on being sent as the run writes them.
  bool follow = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WatchExecution&) const = default;
};

struct UnwatchExecution {
  static constexpr std::string_view kName = "UnwatchExecution";
  static constexpr Route kRoute = Route::execution_watch;
  RunId run_id;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const UnwatchExecution&) const = default;
};

struct WriteExecutionInput {
  static constexpr std::string_view kName = "WriteExecutionInput";
  static constexpr Route kRoute = Route::executions;
  RunId run_id;
  // Standard base64 without padding; see execution::decode_execution_input for the host's checks.
  std::string data_base64;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const WriteExecutionInput&) const = default;
};

struct CloseExecutionInput {
  static constexpr std::string_view kName = "CloseExecutionInput";
  static constexpr Route kRoute = Route::executions;
  RunId run_id;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CloseExecutionInput&) const = default;
};

struct ReadArtifact {
  static constexpr std::string_view kName = "ReadArtifact";
  static constexpr Route kRoute = Route::executions;
  RunId run_id;
  // The `id` of an entry of the run's artifact manifest.
  std::uint32_t artifact_id = 0;
  std::uint64_t offset = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ReadArtifact&) const = default;
};

struct ControlExecutionView {
  static constexpr std::string_view kName = "ControlExecutionView";
  static constexpr Route kRoute = Route::executions;
  RunId run_id;
  // The window to show the run in; none lets the host choose.
  std::optional<std::uint64_t> client;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ControlExecutionView&) const = default;
};

struct ExecutionViewApplied {
  static constexpr std::string_view kName = "ExecutionViewApplied";
  static constexpr Route kRoute = Route::host;
  static constexpr bool kWhileWaiting = true;
  std::uint64_t request = 0;
  RunId run_id;
  // None: the window now shows the run; otherwise why it failed to.
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ExecutionViewApplied&) const = default;
};

struct SetExecutionControl {
  static constexpr std::string_view kName = "SetExecutionControl";
  static constexpr Route kRoute = Route::terminal;
  RunId run_id;
  // true: this window takes control of the run's terminal; false: it is left without one.
  bool take = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const SetExecutionControl&) const = default;
};

} // namespace core::shared::command
