#pragma once
// How often a password sign-in may fail. Failures are counted per peer address and per account
// name within a window; once either reaches its limit, sign-ins from that address or for that
// name wait out a delay that doubles with each further lock-out (up to the longest one), and
// are answered at once, before any password is checked. A success clears both counts.
//
// The tables are bounded: past `kMaxKeys` entries the idle ones go first, then the oldest.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gateway::web_account {

class SignInLimits {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxKeys = 4096;
  // The most of an account name that is told apart; longer names share their prefix's count.
  static constexpr std::size_t kNameLimit = 256;

  struct Settings {
    std::size_t failures = 30;
    std::chrono::milliseconds window{std::chrono::minutes(1)};
    std::chrono::milliseconds delay{std::chrono::seconds(30)};
    std::chrono::milliseconds longest_delay{std::chrono::minutes(15)};
  };

  explicit SignInLimits(Settings settings, std::function<Clock::time_point()> now = Clock::now);

  // How long sign-ins from this address or for this name must still wait (at least 1 s); none
  // when they may try.
  std::optional<std::chrono::seconds> wait(const boost::asio::ip::address &peer,
                                           std::string_view username);
  void failed(const boost::asio::ip::address &peer, std::string_view username);
  void succeeded(const boost::asio::ip::address &peer, std::string_view username);
  // How many addresses and names are tracked now.
  std::size_t tracked();

private:
  struct Entry {
    Clock::time_point window_start;
    std::size_t failures = 0;
    Clock::time_point blocked_until;
    unsigned lockouts = 0;
    Clock::time_point last;
  };

  static std::string peer_key(const boost::asio::ip::address &peer);
  static std::string name_key(std::string_view username);
  void fail_locked(const std::string &key, Clock::time_point now);
  void make_room_locked(Clock::time_point now);

  const Settings settings_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

} // namespace gateway::web_account
