#include "apps/server/gateway/http/vouched_peers.h"

#include <utility>

#include "apps/server/gateway/http/peer.h"

namespace gateway::http {

VouchedPeers::Voucher &VouchedPeers::Voucher::operator=(Voucher &&other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    key_ = other.key_;
  }
  return *this;
}

VouchedPeers::Voucher::~Voucher() { release(); }

void VouchedPeers::Voucher::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    const auto found = owner_->vouchers_.find(key_);
    if (found != owner_->vouchers_.end() && --found->second == 0) {
      owner_->vouchers_.erase(found);
      owner_->publish();
    }
  }
  owner_.reset();
}

bool VouchedPeers::Snapshot::vouched(const boost::asio::ip::address &peer) const {
  return keys_ && !keys_->empty() && keys_->contains(peer_key(peer));
}

VouchedPeers::Voucher VouchedPeers::vouch(const boost::asio::ip::address &peer) {
  const boost::asio::ip::address key = peer_key(peer);
  {
    std::lock_guard lock(mutex_);
    if (++vouchers_[key] == 1) publish();
  }
  return Voucher(shared_from_this(), key);
}

VouchedPeers::Snapshot VouchedPeers::snapshot() const {
  Snapshot snapshot;
  snapshot.keys_ = keys_.load();
  return snapshot;
}

void VouchedPeers::publish() {
  auto keys = std::make_shared<std::set<boost::asio::ip::address>>();
  for (const auto &[key, count] : vouchers_)
    keys->insert(key);
  keys_.store(std::move(keys));
}

} // namespace gateway::http
