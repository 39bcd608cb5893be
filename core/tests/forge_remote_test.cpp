// Which remote addresses name a repository on a forge, and the name rules of forge paths.

#include "core/forge/names.h"
#include "core/forge/remote.h"
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::forge {
namespace {

// Flattens the result into one string, so that a refusal and a recognised address can be compared
// in the same table. The remote name is not part of it.
std::string parsed(std::string_view address) {
  const auto repo = forge_repository(address);
  if (!repo) return "none";
  std::string forge = repo->forge == Forge::GitHub   ? "github"
                      : repo->forge == Forge::GitLab ? "gitlab"
                      : repo->forge == Forge::Bitbucket ? "bitbucket"
                                                         : "unknown";
  return forge + " " + repo->site + " " + repo->path;
}

TEST(ForgeRemote, AddressesAndWhatTheyName) {
  struct Case {
    std::string address;
    std::string expected;
  } cases[] = {
      {"git@github.com:owner/repo.git", "github github.com owner/repo"},
      {"https://github.com/owner/repo.git/", "github github.com owner/repo"},
      {"  HTTPS://WWW.GitHub.com/owner/repo.GIT  ", "github github.com owner/repo.GIT"},
      {"ssh://git@ssh.github.com:443/owner/repo", "github github.com owner/repo"},
      {"ssh://git@github.com:/owner/repo", "none"},
      {"ssh://git@github.com:4x3/owner/repo", "none"},
      {"https://github.com", "none"},
      {"https://github.com//repo", "none"},
      {"git@github.com:/owner/repo", "github github.com owner/repo"},
      {"git@github.com://owner/repo", "none"},
      {"./a:b", "none"},
      {"/srv/git/repo.git", "none"},
      {"file:///srv/github.com/owner/repo", "none"},
      {"https://github.example.com/owner/repo", "none"},
      {"https://github.com/owner/repo/extra", "none"},
      {"https://github.com/" + std::string(40, 'o') + "/repo", "none"},
      {"https://github.com/-owner/repo", "none"},
      {"https://github.com/owner/..", "none"},
      {"git@altssh.gitlab.com:group/sub/name.git", "gitlab gitlab.com group/sub/name"},
      {"https://gitlab.com/group/name.atom", "none"},
      {"https://gitlab.com/group/.hidden", "none"},
      {"https://bitbucket.org/work_space/slug", "bitbucket bitbucket.org work_space/slug"},
      {"https://bitbucket.org/work.space/slug", "none"},
      {"https://bitbucket.org/" + std::string(62, 'w') + "/slug",
       "bitbucket bitbucket.org " + std::string(62, 'w') + "/slug"},
      {"https://bitbucket.org/" + std::string(63, 'w') + "/slug", "none"},
  };
  for (const auto &c : cases) EXPECT_EQ(parsed(c.address), c.expected) << c.address;
}

TEST(ForgeRemote, PathAndNameRules) {
  // The loop adds twenty more "/a" to the first "a", which makes 21 segments. The refused path
  // with 22 has just 43 bytes, so it is the number of segments that fails and not the length.
  std::string twenty_one = "a";
  for (int i = 1; i < 21; ++i) twenty_one += "/a";
  EXPECT_TRUE(valid_path(Forge::GitLab, twenty_one));
  EXPECT_FALSE(valid_path(Forge::GitLab, twenty_one + "/a"));
  // The parts add up to 100 + 1 + 100 + 1 + 54 = 256 bytes. The accepted path is cut to 255 and
  // the refused one grows to 257; both have three segments, so only the length decides.
  const std::string long_path = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" +
                                std::string(54, 'c');
  EXPECT_TRUE(valid_path(Forge::GitLab, long_path.substr(0, 255)));
  EXPECT_FALSE(valid_path(Forge::GitLab, long_path + "c"));
  // A forge that isn't recognised still has path rules: an empty segment, as in "a//b", is refused
  // there too.
  EXPECT_FALSE(valid_path(Forge::Unknown, ""));
  EXPECT_FALSE(valid_path(Forge::Unknown, "a//b"));

  // A remote name may have up to 64 characters. The leading dash refused below matters because git
  // could take such a name for an option.
  for (const std::string &name : std::vector<std::string>{"origin", "up_stream.2", std::string(64, 'r')})
    EXPECT_TRUE(valid_remote_name(name)) << name;
  for (const std::string &name : std::vector<std::string>{"", "-x", "a b", std::string(65, 'r'), "caf\xc3\xa9"})
    EXPECT_FALSE(valid_remote_name(name)) << name;
  // Name rules differ between forges: an underscore is refused in a GitHub owner, though the table
  // above accepts one in a Bitbucket workspace.
  EXPECT_TRUE(valid_github_owner("octo-cat"));
  EXPECT_FALSE(valid_github_owner("octo_cat"));

  // Site and path are compared without regard to letter case, and the name of the remote plays no
  // part, so "origin" and "upstream" can be the same repository. The forge itself must agree, even
  // when site and path do.
  const ForgeRepository a{Forge::GitHub, "github.com", "Owner/Repo", "origin"};
  const ForgeRepository b{Forge::GitHub, "GitHub.com", "owner/repo", "upstream"};
  EXPECT_TRUE(same_repository(a, b));
  EXPECT_FALSE(same_repository(a, ForgeRepository{Forge::GitLab, "github.com", "owner/repo", ""}));
}

TEST(ForgeRemote, LongPathsAreRefusedForEveryKind) {
  // Six bytes for "owner/" and 250 for the name give 256, one more than the longest path accepted
  // for GitLab above.
  const std::string path = "owner/" + std::string(250, 'n');
  for (const Forge forge : {Forge::GitHub, Forge::GitLab, Forge::Bitbucket, Forge::Unknown})
    EXPECT_FALSE(valid_path(forge, path)) << forge_name(forge);
}

// A record is read from an object or from an array holding the fields in order, and is written
// back as an object. A forge name that isn't known, including one in the wrong letter case, reads
// as "unknown" instead of failing, and extra keys are skipped. All four fields are required.
TEST(ForgeRemote, JsonForms) {
  struct Case {
    std::string text;
    std::string expected; // the record written back, or the reader's error
  };
  // The positions in the errors are part of what is checked. A missing field is noticed at the
  // closing brace, column 51 of that text, while a duplicate is reported where the second key
  // ends, at column 25, before its value is read.
  const std::vector<Case> cases = {
      {R"({"forge":"github","site":"github.com","path":"o/r","remote":"origin"})",
       R"({"forge":"github","site":"github.com","path":"o/r","remote":"origin"})"},
      {R"(["gitlab","gitlab.com","g/s/n","up"])",
       R"({"forge":"gitlab","site":"gitlab.com","path":"g/s/n","remote":"up"})"},
      {R"({"forge":"GitLab","site":"x","path":"p","remote":"r","extra":1})",
       R"({"forge":"unknown","site":"x","path":"p","remote":"r"})"},
      {R"({"forge":{"bitbucket":null},"site":"x","path":"p","remote":"r"})",
       R"({"forge":"bitbucket","site":"x","path":"p","remote":"r"})"},
      {R"({"forge":"github","site":"github.com","path":"o/r"})",
       "missing field `remote` at line 1 column 51"},
      {R"({"forge":"github","forge":"github"})", "duplicate field `forge` at line 1 column 25"},
      {R"(["github","github.com"])",
       "invalid length 2, expected struct ForgeRepository with 4 elements at line 1 column 23"},
      {"5", "invalid type: integer `5`, expected struct ForgeRepository at line 1 column 1"},
  };
  for (const auto &c : cases) {
    auto read = json::parse<ForgeRepository>(c.text);
    EXPECT_EQ(read ? *json::to_string(*read) : read.error().message(), c.expected) << c.text;
  }
}

} // namespace
} // namespace core::forge
