#include "apps/server/gateway/web_forge/forge_relay.h"

#include "core/host/blocking_call.h"
#include "core/log/log.h"
#include "core/text/log_text.h"

namespace gateway::web_forge {
namespace {

namespace asio = boost::asio;

const core::log::Target kForgeRelayLog("gateway::web_forge");

std::string stopped_json() {
  return relayed_json(Relayed{
      forge::Failure::said(forge::Failure::Code::Gateway, "the ask stopped"), std::nullopt});
}

// A permit with what keeps its semaphore alive; the permit goes first.
struct HeldPermit {
  std::shared_ptr<const void> owner;
  core::async::Semaphore::Permit permit;
};

// Built in a plain function: the work owns its permit, its copy of the access and the ask.
asio::awaitable<std::optional<std::optional<std::string>>>
run_ask(asio::any_io_executor blocking, std::shared_ptr<const Access> access, forge::Ask ask,
        std::shared_ptr<HeldPermit> permit) {
  return core::host::blocking_call(
      std::move(blocking),
      [access = std::move(access), ask = std::move(ask),
       permit = std::move(permit)]() mutable -> std::optional<std::string> {
        auto relayed = access->ask(ask);
        permit.reset(); // the work is done: the next ask may start
        if (!relayed) return std::nullopt;
        return relayed_json(*relayed);
      });
}

asio::awaitable<core::Status> run_keep(asio::any_io_executor blocking,
                                       std::shared_ptr<const Access> access,
                                       core::forge::Forge forge, std::optional<Token> token) {
  return core::host::blocking_result(
      std::move(blocking),
      [access = std::move(access), forge, token = std::move(token)] {
        return access->keep(forge, token);
      },
      "the gateway stopped keeping it");
}

} // namespace

ForgeRelay::ForgeRelay(Access access, asio::any_io_executor blocking)
    : shared_(std::make_shared<Shared>(std::move(access))), blocking_(std::move(blocking)) {}

asio::awaitable<std::optional<std::string>> ForgeRelay::ask(std::optional<Token> account_token,
                                                            forge::Ask ask) const {
  if (const auto* act = std::get_if<forge::ask::Act>(&ask)) {
    kForgeRelayLog.info("A page acts on a pull request (act: {}, number: {})",
                        forge::debug_text(act->act), act->number);
  } else if (const auto* deleting = std::get_if<forge::ask::DeleteBranch>(&ask);
             deleting && forge::github::request(ask)) {
    // Only a branch name the request accepts is logged, and even that as fitted text: a page
    // must not be able to write lines of its own into the log.
    kForgeRelayLog.info("A page deletes a branch on its forge (branch: {})",
                        core::log_text(deleting->branch));
  }
  std::shared_ptr<Shared> shared = shared_;
  auto permit = co_await shared->permits.acquire();
  // A wait that was cancelled is an ask that stopped, not an ask the gateway cannot make.
  if (!permit) co_return stopped_json();
  // Each ask reads its own copy: one page's account token never reaches another's ask.
  auto access = std::make_shared<Access>(shared->access);
  access->account.reset();
  if (account_token) access->account = Account{account::Supplied{std::move(*account_token)}};
  auto held = std::make_shared<HeldPermit>(HeldPermit{shared, std::move(*permit)});
  auto done = co_await run_ask(blocking_, std::move(access), std::move(ask), std::move(held));
  if (!done) co_return stopped_json();
  co_return std::move(*done);
}

asio::awaitable<core::Status> ForgeRelay::keep(core::forge::Forge forge,
                                               std::optional<Token> token) const {
  std::shared_ptr<const Access> access(shared_, &shared_->access);
  auto kept = co_await run_keep(blocking_, std::move(access), forge, std::move(token));
  co_return kept;
}

} // namespace gateway::web_forge
