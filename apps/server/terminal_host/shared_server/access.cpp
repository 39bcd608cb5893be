/*
 * Judges the form of account ids, settles which account owns a new session, and strips credentials
 * from a Hello.
 */
#include "apps/server/terminal_host/shared_server/access.h"

#include <algorithm>

namespace terminal_host::shared_server {

bool is_account_id(std::string_view text) {
  if (text.size() < 5 || text.size() > 128 || !text.starts_with("user_")) return false;
  // The scan covers the prefix again, harmlessly, and a bare "user_" (5 bytes) passes.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::string> Access::new_session_owner() const {
  // Returned as it is: a grant without an account gives no owner, with no fallback to the first
  // one.
  if (authority.kind == Authority::Kind::Grant) return authority.account;
  if (authority.kind == Authority::Kind::Token && authority.account && identity) {
    // Anyone holding the token may name any account; only a real owner is believed.
    const auto owners = identity->advertise().owners;
    if (std::find(owners.begin(), owners.end(), *authority.account) != owners.end()) {
      return authority.account;
    }
  }
  // Relayed connections and unmatched token accounts end here; without a store there is no owner.
  return identity ? identity->first_owner() : std::nullopt;
}

Capabilities capabilities_of(const core::shared::command::Hello &hello) {
  // Capabilities is the Hello type itself, so a credential field added there is copied along
  // unless it is cleared here too.
  Capabilities flags = hello;
  flags.auth_token.clear();
  flags.grant.reset();
  flags.account.reset();
  return flags;
}

} // namespace terminal_host::shared_server
