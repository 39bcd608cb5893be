#pragma once
// GitHub's reply to the request of an ask, read into the page's vocabulary: statuses and GraphQL
// errors to failures, reply fields to answers, values of an unexpected form dropped or refused,
// free text made displayable, and a hint at the token permission an action lacked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/forge/answer.h"
#include "core/json/value.h"

namespace forge {

// One HTTP reply of the forge.
struct Reply {
  std::optional<std::uint64_t> remaining; // x-ratelimit-remaining
  std::optional<std::int64_t> reset;      // x-ratelimit-reset, Unix seconds
  std::string body;
  std::uint16_t status = 0;
  bool sso = false; // an x-github-sso header came
};

namespace github {

// The answer to `ask`, or the failure the reply means.
Outcome read(const Ask& ask, const Reply& reply);

// None for a 2xx status; else the failure the status means.
std::optional<Failure> classify(const Reply& reply);
// GitHub's "message" fitted for display, or "forbidden".
std::string said(std::string_view body);

} // namespace github
} // namespace forge
