// Reading "shell-identity.yaml": what each file gives, and the exact refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/shell_identity/shell_identity.h"
#include "client/tests/support/temp_dir.h"

namespace {

using client_test::TempDir;
using client_test::write_text;
using shell_identity::GitIdentity;
using shell_identity::ShellIdentity;
namespace fs = std::filesystem;

// Takes the values in the order of the members; an empty optional stands for a field that the file
// does not set.
ShellIdentity identity(std::optional<std::string> ssh_key, bool gh, bool claude,
                       std::optional<std::string> name, std::optional<std::string> email) {
  return ShellIdentity{std::move(ssh_key), gh, claude,
                       GitIdentity{std::move(name), std::move(email)}};
}

// One file that must load, with the identity it must give.
struct Loaded {
  std::string name;
  std::string yaml;
  ShellIdentity expected;
};

TEST(ShellIdentityLoad, FilesAndTheirIdentities) {
  const ShellIdentity empty;
  const std::string full = "ssh_key: ~/.ssh/id_host\n"
                           "own_gh_login: true\n"
                           "own_claude_code_login: yes\n"
                           "git:\n  name: Ada Lovelace\n  email: ada@example.com\n";
  // A file with no content, a null in any mix of capitals, or comments alone gives the empty
  // identity. Texts are trimmed, and one that becomes empty counts as unset, so '   ' equals a
  // missing key. A quoted 'null' remains a text, the plain number 42 is read as one, and flags
  // also accept yes and off.
  const Loaded cases[] = {
      {"blank", " \n\n\t \n", empty},
      {"unicode white space only", "\xC2\xA0\xE3\x80\x80\n", empty},
      {"tilde", "~", empty},
      {"NULL", "NULL", empty},
      {"nUlL", "nUlL\n", empty},
      {"comments only", "# nothing here\n# at all\n", empty},
      {"document marker only", "---\n", empty},
      {"full", full, identity("~/.ssh/id_host", true, true, "Ada Lovelace", "ada@example.com")},
      {"byte-order mark", "\xEF\xBB\xBF" + full,
       identity("~/.ssh/id_host", true, true, "Ada Lovelace", "ada@example.com")},
      {"empty ssh_key", "ssh_key: ''\n", empty},
      {"spaces ssh_key", "ssh_key: '   '\n", empty},
      {"null ssh_key", "ssh_key: null\n", empty},
      {"missing ssh_key value", "ssh_key:\n", empty},
      {"quoted null is a text", "git: {name: 'null'}\n", identity({}, false, false, "null", {})},
      {"trimmed escapes", "ssh_key: \"  /keys/id \\n\"\n",
       identity("/keys/id", false, false, {}, {})},
      {"tabs at the ends", "git:\n  name: \"\\tAda\\t\"\n", identity({}, false, false, "Ada", {})},
      {"null git with a flag", "git: ~\nown_gh_login: true\n", identity({}, true, false, {}, {})},
      {"false flags", "own_gh_login: false\nown_claude_code_login: off\n", empty},
      {"number as a text", "git:\n  name: 42\n", identity({}, false, false, "42", {})},
  };
  for (const Loaded &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "shell-identity.yaml", c.yaml);
    const auto loaded = ShellIdentity::load(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().joined(" / ");
    // Fields are compared one by one, so a failure names the field that differs.
    EXPECT_EQ(loaded->ssh_key, c.expected.ssh_key);
    EXPECT_EQ(loaded->own_gh_login, c.expected.own_gh_login);
    EXPECT_EQ(loaded->own_claude_code_login, c.expected.own_claude_code_login);
    EXPECT_EQ(loaded->git.name, c.expected.git.name);
    EXPECT_EQ(loaded->git.email, c.expected.git.email);
  }
}

// A missing file is the normal state without an identity, unlike a file that exists but cannot be
// read.
TEST(ShellIdentityLoad, MissingFileIsTheEmptyIdentity) {
  TempDir dir;
  const auto loaded = ShellIdentity::load(dir.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, ShellIdentity{});
}

// Two kinds of refusal share this type. Errors from reading or parsing are wrapped in "read
// {path}" and fill cause; a value that parses but is not allowed fills the last field instead.
struct Refused {
  std::string name;
  std::string yaml;
  // The whole chain below "read {path}"; empty when the error has no "read" context.
  std::string cause;
  // The default lets the parse cases leave this field out of their initializers.
  std::string message_without_read = {};
};

TEST(ShellIdentityLoad, BadFilesGiveTheirMessages) {
  // Lines and columns count from 1 and point at the key or value concerned: in "own_gh_login:
  // maybe" the value starts at column 15, after 14 characters. A repeated key is refused even with
  // equal values. In "first bad field wins" the email comes first in the file, yet ssh_key is
  // reported, so the order of checks is fixed and does not follow the file. The C1 case writes its
  // control characters as YAML escapes, so they appear only after parsing.
  const Refused cases[] = {
      {"duplicate flag, equal values", "own_gh_login: true\nown_gh_login: true\n",
       "duplicate field `own_gh_login` at line 2 column 1"},
      {"duplicate in git", "git:\n  email: a@b\n  email: c@d\n",
       "duplicate field `email` at line 3 column 3"},
      {"hyphen for underscore", "ssh-key: /k\n",
       "unknown field `ssh-key`, expected one of `ssh_key`, `own_gh_login`, "
       "`own_claude_code_login`, `git` at line 1 column 1"},
      {"capital N", "git:\n  Name: Ada\n",
       "unknown field `Name`, expected `name` or `email` at line 2 column 3"},
      {"sequence as key", "ssh_key: [a, b]\n",
       "ssh_key: invalid type: sequence, expected a string at line 1 column 10"},
      {"string as git", "git: ada\n",
       "git: invalid type: string, expected a mapping at line 1 column 6"},
      {"sequence as root", "- a\n- b\n",
       "invalid type: sequence, expected a mapping at line 1 column 1"},
      {"string as root", "hello\n", "invalid type: string, expected a mapping at line 1 column 1"},
      {"bad flag", "own_gh_login: maybe\n",
       "own_gh_login: invalid value: `maybe`, expected a boolean at line 1 column 15"},
      {"null flag", "own_gh_login: ~\n",
       "own_gh_login: invalid value: null, expected a boolean at line 1 column 15"},
      {"second document", "ssh_key: /a\n---\nssh_key: /b\n",
       "the file holds more than one YAML document at line 2 column 1"},
      {"stray comma", " ,\n", "unexpected token at line 1 column 2"},
      {"stray comma after a quoted text", "\"ssh_key\"\n,\n",
       "unexpected token at line 2 column 1"},
      {"syntax", "git: {name: [\n",
       "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {"two-line block scalar", "git:\n  name: |\n    Ada\n    Lovelace\n", "",
       "git.name must be one line of text"},
      {"tab inside", "git:\n  name: \"Ada\\tLovelace\"\n", "", "git.name must be one line of text"},
      {"first bad field wins", "git:\n  email: \"a\\nb\"\nssh_key: \"/k\\e\"\n", "",
       "ssh_key must be one line of text"},
      {"C1 control", "git:\n  email: \"a\\x85b\\u0080\"\n", "",
       "git.email must be one line of text"},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "shell-identity.yaml";
    write_text(file, c.yaml);
    const auto loaded = ShellIdentity::load(dir.path());
    ASSERT_FALSE(loaded.ok());
    if (c.cause.empty()) {
      EXPECT_EQ(loaded.error().joined(" / "), c.message_without_read);
    } else {
      // The path differs on each run because of the temporary folder, so this part of the text is
      // built here and not in the table.
      EXPECT_EQ(loaded.error().joined(" / "), "read " + file.string() + " / " + c.cause);
    }
  }
}

TEST(ShellIdentityLoad, UnreadableFilesAreNamed) {
  TempDir dir;
  const fs::path file = dir / "shell-identity.yaml";
  // The bad byte sits inside a quoted value, and the error concerns the encoding of the file, not
  // the field.
  write_text(file, "ssh_key: \"/k\xff\"\n");
  auto loaded = ShellIdentity::load(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().joined(" / "),
            "read " + file.string() + " / stream did not contain valid UTF-8");

  fs::remove(file);
  // A folder under the file's name is found but cannot be read as a file. It must be reported and
  // not be taken for a missing file, which would give the empty identity.
  fs::create_directory(file);
  loaded = ShellIdentity::load(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().joined(" / "), "read " + file.string() + " / Is a directory");
}

TEST(ShellIdentityLoad, DeepNestingIsAnErrorNotACrash) {
  TempDir dir;
  // 100000 open brackets would exhaust the stack of a parser that recurses without a bound, so the
  // depth must be limited.
  write_text(dir / "shell-identity.yaml", "git: " + std::string(100000, '[') + "\n");
  const auto loaded = ShellIdentity::load(dir.path());
  ASSERT_FALSE(loaded.ok());
  // Checks only the start of the message; the wording of the cause is left open.
  EXPECT_TRUE(loaded.error().message().starts_with("read "));
}

} // namespace
