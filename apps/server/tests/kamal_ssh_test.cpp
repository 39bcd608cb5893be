// The ssh invocations of Kamal servers: options in order, the private control folder only when
// it checks out, failure reasons and labels, and the key diagnosis with fake ssh, ssh-keygen and
// ssh-add programs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "apps/server/terminal_host/kamal/ssh.h"
#include "apps/server/tests/support/fake_tools.h"

namespace terminal_host::kamal {
namespace {

namespace fs = std::filesystem;
using core::kamal::KamalKeyFile;
using core::kamal::KamalServer;
using Args = std::vector<std::string>;

// Both expected argument lists below open with these options. The lists are compared element by
// element, so the order counts as well as the values.
const Args kAlways = {"-o", "BatchMode=yes",          "-o", "ConnectTimeout=5",
                      "-o", "ServerAliveInterval=5",  "-o", "ServerAliveCountMax=2",
                      "-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR"};

Args joined(std::initializer_list<Args> parts) {
  Args out;
  for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(KamalSsh, OptionsInTheirOrder) {
  // A server with just a host adds no options of its own, so the control options follow the fixed
  // ones directly. The %C is left in the path for ssh itself to expand per connection.
  EXPECT_EQ(ssh::arguments(KamalServer{.host = "web1"}, "uptime", fs::path("/run/c")),
            joined({kAlways,
                    {"-o", "ControlMaster=auto", "-o", "ControlPath=/run/c/%C", "-o",
                     "ControlPersist=60", "--", "web1", "uptime"}}));
  // Without a control folder all three Control options go, not just the path. The "--" ends the
  // options, so the host after it cannot be read as one, and the remote command stays a single
  // argument in spite of its spaces.
  KamalServer full{"web1", "deploy", 2222, {"~/.ssh/a", "/k/b"}, "ops@jump:22"};
  EXPECT_EQ(ssh::arguments(full, "sh -s -- quick 3s", std::nullopt),
            joined({kAlways,
                    {"-p", "2222", "-i", "~/.ssh/a", "-i", "/k/b", "-J", "ops@jump:22", "-l",
                     "deploy", "--", "web1", "sh -s -- quick 3s"}}));
}

TEST(KamalSsh, TheControlFolderIsUsedOnlyWhenPrivateAndOwn) {
  host_test::FakeTools temp;
  const fs::path made = temp.folder() / "made";
  EXPECT_EQ(ssh::make_control_folder(made), made);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Made once, then found as it is.
  EXPECT_EQ(ssh::make_control_folder(made), made);

  const fs::path open = temp.folder() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  // The mode is set by chmod because the umask would alter one given at creation. Read access for
  // others is already enough for a refusal.
  EXPECT_EQ(ssh::make_control_folder(open), std::nullopt);

  // The link leads to the folder that was accepted above, so the refusal can only come from the
  // link itself.
  const fs::path link = temp.folder() / "link";
  fs::create_directory_symlink(made, link);
  EXPECT_EQ(ssh::make_control_folder(link), std::nullopt);

  const fs::path file = temp.folder() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(ssh::make_control_folder(file), std::nullopt);

  // The host's own folder answers the same way every time.
  EXPECT_EQ(ssh::control_folder(), ssh::control_folder());
  // The answer may be empty on a machine where that path exists but does not check out, so the
  // name is compared only when there is one.
  if (ssh::control_folder()) {
    EXPECT_EQ(*ssh::control_folder(), "/tmp/calloverdine-ssh-" + std::to_string(::getuid()));
  }
}

TEST(KamalSsh, ReasonsAndLabels) {
  // Neither the warning before the message nor the blank lines after it count, and the spaces
  // around the message are trimmed.
  EXPECT_EQ(ssh::reason("Warning: Permanently added 'web1' to the list of known hosts.\r\n"
                        "  deploy@web1: Permission denied (publickey).  \n\n\n"),
            "deploy@web1: Permission denied (publickey).");
  EXPECT_EQ(ssh::reason(" \n\t\n"), std::nullopt);
  EXPECT_EQ(ssh::reason(""), std::nullopt);
  EXPECT_EQ(ssh::reason(std::string(400, 'r')), std::string(300, 'r'));
  // A byte that is not valid UTF-8 becomes U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(ssh::reason("bad \xff byte"), "bad \xef\xbf\xbd byte");

  EXPECT_EQ(ssh::label(std::string(250, 'l')), std::string(200, 'l'));
  // The tab, the escape byte, the zero-width space and the right-to-left override are dropped. The
  // "[31m" stays because it is printable once its escape byte is gone.
  EXPECT_EQ(ssh::label("a\tb\x1b[31mc\u200bd\u202ee"), "ab[31mcde");
  // Dropped characters do not count against the limit.
  EXPECT_EQ(ssh::label(std::string(10, '\n') + std::string(200, 'x') + "y"), std::string(200, 'x'));
}

TEST(KamalSsh, HomeExpandsOnlyATildeSlash) {
  const char *saved = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. After this, `saved` only
  // tells whether the variable was set.
  const std::string before = saved ? saved : "";
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ssh::expand_home("~/.ssh/id"), "/home/u/.ssh/id");
  EXPECT_EQ(ssh::expand_home("~"), "~");
  EXPECT_EQ(ssh::expand_home("~other/.ssh/id"), "~other/.ssh/id");
  EXPECT_EQ(ssh::expand_home("/k/id"), "/k/id");
  EXPECT_EQ(ssh::expand_home("k/id"), "k/id");
  // What follows "~/" is here an absolute path itself, and it replaces the home folder instead of
  // being appended to it.
  EXPECT_EQ(ssh::expand_home("~//abs"), "/abs");
  ::unsetenv("HOME");
  EXPECT_EQ(ssh::expand_home("~/.ssh/id"), "~/.ssh/id");
  if (saved) ::setenv("HOME", before.c_str(), 1);
}

TEST(KamalSsh, AgentComments) {
  // A comment is what remains after the first two fields and the bracketed key type. The last
  // three lines have nothing left there and give no entry, not an empty one.
  EXPECT_EQ(ssh::agent_comments("256 SHA256:abc deploy key (ED25519)\n"
                                "3072 SHA256:def me@laptop\n"
                                "oneword\n"
                                "256 SHA256:ghi\n"
                                "256 SHA256:jkl \t (RSA)\n"),
            (Args{"deploy key", "me@laptop"}));
  std::string twenty;
  // Twenty keys go in and the first sixteen come out, key0 to key15.
  for (int i = 0; i < 20; ++i) twenty += "256 SHA256:x key" + std::to_string(i) + " (ED25519)\n";
  const auto comments = ssh::agent_comments(twenty);
  ASSERT_EQ(comments.size(), 16u);
  EXPECT_EQ(comments.front(), "key0");
  EXPECT_EQ(comments.back(), "key15");
}

class KamalKeys : public ::testing::Test {
protected:
  // The search path holds the temporary folder alone, so a test sees just the programs it adds.
  // The fake ssh-keygen takes its fifth argument as the key file, so it depends on the order in
  // which the code under test passes its arguments.
  KamalKeys() {
    programs.search_path = tools.folder().string();
    keys = tools.folder() / "keys";
    fs::create_directories(keys);
    std::ofstream(keys / "id_ed25519") << "open key";
    std::ofstream(keys / "locked") << "locked key";
    // ssh-keygen opens every key but the one named "locked".
    tools.add("ssh-keygen", "case \"$5\" in *locked) exit 1;; esac\nexit 0\n");
  }

  host_test::FakeTools tools;
  Programs programs;
  fs::path keys;
};

TEST_F(KamalKeys, OfferedKeysAreTheExistingDefaultsThenTheServersOwn) {
  // The default id_rsa has no file and is left out, while the server's own missing key stays
  // listed with its first flag false. The locked key is named by both sides but appears once, in
  // its place among the defaults; its second flag is true because ssh-keygen cannot open it.
  tools.add("ssh", "echo 'user deploy'\n"
                   "echo 'identityfile " + (keys / "id_rsa").string() + "'\n"
                   "echo 'identityfile " + (keys / "id_ed25519").string() + "'\n"
                   "echo 'identityfile " + (keys / "locked").string() + "'\n");
  KamalServer server{.host = "web1"};
  server.keys = {(keys / "missing").string(), (keys / "locked").string()};
  const auto offered = host_test::run_on_loop(ssh::offered_keys(programs, server));
  const std::vector<KamalKeyFile> expected = {
      {(keys / "id_ed25519").string(), true, false},
      {(keys / "locked").string(), true, true},
      {(keys / "missing").string(), false, false},
  };
  EXPECT_EQ(offered, expected);
}

TEST_F(KamalKeys, AFailingSshGivesOnlyTheServersOwnKeys) {
  // The path is printed before the failure, so this shows that the output of a failed ssh is
  // discarded as a whole.
  tools.add("ssh", "echo 'identityfile /nowhere/id_rsa'\nexit 255\n");
  KamalServer server{.host = "web1"};
  server.keys = {(keys / "id_ed25519").string()};
  const auto offered = host_test::run_on_loop(ssh::offered_keys(programs, server));
  EXPECT_EQ(offered, (std::vector<KamalKeyFile>{{(keys / "id_ed25519").string(), true, false}}));
}

TEST_F(KamalKeys, TheAgentsAnswerByItsExitStatus) {
  struct Case {
    const char *body;
    std::optional<Args> agent;
  };
  // Status 0 gives the comments and status 1 an empty list, meaning an agent without keys. Status
  // 2 or death by a signal gives no list at all, so callers can tell "no keys" from "no answer".
  const std::vector<Case> cases = {
      {"echo '256 SHA256:a ci@build (ED25519)'\n", Args{"ci@build"}},
      {"echo 'The agent has no identities.'\nexit 1\n", Args{}},
      {"echo 'Could not open a connection to your authentication agent.' >&2\nexit 2\n",
       std::nullopt},
      {"kill -9 $$\n", std::nullopt},
  };
  for (const auto &c : cases) {
    tools.add("ssh-add", c.body);
    EXPECT_EQ(host_test::run_on_loop(ssh::agent_keys(programs)), c.agent) << c.body;
  }
  // No ssh-add can be found on this path, which counts as no answer, like a failed one.
  Programs nowhere;
  nowhere.search_path = (tools.folder() / "empty").string();
  EXPECT_EQ(host_test::run_on_loop(ssh::agent_keys(nowhere)), std::nullopt);
}

} // namespace
} // namespace terminal_host::kamal
