#pragma once
// How often a password sign-in may be tried. Attempts are counted per peer address and per
// account name within a window, each when it is admitted, before its password is checked, so
// that attempts still in flight count too and no more than the limit is ever checked per key.
// Once a key reaches its limit, sign-ins from that address or for that name wait out a delay
// that doubles with each further lock-out (up to the longest one), and are answered at once. A
// locked name still admits an address with no attempts of its own in the window: anyone can
// lock a name, and that must not lock its owner out. A success clears both counts.
//
// Checks of one name are also bounded in total: at most `checks` per `check_interval` from
// addresses that have not signed in before, however many addresses take turns, so a crowd of
// fresh addresses on a locked name is answered at once rather than checked one by one. An
// address that has signed in before (its last success here, or the session cookie a success
// gave it) is known: its attempts pass that bound and are checked ahead of the others (see
// `SignInChecks`); its own failures still count and lock it out like anyone's.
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
    std::size_t checks = 8;
    std::chrono::milliseconds check_interval{std::chrono::seconds(4)};
  };
  // Addresses and session cookies remembered as known.
  static constexpr std::size_t kMaxKnown = 256;

  explicit SignInLimits(Settings settings, std::function<Clock::time_point()> now = Clock::now);

  // Whether the attempt comes from an address that signed in before, or carries the session
  // cookie (`cookie`, the token) of a sign-in here.
  bool known(const boost::asio::ip::address &peer, const std::optional<std::string> &cookie);
  // Admits one attempt from this address for this name and counts it against both (and, unless
  // `known`, against the name's checks), or says how long it must still wait (at least 1 s) and
  // counts nothing.
  std::optional<std::chrono::seconds> admit(const boost::asio::ip::address &peer,
                                            std::string_view username, bool known = false);
  // What `admit` would answer now, without counting anything.
  std::optional<std::chrono::seconds> wait(const boost::asio::ip::address &peer,
                                           std::string_view username, bool known = false);
  // A right password: clears the failures of the address and the name (not the name's checks
  // in this interval), and remembers the address and the session's token as known.
  void succeeded(const boost::asio::ip::address &peer, std::string_view username,
                 std::string_view session_token = {});
  // How many addresses and names are tracked now.
  std::size_t tracked();

private:
  struct Entry {
    Clock::time_point window_start;
    std::size_t failures = 0;
    Clock::time_point blocked_until;
    unsigned lockouts = 0;
    Clock::time_point last;
    // A name's checks for addresses not known, in the interval that began at `checks_start`.
    Clock::time_point checks_start;
    std::size_t checks = 0;
  };

  static std::string peer_key(const boost::asio::ip::address &peer);
  static std::string name_key(std::string_view username);
  static std::string cookie_key(std::string_view token);
  std::optional<std::chrono::seconds> wait_locked(const std::string &peer, const std::string &name,
                                                  bool known, Clock::time_point now);
  Entry &entry_locked(const std::string &key, Clock::time_point now);
  void count_locked(const std::string &key, Clock::time_point now);
  void make_room_locked(Clock::time_point now);
  void remember_locked(std::string key, Clock::time_point now);

  const Settings settings_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  // Known addresses and cookies, with the time of their sign-in.
  std::map<std::string, Clock::time_point, std::less<>> known_;
};

} // namespace gateway::web_account
