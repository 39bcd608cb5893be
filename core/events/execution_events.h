#pragma once
// The events about managed executions: a run's acceptance, receipts one at a time and as a list,
// pieces of captured output and of collected artifacts, accepted standard input, and the client
// that controls a run's terminal.
//
// Byte pieces are base64 text (standard alphabet, no padding) that the receiver decodes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/executions/execution_record.h"
#include "core/executions/output_stream.h"
#include "core/executions/stream_availability.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/views.h"

namespace core::shared::event {

// Answers StartExecution once the receipt store has filed the request.
struct ExecutionAccepted {
  static constexpr std::string_view kName = "ExecutionAccepted";
  execution::ExecutionRecord record;
  // False when the request id was already filed with the same request and no new run started.
  // Written only when false; read as true when missing.
  bool fresh = true;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ExecutionAccepted&) const = default;
};

// Every receipt, by ascending acceptance time.
struct Executions {
  static constexpr std::string_view kName = "Executions";
  std::vector<execution::ExecutionRecord> records;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Executions&) const = default;
};

struct ExecutionRecord {
  static constexpr std::string_view kName = "ExecutionRecord";
  execution::ExecutionRecord record;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ExecutionRecord&) const = default;
};

struct ExecutionOutput {
  static constexpr std::string_view kName = "ExecutionOutput";
  RunId run_id;
  execution::OutputStream stream = execution::OutputStream::Stdout;
  // The stream offset of the first byte carried.
  std::uint64_t offset = 0;
  std::string data_base64;
  execution::StreamAvailability availability;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ExecutionOutput&) const = default;
};

// Answers WriteExecutionInput (the bytes taken) and CloseExecutionInput (0 bytes, closed).
struct ExecutionInputAccepted {
  static constexpr std::string_view kName = "ExecutionInputAccepted";
  RunId run_id;
  std::uint64_t bytes = 0;
  // Always written, also when false.
  bool closed = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ExecutionInputAccepted&) const = default;
};

struct ArtifactChunk {
  static constexpr std::string_view kName = "ArtifactChunk";
  RunId run_id;
  std::uint32_t artifact_id = 0;
  std::uint64_t offset = 0;
  // Empty at the artifact's end.
  std::string data_base64;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ArtifactChunk&) const = default;
};

// The client that now controls the run's terminal; always written, as null when none.
struct ExecutionControl {
  static constexpr std::string_view kName = "ExecutionControl";
  RunId run_id;
  std::optional<std::uint64_t> controller;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ExecutionControl&) const = default;
};

} // namespace core::shared::event
