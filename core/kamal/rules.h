#pragma once
// The rules a host applies to Kamal records before anything reaches ssh or the `kamal` program:
// which hosts, users, names and key paths are acceptable, which file names are deploy files, and
// the exact argument list an action becomes. Pure functions of their inputs.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/kamal/records.h"

namespace core::kamal {

// 1 to 253 bytes of ASCII letters, digits and "-.:[]_", not beginning with '-' (IPv6 literals,
// bracketed or not, pass).
bool valid_host(std::string_view host);
// 1 to 32 bytes of ASCII letters, digits and "-._", not beginning with '-'.
bool valid_user(std::string_view user);
// The name of a role, accessory, version, destination, deploy-file part or container: 1 to 128
// bytes of ASCII letters, digits and "_.-", not beginning with '-' or '.'.
bool valid_name(std::string_view name);
// A jump host "[user@]host[:port]"; empty passes.
bool valid_proxy(std::string_view proxy);
// Whether the record may be handed to ssh: its host, user, port (not 0), at most 4 key paths
// (1 to 1024 bytes, not beginning with '-', no control character) and proxy.
bool is_valid(const KamalServer &server);
// deploy.yml, deploy.yaml, or deploy.<names>.yml / .yaml with every dot-separated part a name.
bool is_config_file(std::string_view file_name);

enum class KamalVerb {
  app_boot,
  app_start,
  app_stop,
  accessory_reboot,
  accessory_boot,
  accessory_stop,
  rollback,
  lock_release,
};
// Exact, case-sensitive.
std::optional<KamalVerb> parse_verb(std::string_view text);

inline constexpr std::string_view kUnknownAction = "This host does not know that action.";
inline constexpr std::string_view kBadAppAction = "An app action names a role and one of its hosts.";
inline constexpr std::string_view kBadAccessoryAction = "An accessory action names the accessory.";
inline constexpr std::string_view kBadRollback = "A rollback names the version to go back to.";
inline constexpr std::string_view kBadConfig =
    "A config is a deploy file in the project's config folder.";
inline constexpr std::string_view kBadDestination = "A destination is a plain name.";

// The arguments for `kamal` (without the program), or the sentence saying why the action cannot
// run. The verb's own fields are checked first, then the config, then the destination.
std::variant<std::vector<std::string>, std::string> args(const KamalAction &action);

} // namespace core::kamal
