#pragma once
// Where the GitHub token of one forge ask comes from: the account the page names, the token a
// person pasted and the gateway kept in "github.token", or the `gh` program of this machine.
// Tokens from the account backend and from `gh` are cached in the process. Every call blocks
// (a file, a child process, the network) and runs on the blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/api/account_backend.h"
#include "client/forge/answer.h"
#include "client/forge/token.h"

namespace gateway::web_forge {

using forge::token::Token;

enum class Source { Pasted, Account, Cli };
// "pasted", "account", "cli".
std::string_view source_name(Source source);

namespace account {
// An account whose forge connections the account backend holds.
struct Backend {
  std::string account;
  api::Api api;
};
// A token already obtained for the account (the page's forge-account header).
struct Supplied {
  Token token;
};
struct Unconnected {};
} // namespace account
using Account = std::variant<account::Backend, account::Supplied, account::Unconnected>;

// Where `gh` is looked for and how long it may take. The default folders are PATH's entries,
// then /opt/homebrew/bin, /usr/local/bin, /home/linuxbrew/.linuxbrew/bin, /usr/bin and
// ~/.local/bin; relative entries are never searched.
struct ToolSettings {
  std::vector<std::filesystem::path> folders = default_folders();
  std::chrono::seconds time_limit{5};

  static std::vector<std::filesystem::path> default_folders();
};

struct Found {
  Token token;
  Source source;
};

// With an account, only the account is asked. Without one: the kept "github.token" in
// `folder` (a private file of at most 512 bytes holding a token; anything else is passed over),
// then, when `cli`, `gh auth token`. A missing `gh` is `no_token`; any other problem with it is
// `cli` with the problem's text.
std::variant<Found, forge::Failure> find(const std::optional<std::filesystem::path>& folder,
                                         const std::optional<Account>& account, bool cli,
                                         const ToolSettings& tool);

// After GitHub refused a token: the next lookup fetches a fresh one.
void drop_cli_tokens();
void drop_account_tokens(const account::Backend& account);

} // namespace gateway::web_forge
