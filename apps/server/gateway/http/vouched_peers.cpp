/*
 * Counts vouchers per peer key under a mutex and publishes a read-only map of what they amount to.
 * `vouch` raises a count and hands back a `Voucher`; destroying or overwriting that voucher lowers
 * it again through `release`. Both publish only when a reason to vouch appears or goes, so a
 * second voucher of the same sign-in builds no new map. A `Snapshot` keeps the map it loaded, so
 * later changes do not reach it, though it still tests each sign-in's token and expiry when asked.
 */
#include "apps/server/gateway/http/vouched_peers.h"

#include <algorithm>

#include "apps/server/gateway/http/peer.h"

namespace gateway::http {

VouchedPeers::Voucher &VouchedPeers::Voucher::operator=(Voucher &&other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    key_ = other.key_;
    sign_in_ = std::move(other.sign_in_);
  }
  return *this;
}

VouchedPeers::Voucher::~Voucher() { release(); }

void VouchedPeers::Voucher::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    const auto found = owner_->vouchers_.find(key_);
    if (found != owner_->vouchers_.end()) {
      Vouchers &vouchers = found->second;
      bool gone = false;
      if (!sign_in_) {
        gone = --vouchers.lasting == 0;
      } else if (const auto same = vouchers.of(sign_in_->ended);
                 same != vouchers.signed_in.end() && --same->second == 0) {
        vouchers.signed_in.erase(same);
        gone = true;
      }
      // The entry must go with its last voucher: `publish` would turn a leftover one into an empty
      // list, which `vouched` reads as a lasting voucher.
      if (vouchers.lasting == 0 && vouchers.signed_in.empty()) owner_->vouchers_.erase(found);
      if (gone) owner_->publish();
    }
  }
  // Let go only after the lock's scope has closed: this may be the last owner, and the mutex must
  // not be destroyed while held.
  owner_.reset();
}

bool VouchedPeers::Snapshot::vouched(const boost::asio::ip::address &peer) const {
  if (!peers_ || peers_->empty()) return false;
  const auto found = peers_->find(peer_key(peer));
  if (found == peers_->end()) return false;
  return found->second.empty() ||
         std::ranges::any_of(found->second, [&](const SignIn &held) { return held.holds(now_); });
}

VouchedPeers::Voucher VouchedPeers::vouch(const boost::asio::ip::address &peer,
                                          std::optional<SignIn> sign_in) {
  const boost::asio::ip::address key = peer_key(peer);
  {
    std::lock_guard lock(mutex_);
    Vouchers &vouchers = vouchers_[key];
    bool added = false;
    if (!sign_in) {
      added = ++vouchers.lasting == 1;
    } else if (const auto same = vouchers.of(sign_in->ended); same != vouchers.signed_in.end()) {
      ++same->second;
    } else {
      vouchers.signed_in.emplace_back(*sign_in, 1);
      added = true;
    }
    if (added) publish();
  }
  return Voucher(shared_from_this(), key, std::move(sign_in));
}

VouchedPeers::Snapshot VouchedPeers::snapshot(Clock::time_point now) const {
  Snapshot snapshot;
  snapshot.peers_ = peers_.load();
  snapshot.now_ = now;
  return snapshot;
}

void VouchedPeers::publish() {
  auto peers = std::make_shared<std::map<boost::asio::ip::address, std::vector<SignIn>>>();
  for (const auto &[key, vouchers] : vouchers_) {
    std::vector<SignIn> &sign_ins = (*peers)[key];
    if (vouchers.lasting > 0) continue;
    for (const auto &[sign_in, count] : vouchers.signed_in)
      sign_ins.push_back(sign_in);
  }
  peers_.store(std::move(peers));
}

} // namespace gateway::http
