/*
 * Checks Kamal records and turns an action into arguments for the `kamal` program. Character and
 * length tests at the bottom are combined by is_valid for a server and by args for an action. A
 * check that fails ends the work at once, with false or with a sentence for the user. Hosts,
 * users, names and key paths may not begin with '-', so that none can be read as a command-line
 * option. Nothing is kept between calls.
 */
#include "core/kamal/rules.h"

#include <array>
#include <charconv>

#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace core::kamal {
namespace {

// Compares fixed ranges instead of calling std::isalnum, so the locale has no say and bytes from
// 0x80 up never match.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for empty text, so callers must test for emptiness themselves.
bool made_of(std::string_view text, std::string_view extra) {
  for (const char c : text) {
    if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool valid_key_path(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '-') return false;
  for (std::size_t at = 0; at < path.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(path, at, c);
    // A byte that is not UTF-8 is kept as ssh would take it; only controls are refused.
    if (n == 0) {
      ++at;
      continue;
    }
    // Tests the decoded character rather than single bytes, so a control character encoded in
    // several bytes is seen whole.
    if (is_control(c)) return false;
    at += n;
  }
  return true;
}

// "1".."65535", one leading '+' allowed.
bool valid_port_text(std::string_view text) {
  // from_chars takes no '+', so one is removed here; "+22" passes and "++22" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "22x", and the range check refuses "70000", which
  // fits in five digits.
  return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

bool is_deploy_file_name(std::string_view name) {
  return name == "deploy.yml" || name == "deploy.yaml";
}

struct VerbText {
  KamalVerb verb;
  std::string_view text;
};
// parse_verb knows a verb only through its row here, so a new KamalVerb needs a row and a larger
// array size.
constexpr std::array<VerbText, 8> kVerbs{{
    {KamalVerb::app_boot, "app_boot"},
    {KamalVerb::app_start, "app_start"},
    {KamalVerb::app_stop, "app_stop"},
    {KamalVerb::accessory_reboot, "accessory_reboot"},
    {KamalVerb::accessory_boot, "accessory_boot"},
    {KamalVerb::accessory_stop, "accessory_stop"},
    {KamalVerb::rollback, "rollback"},
    {KamalVerb::lock_release, "lock_release"},
}};

} // namespace

bool valid_host(std::string_view host) {
  return !host.empty() && host.size() <= 253 && host.front() != '-' && made_of(host, "-.:[]_");
}

bool valid_user(std::string_view user) {
  return !user.empty() && user.size() <= 32 && user.front() != '-' && made_of(user, "-._");
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 128 && name.front() != '-' && name.front() != '.' &&
         made_of(name, "_.-");
}

bool valid_proxy(std::string_view proxy) {
  if (proxy.empty()) return true;
  std::string_view user;
  std::string_view address = proxy;
  if (const auto at = proxy.find('@'); at != std::string_view::npos) {
    user = proxy.substr(0, at);
    address = proxy.substr(at + 1);
  }
  if (!user.empty() && !valid_user(user)) return false;
  std::string_view host = address;
  std::optional<std::string_view> port;
  // Only a single ':' separates a port: more than one is an IPv6 literal taken whole.
  if (const auto colon = address.find(':');
      colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // The optional tells "host" from "host:": the latter holds an empty port, which valid_port_text
  // refuses.
  return valid_host(host) && (!port || valid_port_text(*port));
}

bool is_valid(const KamalServer &server) {
  if (!valid_host(server.host)) return false;
  if (!server.user.empty() && !valid_user(server.user)) return false;
  // An absent port passes, and the 16-bit type already bounds the top, so 0 is the one value to
  // refuse.
  if (server.port && *server.port == 0) return false;
  if (server.keys.size() > 4) return false;
  for (const auto &key : server.keys) {
    if (!valid_key_path(key)) return false;
  }
  return valid_proxy(server.proxy);
}

bool is_config_file(std::string_view name) {
  // Tested first because without its ending "deploy.yml" is just "deploy", which lacks the dot
  // required below.
  if (is_deploy_file_name(name)) return true;
  std::string_view middle;
  if (name.ends_with(".yml")) {
    middle = name.substr(0, name.size() - 4);
  } else if (name.ends_with(".yaml")) {
    middle = name.substr(0, name.size() - 5);
  } else {
    return false;
  }
  if (!middle.starts_with("deploy.")) return false;
  middle.remove_prefix(7);
  // Checks one part per round: "deploy.eu.staging.yml" has been cut to "eu.staging", so eu and
  // then staging are tested. "deploy..yml" leaves an empty part and fails.
  for (;;) {
    const auto dot = middle.find('.');
    if (!valid_name(middle.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    middle.remove_prefix(dot + 1);
  }
}

std::optional<KamalVerb> parse_verb(std::string_view text) {
  for (const auto &[verb, name] : kVerbs) {
    if (name == text) return verb;
  }
  return std::nullopt;
}

// The vector alternative holds arguments and the string alternative a refusal. Fields the verb
// does not use are ignored, not refused, but config and destination are checked for every verb.
std::variant<std::vector<std::string>, std::string> args(const KamalAction &a) {
  const auto verb = parse_verb(a.verb);
  if (!verb) return std::string(kUnknownAction);
  std::vector<std::string> out;
  switch (*verb) {
  case KamalVerb::app_boot:
  case KamalVerb::app_start:
  case KamalVerb::app_stop: {
    // Neither check admits a comma or a space, so each option below carries a single value.
    if (!valid_name(a.role) || !valid_host(a.host)) return std::string(kBadAppAction);
    const char *step = *verb == KamalVerb::app_boot    ? "boot"
                       : *verb == KamalVerb::app_start ? "start"
                                                       : "stop";
    out = {"app", step, "--roles", a.role, "--hosts", a.host};
    break;
  }
  case KamalVerb::accessory_reboot:
  case KamalVerb::accessory_boot:
  case KamalVerb::accessory_stop: {
    if (!valid_name(a.accessory)) return std::string(kBadAccessoryAction);
    const char *step = *verb == KamalVerb::accessory_reboot ? "reboot"
                       : *verb == KamalVerb::accessory_boot ? "boot"
                                                            : "stop";
    out = {"accessory", step, a.accessory};
    break;
  }
  case KamalVerb::rollback:
    if (!valid_name(a.version)) return std::string(kBadRollback);
    out = {"rollback", a.version};
    break;
  case KamalVerb::lock_release: out = {"lock", "release"}; break;
  }
  if (!a.config.empty()) {
    const std::string_view config = a.config;
    // The rest after "config/" must be a deploy file name, which cannot contain '/', so subfolders
    // and ".." steps are refused.
    if (!config.starts_with("config/") || !is_config_file(config.substr(7))) {
      return std::string(kBadConfig);
    }
    // This is the file `kamal` reads by default, so it needs no option.
    if (config != "config/deploy.yml") {
      out.emplace_back("-c");
      out.push_back(a.config);
    }
  }
  if (!a.destination.empty()) {
    if (!valid_name(a.destination)) return std::string(kBadDestination);
    out.emplace_back("-d");
    out.push_back(a.destination);
  }
  // A lock release with config "config/deploy.eu.yml" and destination "staging" ends as: lock
  // release -c config/deploy.eu.yml -d staging.
  return out;
}

} // namespace core::kamal
