#pragma once
// Between the gateway's forge routes and the forge access: each ask runs on the blocking pool,
// at most 8 at a time in the order they came, and the two ways a page changes something on a
// forge are logged.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "apps/server/gateway/web_forge/access.h"
#include "core/async/semaphore.h"

namespace gateway::web_forge {

class ForgeRelay {
public:
  static constexpr std::size_t kPermits = 8;

  ForgeRelay(Access access, boost::asio::any_io_executor blocking);

  // The page's answer as JSON text (see `relayed_json`); none when no request can be built for
  // the ask. `account_token` is the page's forge-account token, used instead of any shared one.
  // A permit is held by the blocking work itself, from its start to its end, so pages that go
  // away can never leave more than 8 asks running.
  boost::asio::awaitable<std::optional<std::string>> ask(std::optional<Token> account_token,
                                                         forge::Ask ask) const;
  // Keeps the token (or, without one, forgets the kept one) on the blocking pool, without a
  // permit.
  boost::asio::awaitable<core::Status> keep(core::forge::Forge forge,
                                            std::optional<Token> token) const;

  // Permits free now (for tests and status).
  std::size_t free_permits() const { return shared_->permits.available(); }

private:
  struct Shared {
    explicit Shared(Access a) : access(std::move(a)) {}
    Access access;
    core::async::Semaphore permits{kPermits};
  };
  std::shared_ptr<Shared> shared_;
  boost::asio::any_io_executor blocking_;
};

} // namespace gateway::web_forge
