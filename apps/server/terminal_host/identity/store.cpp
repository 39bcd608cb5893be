/*
 * Keeps one copy of the enrollment in memory and answers from it, with the identity file as its
 * lasting form. `open` loads the copy, `enroll_now` replaces it once the new file is written, and
 * `verify_now` empties it when the file has gone. `mutex_` guards the copy, while grants are
 * checked outside the lock against arguments or a snapshot. `enroll` and `verify` hand the two
 * blocking forms to the blocking executor. `show` and `reset` work on the file alone, so a running
 * store learns of a reset at its next `verify_now`.
 */
#include "apps/server/terminal_host/identity/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/server/terminal_host/identity/verified.h"
#include "client/storage/atomic_write.h"
#include "core/storage/file_io.h"
#include "core/host/base64url.h"
#include "core/host/blocking_call.h"
#include "core/json/json.h"
#include "core/log/log.h"

namespace terminal_host::identity {
namespace {

namespace asio = boost::asio;
const core::log::Target kLog("terminal_host::identity");

// The file is gone for good (removed, or its folder replaced), not merely unreadable for now.
bool is_gone(int err) { return err == ENOENT || err == ENOTDIR; }
bool is_gone(const core::Error &e) {
  const std::error_code code = e.system_error();
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

std::vector<std::string> kids_of(const Saved &saved) {
  std::vector<std::string> kids;
  kids.reserve(saved.keys.size());
  for (const auto &k : saved.keys)
    kids.push_back(k.kid);
  return kids;
}

// Checks form and length only: 32 bytes is the size of a raw Ed25519 public key, and
// `ed25519_verifies` refuses other sizes.
bool usable_key(const GrantKey &key) {
  const auto bytes = core::host::base64url_decode(key.public_key);
  return bytes.ok() && bytes->size() == 32;
}

// The identity file's content, or the error of reading or parsing it.
core::Result<Saved> read_saved(const std::filesystem::path &path) {
  const std::string text = TRY(storage::read_file(path));
  return core::json::parse<Saved>(text);
}

} // namespace

bool read_json(core::json::Reader &r, Saved &v) {
  return r.read_struct("Saved", {
                                    core::json::field("issuer", v.issuer).defaulted(),
                                    core::json::field("keys", v.keys).defaulted(),
                                    core::json::field("owners", v.owners).defaulted(),
                                });
}

// The field names must stay those of `read_json`, since `open` parses this text at the next start.
void write_json(core::json::Writer &w, const Saved &v) {
  w.begin_object();
  w.field("issuer", v.issuer);
  w.field("keys", v.keys);
  w.field("owners", v.owners);
  w.end_object();
}

core::Result<std::shared_ptr<IdentityStore>>
IdentityStore::open(std::filesystem::path identity_file, const std::filesystem::path &certificate,
                    asio::any_io_executor blocking) {
  Saved saved;
  auto read = read_saved(identity_file);
  if (read.ok()) {
    saved = std::move(read).value();
  } else if (!is_gone(read.error())) {
    kLog.warn("the identity file is unreadable; no grant opens this host until it is enrolled "
              "again error=\"{}\" path={}",
              read.error().joined(), identity_file.string());
  }
  // Computed even when the host is not enrolled, because a first enrollment already checks its
  // grant against this audience.
  std::string audience = TRY(audience_of(certificate));
  // The constructor is private, so make_shared cannot call it. A shared_ptr must own the store
  // before `enroll` or `verify` runs, as both call shared_from_this.
  return std::shared_ptr<IdentityStore>(new IdentityStore(
      std::move(identity_file), std::move(audience), std::move(saved), std::move(blocking)));
}

core::Result<HostIdentity> IdentityStore::enroll_now(const std::string &issuer,
                                                     const std::vector<GrantKey> &keys,
                                                     const Grant &grant) {
  // Every offered key must be usable now: a key that cannot verify would lock the host to grants
  // nobody can sign.
  if (issuer.empty() || issuer.size() > kMaxIssuer || keys.empty() || keys.size() > kMaxKeys ||
      !std::all_of(keys.begin(), keys.end(), usable_key)) {
    return core::Error("unusable enrollment");
  }
  // Checked against the offered issuer and keys, not the saved ones, so a first enrollment and a
  // change of keys take the same path. No lock is needed yet: `audience_` is const and the rest
  // are arguments.
  const std::string account = TRY(verified(grant.text, issuer, keys, audience_, now_seconds()));

  // Held until the file is written and the copy replaced. Otherwise two enrollments could start
  // from the same `saved_`, and the later one would drop the owner added by the earlier.
  std::lock_guard lock(mutex_);
  Saved next = saved_;
  // Owners were proven under the old issuer and mean nothing under a new one, so only the account
  // of this grant remains.
  if (next.issuer != issuer) next.owners.clear();
  next.issuer = issuer;
  // The keys are replaced, not merged: a grant signed with a key absent from the new list is
  // refused from now on.
  next.keys = keys;
  // An account that is already an owner takes no new place, so it can renew the keys even when all
  // 16 places are filled. Only a seventeenth account is refused.
  if (std::find(next.owners.begin(), next.owners.end(), account) == next.owners.end()) {
    if (next.owners.size() >= kMaxOwners) {
      return core::make_error("this host already has {} owners", kMaxOwners);
    }
    next.owners.push_back(account);
  }
  const std::string text = TRY(core::json::to_string(next, core::json::Layout::Pretty));
  auto written = storage::atomic_write(path_, text);
  if (!written.ok()) return std::move(written).error().context("save the host's identity file");
  // The new content is already in place, so the enrollment stands and the failed flush is only
  // logged.
  if (written->folder_sync_warning) {
    kLog.warn("the identity file was replaced but its folder was not flushed error=\"{}\" path={}",
              written->folder_sync_warning->joined(), path_.string());
  }
  // Comes last so that each early return above leaves the identity in memory as it was.
  saved_ = std::move(next);
  return HostIdentity{saved_.owners, kids_of(saved_)};
}

core::Result<std::string> IdentityStore::verify_now(const Grant &grant) {
  Saved saved;
  {
    std::lock_guard lock(mutex_);
    // A removed file (by `identity reset` or by hand) ends the enrollment in the running daemon;
    // a file that is only unreadable for the moment does not.
    struct stat st {};
    // errno is looked at only after stat has failed, when it holds that call's error. The content
    // is not read again, so an edit made to the file by hand has no effect on a running store.
    if (::stat(path_.c_str(), &st) != 0 && is_gone(errno)) saved_ = Saved{};
    // The copy lets the signature check run without the lock. An enrollment that finishes
    // meanwhile does not affect this check.
    saved = saved_;
  }
  if (saved.keys.empty()) return core::Error("this host is not enrolled to an account");
  std::string account =
      TRY(verified(grant.text, saved.issuer, saved.keys, audience_, now_seconds()));
  // A good signature proves only that the issuer vouches for the account; ownership of this host
  // is a separate condition.
  if (std::find(saved.owners.begin(), saved.owners.end(), account) == saved.owners.end()) {
    return core::Error("this account does not own this host");
  }
  return account;
}

// Not coroutines: the closures own a reference to the store, and GCC 12 would destroy them twice
// in a coroutine frame, releasing the store under its other holders.
asio::awaitable<core::Result<HostIdentity>>
IdentityStore::enroll(std::string issuer, std::vector<GrantKey> keys, Grant grant) {
  return core::host::blocking_result(
      blocking_,
      [self = shared_from_this(), issuer = std::move(issuer), keys = std::move(keys),
       grant = std::move(grant)] { return self->enroll_now(issuer, keys, grant); },
      "the enrollment failed unexpectedly");
}

asio::awaitable<core::Result<std::string>> IdentityStore::verify(Grant grant) {
  return core::host::blocking_result(
      blocking_,
      [self = shared_from_this(), grant = std::move(grant)] { return self->verify_now(grant); },
      "the grant check failed unexpectedly");
}

HostIdentity IdentityStore::advertise() const {
  std::lock_guard lock(mutex_);
  return HostIdentity{saved_.owners, kids_of(saved_)};
}

// The front is the account enrolled earliest under the present issuer, because `enroll_now`
// appends new owners and clears the list when the issuer changes.
std::optional<std::string> IdentityStore::first_owner() const {
  std::lock_guard lock(mutex_);
  if (saved_.owners.empty()) return std::nullopt;
  return saved_.owners.front();
}

core::Result<std::string> show(const std::filesystem::path &state_directory) {
  auto saved = read_saved(state_directory / kIdentityFile);
  if (!saved.ok()) {
    // A missing file is an ordinary answer here, but a damaged one is an error, whereas `open`
    // logs it and carries on without an enrollment.
    if (is_gone(saved.error())) return std::string("This host is not enrolled to an account.");
    return std::move(saved).error().context("read the host's identity file");
  }
  return fmt::format("Issuer: {}\nTrusted keys: {}\nOwners: {}", saved->issuer,
                     fmt::join(kids_of(*saved), ", "), fmt::join(saved->owners, ", "));
}

core::Result<bool> reset(const std::filesystem::path &state_directory) {
  const std::filesystem::path path = state_directory / kIdentityFile;
  // The file is removed without being parsed, so a damaged identity can be reset too.
  if (::unlink(path.c_str()) == 0) return true;
  if (is_gone(errno)) return false;
  return core::Error::from_errno(errno).context("remove the host's identity file");
}

} // namespace terminal_host::identity
