#pragma once
// The client of the account backend, the service that holds the forge connections of a person's
// account: it asks for a fresh access token of one forge connection. Blocks for at most 10 s.

#include <cstdint>
#include <string>
#include <utility>

#include "core/error/result.h"
#include "core/forge/names.h"
#include "core/forge/repository.h"
#include "core/json/reader.h"

namespace api {

struct ForgeToken {
  std::string access_token;
  std::uint64_t expires_at = 0; // Unix seconds
};

bool read_json(core::json::Reader& r, ForgeToken& v);

struct Api {
  std::string base;  // scheme, host and optional path prefix, no trailing slash
  std::string token; // the account's bearer token for the backend

  // POST {base}/v1/forge-connections/{forge}/token. Errors: "the backend could not be
  // reached", "the backend gave an unreadable answer" (each over the underlying error),
  // "{message} ({code})" from the backend, or "the backend answered {status} {reason}".
  // Redirects are followed, but the bearer token goes only to the address first asked.
  core::Result<ForgeToken> forge_token(core::forge::Forge forge) const;
};

} // namespace api
