/*
 * Builds the bounded queue and the count of waiting items that copies of a Display share; queue()
 * raises the count when called, before its result is awaited.
 */
#include "client/shared_client/display.h"

namespace shared_client {

std::pair<Display, core::async::QueueReceiver<Shown>> Display::create() {
  auto [sender, receiver] = core::async::make_queue<Shown>(kDisplayCapacity);
  return {Display(std::move(sender), std::make_shared<Waiting>(0)), std::move(receiver)};
}

boost::asio::awaitable<bool> Display::queue(Shown item) const {
  waiting_->fetch_add(1);
  return shown_.send(std::move(item));
}

core::Error Display::stopped() { return core::Error("the display's task has stopped"); }

} // namespace shared_client
