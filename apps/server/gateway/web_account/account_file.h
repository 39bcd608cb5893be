#pragma once
// The account file: one JSON object holding the account's login and its saved remote hosts, with
// a folder of pinned certificates beside it ("web.json" keeps them in "web.certificates").
//
// The file is private: it is replaced whole like every state file (never through a link, mode
// 0600) and its folder, when this process makes it, is 0700. Its login is written once, when the
// file is made, and carried over unchanged by every rewrite; the password only as its digest
// (web_account/password.h).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/daemon/socket_address.h"
#include "client/shared_client/client.h"
#include "client/storage/atomic_write.h"
#include "core/error/result.h"
#include "core/json/json.h"
#include "core/log/log.h"

namespace gateway::web_account {

// The account store's log area.
inline const core::log::Target kLog("gateway::web_account");

using terminal_host::daemon::SocketAddress;

inline constexpr std::size_t kMaxRemoteHosts = 16;

struct SavedRemoteHost {
  std::string id;
  std::string label;
  SocketAddress server;
  std::string server_name;
  std::string certificate_pem;
  std::string auth_token;
  bool operator==(const SavedRemoteHost &) const = default;
};

struct AccountData {
  std::uint16_t version = 0;
  std::string username;
  std::string password; // the digest of the password
  std::vector<SavedRemoteHost> connections;
  bool operator==(const AccountData &) const = default;
};

// The login a new account file is given; "qelto" / "qelto" unless the hosts registry names
// another.
struct Credentials {
  std::string username = "qelto";
  std::string password = "qelto";
};

bool read_json(core::json::Reader &r, SavedRemoteHost &v);
void write_json(core::json::Writer &w, const SavedRemoteHost &v);
bool read_json(core::json::Reader &r, AccountData &v);
void write_json(core::json::Writer &w, const AccountData &v);
// A socket address held as its text ("127.0.0.1:9", "[::1]:9"); "invalid socket address syntax".
bool read_socket_address(core::json::Reader &r, SocketAddress &out);

// One connection target per saved host, by id.
using Targets = std::map<std::string, shared_client::ClientConfig>;

// The certificates folder and the temporary name beside an account file.
std::filesystem::path certificates_folder(const std::filesystem::path &account_file);

// Checks the list as a whole, writes each host's certificate file and gives its targets.
// Errors, first found: "An account supports up to 16 remote hosts."; per host in order "Invalid
// remote host ID.", "A remote host name is required (up to 120 characters).", "A server name is
// required.", "Invalid daemon token.", the PEM reader's error, "A PEM daemon certificate is
// required.", "Invalid daemon certificate." over the TLS library's error, "Duplicate remote host
// ID."; file errors as the operating system gives them.
core::Result<Targets> build_targets(const std::filesystem::path &account_file,
                                    const std::vector<SavedRemoteHost> &hosts);

// Replaces the account file with `data`, pretty-printed. Error: "save browser account" over the
// cause (the file unchanged). A folder that could not be flushed after the replacement is only a
// warning in the outcome: the file holds the change.
core::Result<storage::WriteOutcome> persist(const std::filesystem::path &account_file,
                                            const AccountData &data);

// Whether the text is a host id: one or more ASCII letters, digits, "-" and "_".
bool is_host_id_text(std::string_view text);

// Whether the text is a connection token as hosts and gateways hold them: exactly 64 lowercase
// hexadecimal digits.
bool is_token_text(std::string_view text);

// The name a PEM text's file has in the certificates folder: SipHash-1-3 (zero keys) of the text
// and one 0xFF byte, as 16 lowercase hexadecimal digits, then ".pem".
std::string certificate_file_name(std::string_view pem_text);

} // namespace gateway::web_account
