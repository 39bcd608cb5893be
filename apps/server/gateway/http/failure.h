#pragma once
// What a connection's task threw, as one log line may carry it: the gateway ends that
// connection, logs this once, and goes on serving every other one.

#include <exception>
#include <string>

namespace gateway::http {

// The exception's text with control characters replaced and its length bounded ("an unknown
// exception" for one that is not a `std::exception`).
std::string failure_text(const std::exception_ptr &failure);

} // namespace gateway::http
