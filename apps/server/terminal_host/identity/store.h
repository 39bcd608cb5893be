#pragma once
// The host's enrollment to accounts, kept in "identity.json" of the state directory: which
// issuer signs grants, which of its keys the host trusts and which accounts own the host. One
// store is shared by every connection: `verify` checks the grant of a Hello, `enroll` carries
// out Enroll, `advertise` and `first_owner` answer from the identity in force.
//
// File writes and the checks that wait on them run on the blocking pool, never on an event-loop
// thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error/result.h"
#include "core/host/grant.h"

namespace terminal_host::identity {

using core::grant::Grant;
using core::grant::GrantKey;
using core::grant::HostIdentity;

inline constexpr std::size_t kMaxIssuer = 256;
inline constexpr std::size_t kMaxKeys = 8;
inline constexpr std::size_t kMaxOwners = 16;
inline constexpr std::string_view kIdentityFile = "identity.json";

// The identity in force and the content of the identity file. Enrolled exactly when `keys` is
// not empty.
struct Saved {
  std::string issuer;
  std::vector<GrantKey> keys;
  std::vector<std::string> owners;
  bool operator==(const Saved &) const = default;
};

bool read_json(core::json::Reader &r, Saved &v);
void write_json(core::json::Writer &w, const Saved &v);

class IdentityStore : public std::enable_shared_from_this<IdentityStore> {
public:
  // Reads the identity file (missing: not enrolled; unreadable or invalid: not enrolled, with a
  // warning) and computes the audience from the certificate, whose problems are the only errors.
  static core::Result<std::shared_ptr<IdentityStore>> open(std::filesystem::path identity_file,
                                                           const std::filesystem::path &certificate,
                                                           boost::asio::any_io_executor blocking);

  // Makes the grant's account an owner under `issuer` and `keys`, saving the file; gives the
  // identity now advertised.
  boost::asio::awaitable<core::Result<HostIdentity>>
  enroll(std::string issuer, std::vector<GrantKey> keys, Grant grant);
  // The owning account a grant proves.
  boost::asio::awaitable<core::Result<std::string>> verify(Grant grant);

  // Blocking forms of the two above.
  core::Result<HostIdentity> enroll_now(const std::string &issuer,
                                        const std::vector<GrantKey> &keys, const Grant &grant);
  core::Result<std::string> verify_now(const Grant &grant);

  HostIdentity advertise() const;
  std::optional<std::string> first_owner() const;
  const std::string &audience() const { return audience_; }

private:
  IdentityStore(std::filesystem::path path, std::string audience, Saved saved,
                boost::asio::any_io_executor blocking)
      : path_(std::move(path)), audience_(std::move(audience)), saved_(std::move(saved)),
        blocking_(std::move(blocking)) {}

  const std::filesystem::path path_;
  const std::string audience_;
  mutable std::mutex mutex_;
  Saved saved_;
  boost::asio::any_io_executor blocking_;
};

// The `identity show` command: a text for people about "identity.json" in `state_directory`.
core::Result<std::string> show(const std::filesystem::path &state_directory);
// The `identity reset` command: whether a file was removed.
core::Result<bool> reset(const std::filesystem::path &state_directory);

} // namespace terminal_host::identity
