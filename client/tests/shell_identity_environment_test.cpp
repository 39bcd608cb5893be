// The environment a shell identity gives new shells and the generated git configuration, checked
// against git itself.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "client/shell_identity/shell_identity.h"
#include "client/tests/support/temp_dir.h"

namespace {

using client_test::read_text;
using client_test::TempDir;
using client_test::write_text;
using shell_identity::Environment;
using shell_identity::GitIdentity;
using shell_identity::ShellIdentity;
namespace fs = std::filesystem;

// Records a failure and then returns an empty environment, so callers never dereference a failed
// result.
Environment environment_of(const ShellIdentity &identity, const fs::path &state,
                           std::optional<fs::path> home = std::nullopt) {
  auto env = identity.environment(state, home);
  EXPECT_TRUE(env.ok()) << env.error().joined();
  return env.ok() ? *env : Environment{};
}

// An identity without a key or git settings needs no gitconfig, so GIT_CONFIG_GLOBAL stays unset.
// The login flags only add paths below the state folder. Environment is compared as an ordered
// list, so the order of the entries is checked too.
TEST(ShellIdentityEnvironment, EmptyIdentityGivesOnlyTheStateFolder) {
  TempDir dir;
  EXPECT_EQ(environment_of(ShellIdentity{}, dir.path()),
            (Environment{{"CALLOVERDINE_STATE_DIR", dir.path().string()}}));
  ShellIdentity logins;
  logins.own_gh_login = logins.own_claude_code_login = true;
  EXPECT_EQ(environment_of(logins, dir.path()),
            (Environment{{"CALLOVERDINE_STATE_DIR", dir.path().string()},
                         {"GH_CONFIG_DIR", (dir / "gh").string()},
                         {"CLAUDE_CONFIG_DIR", (dir / "claude").string()}}));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no folder or file is made";
}

TEST(ShellIdentityEnvironment, GitconfigLines) {
  struct Case {
    std::string name;
    ShellIdentity identity;
    std::optional<fs::path> home;
    std::string expected_after_includes;
  };
  // Only a leading "~/" is replaced, and only when a home folder is given; "~ada/k" stays as
  // written. In "~//keys/k" the rest is the absolute path "/keys/k", which replaces the home. An
  // apostrophe is escaped twice: the shell form '\'' gets its backslash doubled for git's quoted
  // string and is stored as '\\''.
  const Case cases[] = {
      {"email only",
       ShellIdentity{{}, false, false, GitIdentity{{}, "ada@example.com"}},
       {},
       "[user]\n\temail = \"ada@example.com\"\n"},
      {"key under the home folder", ShellIdentity{"~/.ssh/id_host", false, false, {}}, "/home/ada",
       "[core]\n\tsshCommand = \"ssh -i '/home/ada/.ssh/id_host' -o IdentitiesOnly=yes\"\n"},
      {"key without a home folder",
       ShellIdentity{"~/.ssh/id_host", false, false, {}},
       {},
       "[core]\n\tsshCommand = \"ssh -i '~/.ssh/id_host' -o IdentitiesOnly=yes\"\n"},
      {"lone tilde and user tilde are literal", ShellIdentity{"~ada/k", false, false, {}},
       "/home/ada", "[core]\n\tsshCommand = \"ssh -i '~ada/k' -o IdentitiesOnly=yes\"\n"},
      {"absolute rest replaces the home", ShellIdentity{"~//keys/k", false, false, {}}, "/home/ada",
       "[core]\n\tsshCommand = \"ssh -i '/keys/k' -o IdentitiesOnly=yes\"\n"},
      {"apostrophe in the key path",
       ShellIdentity{"/keys/ada's key", false, false, {}},
       {},
       "[core]\n\tsshCommand = \"ssh -i '/keys/ada'\\\\''s key' -o IdentitiesOnly=yes\"\n"},
      {"quotes and backslash in the name",
       ShellIdentity{{}, false, false, GitIdentity{"Ada \"The\" \\Countess", "a@b"}},
       {},
       "[user]\n\tname = \"Ada \\\"The\\\" \\\\Countess\"\n\temail = \"a@b\"\n"},
      {"everything",
       ShellIdentity{"/k", true, false, GitIdentity{"Ada", "a@b"}},
       {},
       "[core]\n\tsshCommand = \"ssh -i '/k' -o IdentitiesOnly=yes\"\n"
       "[user]\n\tname = \"Ada\"\n\temail = \"a@b\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Environment env = environment_of(c.identity, dir.path(), c.home);
    ASSERT_FALSE(env.empty());
    // The entry for git comes last, also in the "everything" case, where GH_CONFIG_DIR is set as
    // well.
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"GIT_CONFIG_GLOBAL",
                                                               (dir / "gitconfig").string()}));
    // The includes stand first because git lets the last value win, so identity settings written
    // below them override the user's. The tildes are written literally and left for git to expand.
    EXPECT_EQ(read_text(dir / "gitconfig"),
              "[include]\n\tpath = ~/.gitconfig\n\tpath = ~/.config/git/config\n" +
                  c.expected_after_includes);
  }
}

// What git reads with the shell's environment.
std::string git_config(const Environment &env, const fs::path &home, const std::string &key) {
  // env -i drops the environment of the test run, so settings of the machine's own user cannot
  // leak in. The values are put between single quotes, so they must not contain an apostrophe.
  std::string command = "env -i PATH=/usr/bin:/bin HOME='" + home.string() + "'";
  for (const auto &[name, value] : env)
    command += " " + name + "='" + value + "'";
  // With --global git does not follow include lines unless --includes asks for it, and the user's
  // own settings would seem to be missing.
  command += " git config --global --includes --get " + key;
  FILE *pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 256> buffer{};
  // A line longer than the buffer arrives in several pieces, which are joined here.
  while (std::fgets(buffer.data(), buffer.size(), pipe))
    out += buffer.data();
  ::pclose(pipe);
  // Removes the newline git prints after the value. A key that is not set prints nothing and gives
  // an empty string.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ShellIdentityEnvironment, GitSeesTheIdentityOverTheUsersOwnSettings) {
  TempDir state;
  TempDir home;
  write_text(home / ".gitconfig",
             "[user]\n\tname = Own Name\n\temail = own@example.com\n[alias]\n\tco = checkout\n");
  // The identity sets an email but no name, so one value must be overridden and the other must
  // show through. The key path holds a space and an apostrophe to test the quoting.
  const ShellIdentity identity{"~/.ssh/id host's", false, false,
                               GitIdentity{{}, "ada@example.com"}};
  const Environment env = environment_of(identity, state.path(), home.path());

  EXPECT_EQ(git_config(env, home.path(), "user.email"), "ada@example.com");
  EXPECT_EQ(git_config(env, home.path(), "user.name"), "Own Name") << "included, not replaced";
  EXPECT_EQ(git_config(env, home.path(), "alias.co"), "checkout");
  // Git has undone its own layer of quoting, so the doubled backslash is single again and what
  // remains is the command for the shell.
  EXPECT_EQ(git_config(env, home.path(), "core.sshCommand"),
            "ssh -i '" + home.path().string() + "/.ssh/id host'\\''s' -o IdentitiesOnly=yes");
}

TEST(ShellIdentityEnvironment, EqualFileIsLeftAloneAndAChangedOneRewritten) {
  TempDir dir;
  const ShellIdentity identity{{}, false, false, GitIdentity{"Ada", {}}};
  environment_of(identity, dir.path());
  const fs::path gitconfig = dir / "gitconfig";
  const std::string text = read_text(gitconfig);
  // An old time stamp: a rewrite would replace it.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Without the old stamp, a rewrite within the resolution of the file clock could go unnoticed.
  fs::last_write_time(gitconfig, old_time);
  environment_of(identity, dir.path());
  EXPECT_EQ(fs::last_write_time(gitconfig), old_time);

  // The file exists but differs, so looking only for its presence would leave the edit in place.
  write_text(gitconfig, "edited by hand\n");
  environment_of(identity, dir.path());
  EXPECT_EQ(read_text(gitconfig), text);
  // A file that was removed is written again, readable and writable by its owner alone.
  fs::remove(gitconfig);
  environment_of(identity, dir.path());
  EXPECT_EQ(read_text(gitconfig), text);
  EXPECT_EQ(client_test::mode_of(gitconfig), 0600u);
}

TEST(ShellIdentityEnvironment, StateFolderThatIsNotUtf8) {
  TempDir dir;
  // The byte 0xFF can never occur in UTF-8, though a Linux file name may contain it.
  const fs::path state = dir / "state-\xff";
  const ShellIdentity identity{{}, true, false, GitIdentity{{}, "a@b"}};
  const Environment env = environment_of(identity, state);
  // The environment shows U+FFFD, encoded as EF BF BD, in place of the bad byte.
  const std::string shown = (dir / "state-\xEF\xBF\xBD").string();
  EXPECT_EQ(env, (Environment{{"CALLOVERDINE_STATE_DIR", shown},
                              {"GH_CONFIG_DIR", shown + "/gh"},
                              {"GIT_CONFIG_GLOBAL", shown + "/gitconfig"}}));
  // The file itself is written under the real name with the original byte, not under the replaced
  // one shown in the environment.
  EXPECT_TRUE(fs::exists(state / "gitconfig"));
}

TEST(ShellIdentityEnvironment, FailedRewriteFailsTheCall) {
  TempDir dir;
  // A file in the way of the state folder itself.
  write_text(dir / "state", "");
  // The name makes a gitconfig necessary; as the first test shows, an empty identity would not
  // touch the disk.
  const ShellIdentity identity{{}, false, false, GitIdentity{"Ada", {}}};
  const auto env = identity.environment(dir / "state", std::nullopt);
  ASSERT_FALSE(env.ok());
  // The system's error code stays readable through the returned error, so callers need not compare
  // texts.
  EXPECT_EQ(env.error().system_error(), std::errc::not_a_directory);
}

} // namespace
