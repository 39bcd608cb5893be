/*
 * Finds the GitHub token for an ask and says where it came from. A given account is the sole
 * source; without one the kept token file is tried first and the `gh` tool after it. What the tool
 * and the account backend answer is held in two process-wide caches. Each has its own mutex,
 * locked for the whole slow lookup, so callers that arrive together wait for one lookup and can
 * then use its cached result. The drop functions clear entries whose token should not be used
 * again.
 */
#include "apps/server/gateway/web_forge/token_sources.h"

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "apps/server/terminal_host/process/child.h"
#include "core/forge/names.h"
#include "client/forge/display.h"
#include "core/host/auth.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"
#include "core/text/log_text.h"

namespace gateway::web_forge {
namespace {

namespace asio = boost::asio;
using core::forge::Forge;
using forge::Failure;
using Clock = std::chrono::steady_clock;

const core::log::Target kForgeTokenLog("gateway::web_forge");

constexpr std::size_t kKeptTokenLimit = 512;
constexpr std::size_t kToolOutputLimit = 4096;
constexpr std::chrono::seconds kCliTokenLife{300};
// How long the lack of a usable token is remembered, so that asks in quick succession do not each
// call the backend.
constexpr std::chrono::seconds kNoAccountTokenLife{60};
// However far off the backend says a token expires: a time in the far future would overflow
// the clock, and a day-old token is asked for again anyway.
constexpr std::int64_t kLongestAccountTokenLife = 24 * 60 * 60;
constexpr std::string_view kToolName = "gh";

struct CliCache {
  std::mutex mutex; // held across one run of the tool
  // The time is when the token was fetched, not when it ends; its age is compared with
  // `kCliTokenLife`. Failures are not stored, so the next lookup after one runs the tool again.
  std::optional<std::pair<Token, Clock::time_point>> github;
};
CliCache& cli_cache() {
  static CliCache cache;
  return cache;
}

// One backend answer, valid for this pair of account and base address only. Unlike the CLI cache,
// the time kept here is the moment the entry ends.
struct AccountCached {
  std::string account;
  std::string base;
  std::optional<Token> token; // none: the backend gave no usable token
  Clock::time_point expires;
};
struct AccountCache {
  std::mutex mutex; // held across one backend call
  std::vector<AccountCached> entries;
};
AccountCache& account_cache() {
  static AccountCache cache;
  return cache;
}

std::vector<std::string> tool_arguments() {
  return {"auth", "token", "--hostname", std::string(core::forge::kGitHubSite)};
}

// Words for a raw wait status, which packs an exit code or a signal number and has to be taken
// apart with the system's macros.
std::string exit_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
  return fmt::format("wait status: {}", wait_status);
}

// A token, or the problem: `installed` false when there is no `gh` to run.
struct ToolProblem {
  std::string text;
  // Decides what `find` reports: false becomes a plain `NoToken`, true a `Cli` failure that
  // carries `text`.
  bool installed = true;
};

using ToolRun = core::Result<terminal_host::process::Finished>;

// The coroutine owns its command, but `out` is a reference and must outlive the loop that runs it.
// `run_tool` sees to that by running the loop to its end before it returns.
asio::awaitable<void> run_tool_into(terminal_host::process::Command command,
                                    std::optional<ToolRun>& out) {
  auto finished = co_await terminal_host::process::run(std::move(command));
  out.emplace(std::move(finished));
}

std::variant<Token, ToolProblem> run_tool(const ToolSettings& settings) {
  std::string search;
  // Joins the folders in the form of a PATH value: "/a" and "/b" become "/a:/b", searched in that
  // order.
  for (const auto& folder : settings.folders) {
    if (!search.empty()) search += ':';
    search += folder.string();
  }
  const auto program = terminal_host::process::executable(kToolName, search);
  if (!program) {
    return ToolProblem{fmt::format("the GitHub CLI ({}) is not installed", kToolName), false};
  }
  terminal_host::process::Command command;
  command.program = *program;
  command.args = tool_arguments();
  command.environment = terminal_host::process::environment_without({});
  // Keeps the tool from waiting for input, and keeps update notices and colour codes out of the
  // streams read below, where the first line of errors may become the reported reason.
  for (const auto& [name, value] : {std::pair{"GH_PROMPT_DISABLED", "1"},
                                    std::pair{"GH_NO_UPDATE_NOTIFIER", "1"},
                                    std::pair{"NO_COLOR", "1"}}) {
    terminal_host::process::set_variable(command.environment, name, value);
  }
  command.time_limit = settings.time_limit;
  command.output_limit = kToolOutputLimit;
  command.error_limit = kToolOutputLimit;

  // The one child-process layer is asynchronous; this lookup already owns a blocking thread.
  asio::io_context loop;
  std::optional<ToolRun> ran;
  asio::co_spawn(loop, run_tool_into(std::move(command), ran), asio::detached);
  // Returns once the coroutine has finished, since the loop then has no work left. `detached`
  // discards an exception thrown in it, which leaves `ran` empty; the next check turns that into a
  // problem.
  loop.run();
  if (!ran) return ToolProblem{fmt::format("{} could not run", kToolName)};
  auto& finished = *ran;
  if (!finished) {
    const auto* failure = finished.error().find<terminal_host::process::Failure>();
    // A timeout gets a message of its own, with the command and the limit; other failures to run
    // share the general one below.
    if (failure != nullptr && failure->stage == terminal_host::process::Stage::time_limit) {
      return ToolProblem{fmt::format("{} {} did not answer within {} seconds", kToolName,
                                     fmt::join(tool_arguments(), " "),
                                     settings.time_limit.count())};
    }
    const std::string cause =
        failure != nullptr ? failure->code.message() : finished.error().message();
    return ToolProblem{fmt::format("{} could not run: {}", kToolName, cause)};
  }
  if (!core::is_valid_utf8(finished->output) || !core::is_valid_utf8(finished->errors)) {
    return ToolProblem{
        fmt::format("{} could not run: stream did not contain valid UTF-8", kToolName)};
  }
  if (finished->succeeded()) {
    if (auto token = Token::make(Forge::GitHub, finished->output)) return *token;
    return ToolProblem{fmt::format("{} printed no token", kToolName)};
  }
  // The tool ran and failed, so its first error line that still has text after `display_text`
  // becomes the reason. With "\nnot logged in\n" the empty first line is skipped and the second is
  // reported.
  std::string_view errors = finished->errors;
  while (!errors.empty()) {
    const auto end = errors.find('\n');
    const std::string line = forge::display_text(errors.substr(0, end), 200);
    if (!line.empty()) return ToolProblem{line};
    // The last line may lack a newline. `npos` plus one wraps to zero, which would remove nothing
    // and loop forever, so that case drops the whole rest.
    errors.remove_prefix(end == std::string_view::npos ? errors.size() : end + 1);
  }
  return ToolProblem{fmt::format("{} failed ({})", kToolName, exit_text(finished->wait_status))};
}

// Gives the cached token while it is younger than `kCliTokenLife`, otherwise runs the tool under
// the lock. Only a success is cached, so callers that waited through a failed run each try again
// in turn.
std::variant<Token, ToolProblem> token_from_tool(const ToolSettings& settings) {
  CliCache& cache = cli_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.github && Clock::now() - cache.github->second < kCliTokenLife) {
    return cache.github->first;
  }
  auto result = run_tool(settings);
  // Whatever was cached is too old by now, and it must go even when the run gave no new token.
  cache.github.reset();
  if (const auto* token = std::get_if<Token>(&result)) {
    cache.github.emplace(*token, Clock::now());
  } else {
    kForgeTokenLog.info("The forge's CLI gave no token (forge: github, reason: {})",
                        core::log_text(std::get<ToolProblem>(result).text));
  }
  return result;
}

std::optional<Token> account_token(const account::Backend& backend) {
  AccountCache& cache = account_cache();
  std::lock_guard lock(cache.mutex);
  const auto now = Clock::now();
  // With ended entries removed first, a match below needs no check of its age, and the list does
  // not fill up with accounts no longer in use.
  std::erase_if(cache.entries, [&](const AccountCached& e) { return e.expires <= now; });
  for (const auto& e : cache.entries) {
    // This may be an empty token: a remembered refusal answers here without another backend call.
    if (e.account == backend.account && e.base == backend.api.base) return e.token;
  }
  std::optional<Token> token;
  std::chrono::seconds life = kNoAccountTokenLife;
  auto answer = backend.api.forge_token(Forge::GitHub);
  if (!answer) {
    kForgeTokenLog.info("The account gave no forge token: {} (forge: github)",
                        core::log_text(answer.error().joined(": ")));
  } else if ((token = Token::make(Forge::GitHub, answer->access_token))) {
    const auto unix_now = static_cast<std::int64_t>(std::time(nullptr));
    // The unsigned expiry is capped at 2^62 before the cast, so a huge value can neither turn
    // negative nor overflow the subtraction below.
    const auto expires = static_cast<std::int64_t>(std::min<std::uint64_t>(answer->expires_at, 1ULL << 62));
    // The entry ends 60 seconds before the token does. At time 1000 an expiry of 4600 leaves 3540
    // seconds; an expiry of 1030 gives -30, clamped to 0, so this caller still gets the token but
    // the next lookup removes the entry.
    const auto left = expires - (unix_now + 60);
    life = std::chrono::seconds(std::clamp<std::int64_t>(left, 0, kLongestAccountTokenLife));
  }
  // `now` was read before the backend call, so the time that call took shortens the entry's life
  // and does not lengthen it.
  cache.entries.push_back(AccountCached{backend.account, backend.api.base, token, now + life});
  return token;
}

} // namespace

std::string_view source_name(Source source) {
  // Indexed by the enumerator's value: the names must stay in the order of `Source`, and a new
  // source needs a name here or the read runs past the array.
  constexpr std::string_view kNames[] = {"pasted", "account", "cli"};
  return kNames[static_cast<std::size_t>(source)];
}

// Folders from PATH come first and so win over the fixed ones, which let the tool be found when
// PATH is unset or lacks them. The folder under HOME is tried last.
std::vector<std::filesystem::path> ToolSettings::default_folders() {
  std::vector<std::filesystem::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      // On the last entry `colon` is `npos`, and `substr` then takes all that is left; "/a:/b"
      // gives "/a", then "/b".
      folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin",
                             "/usr/bin"}) {
    folders.emplace_back(folder);
  }
  if (const char* home = std::getenv("HOME")) folders.push_back(std::filesystem::path(home) / ".local/bin");
  return folders;
}

std::variant<Found, Failure> find(const std::optional<std::filesystem::path>& folder,
                                  const std::optional<Account>& account, bool cli,
                                  const ToolSettings& tool) {
  // An account never falls through to the file or the tool. Otherwise an ask made for one person's
  // account could go out with a token that belongs to the whole gateway.
  if (account) {
    if (const auto* supplied = std::get_if<account::Supplied>(&*account)) {
      return Found{supplied->token, Source::Account};
    }
    if (const auto* backend = std::get_if<account::Backend>(&*account)) {
      if (auto token = account_token(*backend)) return Found{*token, Source::Account};
    }
    return Failure::of(Failure::Code::NoToken);
  }
  if (folder) {
    // A file that cannot be read, or whose text makes no token, is not an error: the lookup goes
    // on to the tool.
    if (auto text = core::auth::read_token_file(*folder / "github.token", kKeptTokenLimit)) {
      if (auto token = Token::make(Forge::GitHub, *text)) return Found{*token, Source::Pasted};
    }
  }
  if (!cli) return Failure::of(Failure::Code::NoToken);
  auto result = token_from_tool(tool);
  if (const auto* token = std::get_if<Token>(&result)) return Found{*token, Source::Cli};
  const auto& problem = std::get<ToolProblem>(result);
  if (!problem.installed) return Failure::of(Failure::Code::NoToken);
  return Failure::said(Failure::Code::Cli, problem.text);
}

// Takes the same lock as the lookup, so a call made during a run of the tool waits for it and then
// drops its fresh token too.
void drop_cli_tokens() {
  CliCache& cache = cli_cache();
  std::lock_guard lock(cache.mutex);
  cache.github.reset();
}

void drop_account_tokens(const account::Backend& account) {
  AccountCache& cache = account_cache();
  std::lock_guard lock(cache.mutex);
  // Matches on the same pair as the lookup, so other accounts, and the same account at another
  // base address, keep their entries.
  std::erase_if(cache.entries, [&](const AccountCached& e) {
    return e.account == account.account && e.base == account.api.base;
  });
}

} // namespace gateway::web_forge
