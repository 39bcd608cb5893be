#pragma once
// A repository on a forge, as a git remote of a local repository points at it.

#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::forge {

// "github", "gitlab", "bitbucket"; any other name reads as Unknown ("unknown").
enum class Forge { GitHub, GitLab, Bitbucket, Unknown };

struct ForgeRepository {
  Forge forge = Forge::Unknown;
  // The forge's host name ("github.com") and the repository's path on it ("owner/name").
  std::string site;
  std::string path;
  // The name of the git remote that points at it.
  std::string remote;

  bool operator==(const ForgeRepository&) const = default;
};

bool read_json(json::Reader& r, Forge& out);
void write_json(json::Writer& w, Forge v);
// Every key always written and required.
bool read_json(json::Reader& r, ForgeRepository& out);
void write_json(json::Writer& w, const ForgeRepository& v);

} // namespace core::forge
