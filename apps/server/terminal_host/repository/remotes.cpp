#include "apps/server/terminal_host/repository/remotes.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "apps/server/terminal_host/repository/library.h"
#include "core/forge/remote.h"
#include "core/text/fit_text.h"

namespace terminal_host::repository {

// The remotes are read from the configuration's entries here rather than through the library's
// remote list: that matches each entry against a regular expression, and the library leaks the
// match data of every entry that does not match (each listing would cost memory for good).
std::vector<std::string> remote_names(git_repository *repo) {
  std::vector<std::string> out;
  git_config *raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) return out;
  repository::Config config(raw);
  git_config_iterator *entries = nullptr;
  if (git_config_iterator_new(&entries, config.get()) < 0) return out;
  git_config_entry *entry = nullptr;
  while (git_config_next(&entry, entries) == 0) {
    // "remote.<name>.url" or "remote.<name>.pushurl"; the name keeps its case and may hold dots.
    const std::string_view key = entry->name;
    constexpr std::string_view kSection = "remote.";
    if (!key.starts_with(kSection)) continue;
    const std::size_t dot = key.rfind('.');
    if (dot <= kSection.size()) continue;
    const std::string_view variable = key.substr(dot + 1);
    if (variable != "url" && variable != "pushurl") continue;
    std::string name = core::lossy_utf8(key.substr(kSection.size(), dot - kSection.size()));
    if (core::forge::valid_remote_name(name)) out.push_back(std::move(name));
  }
  git_config_iterator_free(entries);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<core::forge::ForgeRepository> forges(git_repository *repo) {
  auto names = remote_names(repo);
  std::stable_sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return std::pair(a != "upstream", a != "origin") < std::pair(b != "upstream", b != "origin");
  });
  std::vector<core::forge::ForgeRepository> out;
  for (const auto &name : names) {
    git_remote *raw = nullptr;
    if (git_remote_lookup(&raw, repo, name.c_str()) < 0) continue;
    std::unique_ptr<git_remote, void (*)(git_remote *)> remote(raw, git_remote_free);
    const char *url = git_remote_url(remote.get());
    if (url == nullptr) continue;
    auto found = core::forge::forge_repository(core::lossy_utf8(url));
    if (!found) continue;
    found->remote = name;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto &kept) {
      return core::forge::same_repository(kept, *found);
    });
    if (!seen) out.push_back(std::move(*found));
  }
  return out;
}

} // namespace terminal_host::repository
