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

#include "core/executions/request_id.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

// JSON "pipe" (output through pipes) or "tty" (the program runs in a terminal block).
enum class ExecutionMode { Pipe, Tty };

bool read_json(json::Reader& r, ExecutionMode& out);
void write_json(json::Writer& w, ExecutionMode mode);

// One path whose contents are collected when the run ends.
struct ArtifactRequest {
  std::string path;
  // Whether the run asks for the path to be there when it ends; written only when false.
  bool required = true;

  bool operator==(const ArtifactRequest&) const = default;
};

bool read_json(json::Reader& r, ArtifactRequest& out);
void write_json(json::Writer& w, const ArtifactRequest& v);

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

  bool operator==(const ExecutionRequest&) const = default;
};

// Reads the form of each field only; the host validates a request before it acts on it.
bool read_json(json::Reader& r, ExecutionRequest& out);
// request_id, argv and mode always; the rest only when present, non-empty or true.
void write_json(json::Writer& w, const ExecutionRequest& v);

} // namespace core::execution
