/*
 * Keeps one close code in an atomic that copies of the stop share, so the endpoint and each
 * connection closed through any copy get the same code and matching reason.
 */
#include "apps/server/terminal_host/shared_server/service_stop.h"

namespace terminal_host::shared_server {

std::string stop_reason(std::uint64_t code) {
  return code == kServerUpgrade ? "server upgrade" : "server shutdown";
}

void ServiceStop::fire(quic::Endpoint &endpoint, std::uint64_t code) const {
  std::uint64_t unchosen = kUnchosen;
  // Only the first exchange succeeds: a fire with 4 after one with 5 still closes with 5.
  code_->compare_exchange_strong(unchosen, code);
  close(endpoint);
  signal_.cancel();
}

std::uint64_t ServiceStop::code() const {
  const std::uint64_t chosen = code_->load();
  return chosen == kUnchosen ? kServerShutdown : chosen;
}

void ServiceStop::close(quic::Endpoint &endpoint) const {
  const std::uint64_t code = this->code();
  endpoint.close(code, stop_reason(code));
}

void ServiceStop::close(quic::Connection &connection) const {
  const std::uint64_t code = this->code();
  connection.close(code, stop_reason(code));
}

} // namespace terminal_host::shared_server
