#pragma once
// What a client asks the host to run: the program and its arguments, how and where it runs, its
// environment overrides, time limit, standard input and the paths collected when it ends. The
// receipt store fingerprints a request over its compact JSON text, so the writer fixes that text
// byte for byte.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/executions/artifact_request.h"
#include "core/executions/identifiers.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

// JSON "pipe" (output through pipes) or "tty" (the program runs in a terminal block).
enum class ExecutionMode { Pipe, Tty };

bool read_json(json::Reader& r, ExecutionMode& out);
void write_json(json::Writer& w, ExecutionMode mode);

struct ExecutionRequest {
  RequestId request_id;
  std::vector<std::string> argv;
  ExecutionMode mode = ExecutionMode::Pipe;
  std::optional<std::string> cwd;
  // Ordered by name: every walk over the overrides goes in byte order.
  std::map<std::string, std::string> environment;
  std::optional<std::uint64_t> timeout_ms;
  // For a terminal-mode run, the session its terminal is created in.
  std::optional<std::uint64_t> session;
  bool accept_stdin = false;
  std::vector<ArtifactRequest> collect;

  // The host's limits, tested in a fixed order; the first broken rule's message: "a run needs a
  // program", "a run has too many arguments" (4096), "command arguments cannot contain NUL
  // bytes", "command arguments exceed 64 KiB" (each argument and one separator byte), "invalid
  // run working directory" (1 to 4096 bytes, no NUL), "invalid environment variable name",
  // "environment values cannot contain NUL bytes", "environment overrides exceed 64 KiB" (names
  // and values, tested after each entry in name order), "run timeout is out of range" (1 ms to 7
  // days), "opt-in stdin currently requires pipe mode", then the collect list's check.
  Status validate() const;

  bool operator==(const ExecutionRequest&) const = default;
};

// Reads the form of each field only; the host validates a request before it acts on it.
bool read_json(json::Reader& r, ExecutionRequest& out);
// request_id, argv and mode always; the rest only when present, non-empty or true.
void write_json(json::Writer& w, const ExecutionRequest& v);

} // namespace core::execution
