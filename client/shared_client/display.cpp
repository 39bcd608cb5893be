#include "client/shared_client/display.h"

namespace shared_client {

std::pair<Display, core::async::QueueReceiver<Shown>> Display::create() {
  auto [sender, receiver] = core::async::make_queue<Shown>(kDisplayCapacity);
  return {Display(std::move(sender), std::make_shared<Waiting>(0)), std::move(receiver)};
}

boost::asio::awaitable<core::Status> Display::queue(Shown item) const {
  waiting_->fetch_add(1);
  if (!co_await shown_.send(std::move(item))) {
    co_return core::Error("the display's task has stopped");
  }
  co_return core::ok();
}

} // namespace shared_client
