#pragma once
// How a managed run ended, and the check the receipt store applies before it records an end.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

enum class OutcomeKind : std::uint8_t {
  Exited,             // ended normally, with an exit code
  Signaled,           // ended by a signal
  Stopped,            // ended after a stop was asked: an exit code, a signal or neither
  TimedOut,           // ended because its time limit passed: the same
  StartFailed,        // never started; no process status
  InterruptedUnknown, // the host lost track of how it ended
};

bool read_json(json::Reader& r, OutcomeKind& out);
void write_json(json::Writer& w, OutcomeKind kind);
// The kind's name as the receipt writes it ("exited", "interrupted_unknown").
std::string_view kind_name(OutcomeKind kind);

inline constexpr std::size_t kMaxOutcomeDetail = 4096;

struct ExecutionOutcome {
  OutcomeKind kind = OutcomeKind::Exited;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  // For people: why the start failed, why the end is unknown.
  std::optional<std::string> detail;

  // The status fits the kind ("normal exit needs an exit code and no signal", "signal exit needs
  // a signal and no exit code", "stop and timeout cannot have both an exit code and a signal",
  // "an unavailable process status cannot have an exit code or signal"), then the detail is at
  // most 4096 bytes without NUL ("invalid outcome detail").
  Status validate() const;

  bool operator==(const ExecutionOutcome&) const = default;
};

// `kind` always, the rest only when present.
bool read_json(json::Reader& r, ExecutionOutcome& out);
void write_json(json::Writer& w, const ExecutionOutcome& v);

} // namespace core::execution
