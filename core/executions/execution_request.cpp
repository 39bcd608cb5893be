/*
 * Checks a request to run a program against fixed limits and converts it to and from JSON.
 * validate() goes through the program and its arguments, the working folder, the environment, the
 * timeout and the input mode, and ends with the collect list, returning the first failure. Reading
 * does not validate, so limits are enforced only where validate() is called.
 */
#include "core/executions/execution_request.h"

#include "core/json/json.h"

namespace core::execution {

namespace {
// In the order of the ExecutionMode enumerators, since position is the only link between name and
// value.
constexpr std::string_view kModeNames[] = {"pipe", "tty"};
constexpr json::Variants kMode{"ExecutionMode", kModeNames};

constexpr std::size_t kMaxArguments = 4096;
constexpr std::uint64_t kMaxArgumentBytes = 65536;
constexpr std::size_t kMaxCwd = 4096;
constexpr std::uint64_t kMaxEnvironmentBytes = 65536;
constexpr std::uint64_t kMaxTimeoutMs = 604800000; // seven days

// Stops at the largest value instead of wrapping, so an oversized sum cannot come out small and
// pass a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Accepts "_A1" but not "1A" or "A-B". The ranges are spelled out, so the result does not depend
// on the locale, and the empty test has to come before front().
bool valid_environment_name(std::string_view name) {
  const auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}
} // namespace

Status ExecutionRequest::validate() const {
  // The order matters: front() may only be called once argv is known to hold something.
  if (argv.empty() || argv.front().empty()) return Error("a run needs a program");
  if (argv.size() > kMaxArguments) return Error("a run has too many arguments");
  std::uint64_t argument_bytes = 0;
  for (const std::string& argument : argv) {
    if (holds_nul(argument)) return Error("command arguments cannot contain NUL bytes");
    // Each argument costs one byte beyond its text: "ls" and "-l" count 3 + 3 = 6. Empty arguments
    // therefore use up the limit too, and a lone program name fits up to 65,535 bytes.
    argument_bytes = saturating_add(argument_bytes, saturating_add(argument.size(), 1));
  }
  // Tested after the loop, so a NUL in a later argument is reported ahead of the size.
  if (argument_bytes > kMaxArgumentBytes) return Error("command arguments exceed 64 KiB");
  // An absent folder is fine, but one that is given must not be empty.
  if (cwd && (cwd->empty() || cwd->size() > kMaxCwd || holds_nul(*cwd))) {
    return Error("invalid run working directory");
  }
  std::uint64_t environment_bytes = 0;
  for (const auto& [name, value] : environment) {
    if (!valid_environment_name(name)) return Error("invalid environment variable name");
    if (holds_nul(value)) return Error("environment values cannot contain NUL bytes");
    // Counts names and values only, with nothing added per pair: "HOME" set to "/tmp" costs 8
    // bytes.
    environment_bytes = saturating_add(environment_bytes, saturating_add(name.size(), value.size()));
    // Tested inside the loop, so the walk ends at the variable that crosses the limit, and a bad
    // name after it is not reported.
    if (environment_bytes > kMaxEnvironmentBytes) {
      return Error("environment overrides exceed 64 KiB");
    }
  }
  // No timeout passes; a given one may be anything from 1 ms up to and including seven days.
  if (timeout_ms && (*timeout_ms < 1 || *timeout_ms > kMaxTimeoutMs)) {
    return Error("run timeout is out of range");
  }
  if (accept_stdin && mode != ExecutionMode::Pipe) {
    return Error("opt-in stdin currently requires pipe mode");
  }
  // Comes last and passes on its own errors, so a request is valid only if its collect list has
  // usable, distinct destination names.
  return artifacts::validate_requests(collect);
}

bool read_json(json::Reader& r, ExecutionMode& out) { return json::read_unit_enum(r, kMode, out); }

void write_json(json::Writer& w, ExecutionMode mode) { json::write_unit_enum(w, kMode, mode); }

bool read_json(json::Reader& r, ExecutionRequest& v) {
  // Only `request_id`, `argv` and `mode` are not defaulted, which mirrors the writer: it always
  // writes these three and leaves out the others when they are unset, empty or false.
  return r.read_struct("ExecutionRequest",
                       {
                           json::field("request_id", v.request_id),
                           json::field("argv", v.argv),
                           json::field("mode", v.mode),
                           json::field("cwd", v.cwd).defaulted(),
                           json::field("environment", v.environment).defaulted(),
                           json::field("timeout_ms", v.timeout_ms).defaulted(),
                           json::field("session", v.session).defaulted(),
                           json::field("accept_stdin", v.accept_stdin).defaulted(),
                           json::field("collect", v.collect).defaulted(),
                       });
}

void write_json(json::Writer& w, const ExecutionRequest& v) {
  w.begin_object();
  w.field("request_id", v.request_id);
  w.field("argv", v.argv);
  w.field("mode", v.mode);
  w.field_if_some("cwd", v.cwd);
  w.field_if_not_empty("environment", v.environment);
  w.field_if_some("timeout_ms", v.timeout_ms);
  w.field_if_some("session", v.session);
  w.field_if_true("accept_stdin", v.accept_stdin);
  w.field_if_not_empty("collect", v.collect);
  w.end_object();
}

} // namespace core::execution
