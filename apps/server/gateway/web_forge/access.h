#pragma once
// The gateway's forge client: one page's ask becomes at most one request to the GitHub API, and
// the reply an answer or a failure, with the source of the token used. Also keeps and forgets a
// token a person pasted. Every call blocks; the forge relay runs them on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>

#include "apps/server/gateway/web_forge/token_sources.h"
#include "client/forge/github_answer.h"
#include "client/forge/github_request.h"
#include "core/error/result.h"

namespace gateway::web_forge {

// The outcome of one ask, and the source of its token (none when it ended before one was found).
struct Relayed {
  forge::Outcome answer;
  std::optional<Source> source;
};

// {"answer":{"Ok"|"Err":...},"source":"cli"}, the source left out when there is none.
std::string relayed_json(const Relayed& relayed);

struct Access {
  // Where kept token files live ("github.token"); none: nothing is kept.
  std::optional<std::filesystem::path> folder;
  // The API's base address without a trailing slash; none is the public GitHub API. Any other
  // value must be "http://127.0.0.1:{port}" exactly (a test server): a token is only ever sent
  // to GitHub.
  std::optional<std::string> api_base;
  // The account whose forge connection supplies the token; the relay sets it per ask.
  std::optional<Account> account;
  // Whether `gh` may be asked.
  bool cli = true;
  ToolSettings tool;
  // False where sign-in admits several people: a token kept for the whole gateway, or the
  // machine's `gh`, would lend one person's GitHub rights to another, so only tokens the page
  // supplies are used, and keeping or forgetting a shared token is refused.
  bool shared_token = true;

  // None when no request can be built for the ask (nothing is looked up or sent).
  std::optional<Relayed> ask(const forge::Ask& ask) const;
  // With a token, keeps it in "{forge}.token" (mode 0600, replaced whole); without, removes it.
  core::Status keep(core::forge::Forge forge, const std::optional<Token>& token) const;
};

inline constexpr std::string_view kGitHubApi = "https://api.github.com";
inline constexpr std::size_t kReplyLimit = 32 * 1024 * 1024;

// The exchange of one prepared request, or the failure (`offline`, `too_large`).
std::variant<forge::Reply, forge::Failure> send(const Token& token, std::string_view base,
                                                const forge::Request& request);

} // namespace gateway::web_forge
