/*
 * Turns the address of a git remote into a forge, its canonical site and a path, or into nothing
 * when a step fails. forge_repository cuts the address into host and path, finds the host in a
 * fixed table and hands the path to valid_path, which applies that forge's rule. The checks
 * compare single bytes against ASCII sets, so a byte of a multi-byte character is refused. Nothing
 * is kept between calls: the pieces are views into the caller's text until the result copies them.
 */
#include "core/forge/remote.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/forge/names.h"
#include "core/host/unicode_space.h"

namespace core::forge {
namespace {

constexpr std::size_t kMaxPath = 255;

// Plain ranges instead of std::isalnum, which depends on the locale and is undefined for a
// negative char.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to `most` bytes of letters, digits and the characters of `extra`, not starting with "-".
bool word(std::string_view text, std::size_t most, std::string_view extra) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (text.empty() || text.size() > most || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

// An owner (or workspace) and a name split at the first "/".
bool owner_and_name(std::string_view path, std::size_t owner_most, std::string_view owner_extra) {
  // A second "/" stays in the name, whose character set refuses it: "a/b/c" splits into "a" and
  // "b/c" and fails.
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = path.substr(0, slash);
  const auto name = path.substr(slash + 1);
  // The name is not checked with word() because it may begin with "-" or ".": "owner/.github"
  // passes, while "." and ".." alone do not.
  return word(owner, owner_most, owner_extra) && name != "." && name != ".." &&
         !name.empty() && name.size() <= 100 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return ascii_alnum(c) || c == '-' || c == '.' || c == '_';
         });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

struct Host {
  std::string_view site;
  Forge forge;
  std::string_view second_label; // besides "www"
};
constexpr std::array<Host, 3> kHosts{{
    {kGitHubSite, Forge::GitHub, "ssh"},
    {"gitlab.com", Forge::GitLab, "altssh"},
    {"bitbucket.org", Forge::Bitbucket, "altssh"},
}};

// The pointer leads into the static table, so it stays valid. The whole host must match:
// "ssh.github.com" gives the GitHub entry, "altssh.github.com" gives null.
const Host *recognised(std::string_view host) {
  const std::string lower = ascii_lower(host);
  for (const auto &h : kHosts) {
    if (lower == h.site || lower == "www." + std::string(h.site) ||
        lower == std::string(h.second_label) + "." + std::string(h.site)) {
      return &h;
    }
  }
  return nullptr;
}

} // namespace

// An empty path still counts as one empty segment and fails whatever the minimum; a leading,
// doubled or trailing "/" fails the same way.
bool valid_segments(std::string_view path, std::size_t minimum) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? path.npos
                                                                              : slash - start);
    if (++count > 21) return false;
    if (segment.empty() || segment.front() == '.' || !word(segment, 100, "-._")) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return count >= minimum;
}

bool valid_path(Forge forge, std::string_view path) {
  // The segment rule alone would let through 21 segments of 100 bytes, so the total needs its own
  // cap.
  if (path.size() > kMaxPath) return false;
  switch (forge) {
  case Forge::GitHub:
    return owner_and_name(path, 39, "-");
  case Forge::GitLab:
    return valid_segments(path, 2) && !path.ends_with(".atom");
  case Forge::Bitbucket:
    return owner_and_name(path, 62, "_-");
  case Forge::Unknown:
    break;
  }
  return valid_segments(path, 1);
}

bool valid_remote_name(std::string_view name) { return word(name, 64, "-._"); }

bool valid_github_owner(std::string_view login) { return word(login, 39, "-"); }

bool same_repository(const ForgeRepository &a, const ForgeRepository &b) {
  return a.forge == b.forge && equal_ignoring_case(a.site, b.site) &&
         equal_ignoring_case(a.path, b.path);
}

std::optional<ForgeRepository> forge_repository(std::string_view address) {
  const std::string_view text = core::host::trim_unicode_space(address);
  std::string_view host;
  std::string_view path;
  // This form is tried first, since the other branch would take the scheme's own colon for the end
  // of the host.
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = ascii_lower(text.substr(0, scheme_end));
    if (scheme != "ssh" && scheme != "git" && scheme != "http" && scheme != "https" &&
        scheme != "git+ssh") {
      return std::nullopt;
    }
    const auto rest = text.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    // The port must be digits but is then dropped, so it plays no part in the result.
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      const auto port = authority.substr(colon + 1);
      if (port.empty() ||
          !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      authority = authority.substr(0, colon);
    }
    host = authority;
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    // A "/" before the first colon means a local path such as "./a:b", not a host.
    if (host.find('/') != std::string_view::npos) return std::nullopt;
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    path = text.substr(colon + 1);
    if (path.starts_with('/')) path.remove_prefix(1);
  }
  if (host.empty()) return std::nullopt;
  const Host *known = recognised(host);
  if (known == nullptr) return std::nullopt;
  if (!path.empty()) {
    // The slash goes before the suffix so that "owner/name.git/" loses both. "owner/.git" shrinks
    // to "owner/", whose empty name valid_path then refuses.
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  }
  if (!valid_path(known->forge, path)) return std::nullopt;
  return ForgeRepository{known->forge, std::string(known->site), std::string(path), {}};
}

} // namespace core::forge
