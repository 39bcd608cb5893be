#pragma once
// Every contact with a Kamal server goes through the host's own `ssh`, started as the daemon's
// user so the user's ssh configuration, known hosts, keys and agent apply. This builds those
// invocations, keeps the private folder of shared control connections, turns a failed ssh's
// standard error into a short reason, and, when a server refuses the user's keys, works out
// which key files this host would offer and which keys the agent holds.
//
//   auto command = ssh::command(programs, server, "sh -s -- quick 3s");
//   auto done = co_await process::run(std::move(command));

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/server/terminal_host/kamal/settings.h"
#include "apps/server/terminal_host/process/child.h"
#include "core/kamal/records.h"

namespace terminal_host::kamal {

namespace ssh {

inline constexpr std::size_t kLabelLimit = 200;
inline constexpr std::size_t kReasonLimit = 300;
// What a caller keeps of a failed ssh's standard error.
inline constexpr std::size_t kErrorsKept = 4096;
inline constexpr std::size_t kMaxKeyFiles = 16;
inline constexpr std::size_t kMaxAgentKeys = 16;

// Makes "{base}" a folder of mode 0700 if it is not there, and gives it only when it is a real
// folder (not a link) owned by this user with no rights for group or others.
std::optional<std::filesystem::path> make_control_folder(const std::filesystem::path &base);
// "/tmp/calloverdine-ssh-{uid}" as checked once for this process; none: every ssh opens its own
// connection.
const std::optional<std::filesystem::path> &control_folder();

// "-p" port, "-i" each key, "-J" proxy, "-l" user, then "--" and the host, so the host is never
// read as an option.
std::vector<std::string> reach(const core::kamal::KamalServer &server);
// The whole ssh invocation running `remote` (one argument) on the server: batch mode, short
// connect and keep-alive limits, new host keys accepted but changed ones refused, errors only,
// and the shared control connection when `control` is given. The daemon's environment.
std::vector<std::string> arguments(const core::kamal::KamalServer &server, std::string remote,
                                   const std::optional<std::filesystem::path> &control);
process::Command command(const Programs &programs, const core::kamal::KamalServer &server,
                         std::string remote);

// The text with controls and invisible formatting characters dropped, at most `limit`
// characters kept.
std::string label(std::string_view text, std::size_t limit = kLabelLimit);
// The last non-blank line of ssh's standard error, cleaned; none when there is none.
std::optional<std::string> reason(std::string_view errors);
// "~/x" under HOME (when set); every other path unchanged.
std::filesystem::path expand_home(const std::string &path);
// The comments of `ssh-add -l` lines (the key type in parentheses dropped), at most 16.
std::vector<std::string> agent_comments(std::string_view listing);

// "identityfile" lines of `ssh -G` for the server; empty on any failure. Waits up to 5 s.
boost::asio::awaitable<std::vector<std::string>>
identity_files(const Programs &programs, const core::kamal::KamalServer &server);
// Whether `ssh-keygen -y` reads the key with an empty passphrase within 5 s.
boost::asio::awaitable<bool> opens_without_passphrase(const Programs &programs,
                                                      const std::filesystem::path &key);
// The key files this host would offer the server: those of `ssh -G` that exist, then the
// server's own keys (listed even when missing), at most 16.
boost::asio::awaitable<std::vector<core::kamal::KamalKeyFile>>
offered_keys(const Programs &programs, const core::kamal::KamalServer &server);
// The comments of the agent's keys; empty when it holds none; none when no agent answered.
boost::asio::awaitable<std::optional<std::vector<std::string>>> agent_keys(const Programs &programs);
// The key diagnosis of a server that refused public-key authentication.
boost::asio::awaitable<core::kamal::KamalKeys> diagnose(const Programs &programs,
                                                        const core::kamal::KamalServer &server);

} // namespace ssh
} // namespace terminal_host::kamal
