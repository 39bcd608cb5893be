#pragma once
// How often a password sign-in may be tried. Attempts are counted per peer address and per
// account name within a window, each when it is admitted, before its password is checked, so
// that attempts still in flight count too and no more than the limit is ever checked per key.
// Once a key reaches its limit, sign-ins from that address or for that name wait out a delay
// that doubles with each further lock-out (up to the longest one), and are answered at once. A
// locked name still admits an address with no attempts of its own in the window: anyone can
// lock a name, and that must not lock its owner out. A success clears both counts.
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

  // Admits one attempt from this address for this name and counts it against both, or says how
  // long it must still wait (at least 1 s) and counts nothing.
  std::optional<std::chrono::seconds> admit(const boost::asio::ip::address &peer,
                                            std::string_view username);
  // What `admit` would answer now, without counting anything.
  std::optional<std::chrono::seconds> wait(const boost::asio::ip::address &peer,
                                           std::string_view username);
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
  std::optional<std::chrono::seconds> wait_locked(const std::string &peer,
                                                  const std::string &name, Clock::time_point now);
  void count_locked(const std::string &key, Clock::time_point now);
  void make_room_locked(Clock::time_point now);

  const Settings settings_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

} // namespace gateway::web_account
