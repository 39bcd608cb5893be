#pragma once
// What an admitted connection may do and how it proved itself.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/server/terminal_host/identity/store.h"
#include "core/commands/connection_commands.h"

namespace terminal_host::shared_server {

struct Authority {
  enum class Kind {
    // The connection token; `account` is the Hello's account when it had an account id's form.
    Token,
    // A signed grant; `account` is the owner the grant proves.
    Grant,
    // Carried for someone else (never a native connection): no tunnels, no pages on the host.
    Relayed,
  };
  Kind kind = Kind::Token;
  std::optional<std::string> account;
};

struct Access {
  Authority authority;
  // The host's identity store, when it has one.
  std::shared_ptr<identity::IdentityStore> identity;

  bool may_open_pages() const { return authority.kind != Authority::Kind::Relayed; }
  // Who owns a session this connection creates: the grant's account; the token's account only
  // when it is one of the host's owners; otherwise the host's first owner.
  std::optional<std::string> new_session_owner() const;
};

// "user_" then ASCII letters, digits and "_", 5 to 128 bytes in all.
bool is_account_id(std::string_view text);

// The flags of a Hello that the connection's writer reads; the credentials are left out.
using Capabilities = core::shared::command::Hello;
Capabilities capabilities_of(const core::shared::command::Hello &hello);

} // namespace terminal_host::shared_server
