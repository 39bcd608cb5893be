/*
 * Loads the account file, keeps its contents in memory and answers questions about the account and
 * its remote hosts. state_ holds the file's data and the connection targets built from it, both
 * guarded by state_.mutex. A change works on a copy, prepares the matching targets and hands both
 * to commit_locked, which writes the file before replacing what is in memory, so a failed write
 * leaves the old state in use.
 */
#include "apps/server/gateway/web_account/web_account.h"

#include <algorithm>

#include "apps/server/gateway/web_account/password.h"
#include "core/storage/file_io.h"
#include "core/text/trim.h"

namespace gateway::web_account {
namespace {

namespace fs = std::filesystem;

} // namespace

bool read_json(core::json::Reader &r, RemoteHostInput &v) {
  return r.read_struct("RemoteHostInput",
                       {
                           core::json::field("id", v.id),
                           core::json::field("label", v.label),
                           core::json::field("server", v.server, read_socket_address),
                           core::json::field("server_name", v.server_name),
                           core::json::field("certificate_pem", v.certificate_pem),
                           core::json::field("auth_token", v.auth_token),
                       });
}

// The certificate and the token are left out, so this form is not enough to restore a saved host.
void write_json(core::json::Writer &w, const RemoteHostInfo &v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("label", v.label);
  w.field("server", v.server.to_string());
  w.field("server_name", v.server_name);
  w.end_object();
}

core::Result<std::shared_ptr<WebAccount>>
WebAccount::load(fs::path path, std::vector<SavedRemoteHost> seed, const Credentials &credentials) {
  AccountData data;
  auto bytes = storage::read_file(path);
  // Only a missing file starts a new account from the seed and credentials. Other read errors are
  // returned below, so a file that exists but cannot be read is not overwritten; once a file is
  // there, both arguments are ignored.
  if (!bytes && bytes.error().system_error() == std::errc::no_such_file_or_directory) {
    std::string digest = TRY(hash_password(credentials.password));
    data = AccountData{1, credentials.username, std::move(digest), std::move(seed)};
    Targets targets = TRY(build_targets(path, data.connections));
    TRY(persist(path, data));
    return std::shared_ptr<WebAccount>(new WebAccount(path, std::move(data), std::move(targets)));
  }
  if (!bytes) return std::move(bytes).error().context("read web account file");
  data = TRY(core::json::parse<AccountData>(*bytes).context("read web account"));
  if (data.version != 1) return core::Error("unsupported web account version");
  // A password written into the file by hand is kept only as its digest from now on.
  const bool plain_password = !is_password_hash(data.password);
  // Text that has the scheme but does not parse is a damaged digest. Hashing it like a plain
  // password would make the damaged text itself the password.
  if (plain_password && claims_password_hash(data.password)) {
    return core::Error("the web account's password digest cannot be read");
  }
  if (plain_password) data.password = TRY(hash_password(data.password));
  Targets targets = TRY(build_targets(path, data.connections));
  if (plain_password) {
    // A failed save does not stop the load: the account works from the digest in memory, and a
    // later load that still finds the plain text tries again.
    if (auto saved = persist(path, data); !saved) {
      kLog.warn("the web account file keeps a plain password error=\"{}\"", saved.error().report());
    }
  }
  return std::shared_ptr<WebAccount>(new WebAccount(path, std::move(data), std::move(targets)));
}

// The caller holds state_.mutex and must have held it since copying the data, or a change made in
// between would be lost.
core::Status WebAccount::commit_locked(AccountData data, Targets targets) {
  TRY(persist(path_, data));
  state_.data = std::move(data);
  state_.targets = std::move(targets);
  return core::ok();
}

core::Status WebAccount::save_remote_host(RemoteHostInput input) {
  std::lock_guard lock(state_.mutex);
  AccountData working = state_.data;
  auto existing = std::find_if(working.connections.begin(), working.connections.end(),
                               [&](const SavedRemoteHost &host) { return host.id == input.id; });
  const bool found = existing != working.connections.end();

  std::string certificate;
  // Trimming only decides whether the text is blank; otherwise the certificate is stored as sent.
  // A blank or absent one keeps the saved certificate, so a host can be edited without sending it
  // again.
  if (input.certificate_pem && !core::text::trim_ascii_space(*input.certificate_pem).empty()) {
    certificate = std::move(*input.certificate_pem);
  } else if (found) {
    certificate = existing->certificate_pem;
  } else {
    return core::Error("A daemon certificate is required.");
  }
  std::string token;
  // Here only absence keeps the saved value; an empty token counts as given.
  if (input.auth_token) {
    token = std::move(*input.auth_token);
  } else if (found) {
    token = existing->auth_token;
  } else {
    return core::Error("A daemon token is required.");
  }
  SavedRemoteHost host{input.id,
                       std::string(core::text::trim_ascii_space(input.label)),
                       input.server,
                       std::string(core::text::trim_ascii_space(input.server_name)),
                       std::move(certificate),
                       std::move(token)};
  if (found) {
    *existing = std::move(host);
  } else {
    working.connections.push_back(std::move(host));
  }
  Targets targets = TRY(build_targets(path_, working.connections));
  return commit_locked(std::move(working), std::move(targets));
}

core::Status WebAccount::remove_remote_host(std::string_view id) {
  std::lock_guard lock(state_.mutex);
  AccountData working = state_.data;
  std::erase_if(working.connections, [&](const SavedRemoteHost &host) { return host.id == id; });
  // Removal needs no rebuild, as the other targets stay as they are. An unknown id removes
  // nothing, yet the file is still written.
  Targets targets = state_.targets;
  targets.erase(std::string(id));
  return commit_locked(std::move(working), std::move(targets));
}

std::vector<RemoteHostInfo> WebAccount::remote_hosts() {
  std::lock_guard lock(state_.mutex);
  std::vector<RemoteHostInfo> out;
  for (const SavedRemoteHost &host : state_.data.connections) {
    out.push_back({host.id, host.label, host.server, host.server_name});
  }
  return out;
}

// Unlike remote_hosts, the result includes certificates and tokens.
std::vector<SavedRemoteHost> WebAccount::saved_hosts() {
  std::lock_guard lock(state_.mutex);
  return state_.data.connections;
}

std::vector<HostInfo> WebAccount::hosts() {
  std::vector<HostInfo> out;
  for (RemoteHostInfo &host : remote_hosts()) {
    out.push_back({std::move(host.id), std::move(host.label)});
  }
  return out;
}

std::optional<HostTarget> WebAccount::target(std::optional<std::string_view> id) {
  std::lock_guard lock(state_.mutex);
  const auto &saved = state_.data.connections;
  // Without an id the first saved host is taken. In an empty list begin equals end, so the check
  // below covers that case too.
  const auto host = id ? std::find_if(saved.begin(), saved.end(),
                                      [&](const SavedRemoteHost &h) { return h.id == *id; })
                       : saved.begin();
  if (host == saved.end()) return std::nullopt;
  const auto found = state_.targets.find(host->id);
  if (found == state_.targets.end()) return std::nullopt;
  return HostTarget{{host->id, host->label}, found->second};
}

// session_user calls this with sessions_.mutex held, so that mutex must not be taken here.
std::string WebAccount::username() {
  std::lock_guard lock(state_.mutex);
  return state_.data.username;
}

bool WebAccount::has_password(std::string_view password) {
  std::string digest;
  {
    std::lock_guard lock(state_.mutex);
    digest = state_.data.password;
  }
  return password_matches(digest, password);
}

} // namespace gateway::web_account
