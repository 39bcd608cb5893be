/*
 * Exercises a secret token of 64 hexadecimal digits from its text form to the private file that
 * keeps it. Parsing, comparing and generating are tested on plain strings. The file tests work in
 * a temporary folder that the fixture makes for each test, and check both the bare reader, which
 * judges the file, and the loader, which reads an existing token or creates one. Creation is also
 * run from several threads at once and with a failing write. Many error messages are compared word
 * for word, so a changed wording fails here.
 */
#include "core/host/auth.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace core::auth {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class TokenFile : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change;
    // afterwards the same string holds the real path.
    std::string pattern = (fs::temp_directory_path() / "token-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set only once the folder exists. If mkdtemp fails, the path stays empty and TearDown finds
    // nothing to remove.
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string &name, const std::string &text, mode_t mode = 0600) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is written before
    // the mode changes; that is how a read-only 0400 file can get its content. The chmod after it
    // also makes the mode exact whatever the umask is.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string message(const core::Error &e) { return e.message(); }

  fs::path dir_;
};

// Sixteen digits repeated four times make the 64 characters, all in lower case because that is the
// form parsing returns.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(TokenFile, ParsesTokenTexts) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kHex + "\n", true},
      {" \t\r" + kHex + " \r\n", true},
      {"\xc2\xa0" + kHex + "\xe2\x80\x83", true}, // Unicode spaces around it
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {kHex.substr(1), false},
      {kHex + "0", false},
      {"g" + kHex.substr(1), false},
      {"", false},
  };
  for (const auto &c : cases) {
    auto token = SecretToken::from_hex(c.text);
    ASSERT_EQ(token.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(token->text(), kHex);
    } else {
      EXPECT_EQ(token.error().message(),
                "authentication token must contain exactly 64 hexadecimal characters");
    }
  }
}

// The constructor takes its text as it is, without the checks and lower-casing of from_hex, so
// malformed tokens can be built here.
TEST_F(TokenFile, MatchesOnlyEqualLowercaseTokens) {
  const SecretToken host(kHex);
  EXPECT_TRUE(host.matches(SecretToken(kHex)));
  std::string upper = kHex;
  upper[10] = 'A';
  EXPECT_FALSE(host.matches(SecretToken(upper)));
  EXPECT_FALSE(host.matches(SecretToken("")));
  EXPECT_FALSE(host.matches(SecretToken(kHex + "0")));
  std::string other = kHex;
  // Changes the last digit from f to e, so a comparison that stopped early would wrongly succeed.
  other[63] = 'e';
  EXPECT_FALSE(host.matches(SecretToken(other)));
  // Equal texts are not enough: a token of the wrong form does not even match its twin, so two
  // truncated tokens cannot pass for a valid pair.
  EXPECT_FALSE(SecretToken("short").matches(SecretToken("short")));
}

TEST_F(TokenFile, GeneratedTokensAreDistinctLowercaseHex) {
  auto a = SecretToken::generate();
  auto b = SecretToken::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  // As malformed tokens match nothing, matching itself also shows that a generated token has the
  // right form.
  EXPECT_TRUE(a->matches(*a));
  EXPECT_NE(a->text(), b->text());
  EXPECT_TRUE(SecretToken::from_hex(a->text()).ok());
}

TEST_F(TokenFile, CreatesMissingFileAndFolderThenReadsItBack) {
  const fs::path path = dir_ / "a" / "b" / "session.token";
  auto first = SecretToken::load_or_create(path);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The 64 digits and one byte more, which is trimmed again when the file is read back.
  EXPECT_EQ(st.st_size, 65);
  auto second = SecretToken::load_or_create(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->text(), first->text());
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(TokenFile, ConcurrentCreatorsAgreeOnOneToken) {
  const fs::path path = dir_ / "session.token";
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  // Growing the vector meanwhile could move the elements.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto token = SecretToken::load_or_create(path);
      seen[i] = token.ok() ? token->text() : token.error().joined();
    });
  }
  for (auto &t : threads)
    t.join();
  for (const auto &s : seen)
    EXPECT_EQ(s, seen[0]);
  // Threads that all failed with the same error would agree as well; the length shows that what
  // they agree on is a token.
  EXPECT_EQ(seen[0].size(), 64u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TokenFile, FailedWriteLeavesNothingBehind) {
  // A file size limit of zero makes the write fail after the temporary file was created; it runs
  // in a child so the limit stays there.
  const fs::path path = dir_ / "session.token";
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first because its default action would kill the child; with that, the
    // write returns an error the code can handle. The child leaves through _exit, so it never
    // reaches TearDown, which would delete the folder the parent still checks.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto token = SecretToken::load_or_create(path);
    ::_exit(!token.ok() && token.error().message() == "write private token file" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::is_empty(dir_));
  // The next start creates a good one.
  EXPECT_TRUE(SecretToken::load_or_create(path).ok());
}

TEST_F(TokenFile, RefusesUnsafeFiles) {
  // The link's target is acceptable by itself, so the refusal can only come from the link.
  const fs::path good = write("good", kHex + "\n");
  const fs::path link = dir_ / "link";
  fs::create_symlink(good, link);
  const fs::path shared = write("shared", kHex + "\n", 0640);
  // One byte over the limit: 128 bytes are accepted in the next test.
  const fs::path big = write("big", std::string(129, 'a'));
  const fs::path bad_utf8 = write("bad", "\xff\xfe");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {link, "token file must be a regular file, not a symlink"},
      {dir_, "token file must be a regular file, not a symlink"},
      {shared, "token file must not grant group or other access; set its permissions to 0600"},
      {big, "token file is too large"},
      {bad_utf8, "read token file"},
      {dir_ / "missing", "read token file metadata " + (dir_ / "missing").string()},
  };
  for (const auto &c : cases) {
    auto text = read_token_file(c.path, kHostTokenLimit);
    ASSERT_FALSE(text.ok()) << c.path;
    EXPECT_EQ(text.error().message(), c.error);
  }
  // The loader refuses a link too, and never rewrites what it refused.
  auto via_link = SecretToken::load_or_create(link);
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().message(), "token file must be a regular file, not a symlink");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(TokenFile, ReadsUpToTheLimitAndPrivateModes) {
  // The reader judges the file and not the token, so 128 letters pass although they are no valid
  // token. Of the permissions, just the group and other bits count, which lets 0400 and 0700
  // through.
  EXPECT_TRUE(read_token_file(write("exact", std::string(128, 'a')), kHostTokenLimit).ok());
  EXPECT_TRUE(read_token_file(write("ro", kHex, 0400), kHostTokenLimit).ok());
  EXPECT_TRUE(read_token_file(write("rwx", kHex, 0700), kHostTokenLimit).ok());
  auto loaded = SecretToken::load_or_create(write("upper", "  " + std::string(64, 'A') + "\r\n"));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->text(), std::string(64, 'a'));
  // A private file with 63 digits gives an error; the loader does not treat it as missing and make
  // a new token.
  auto wrong = SecretToken::load_or_create(write("short", kHex.substr(1)));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "authentication token must contain exactly 64 hexadecimal characters");
}

} // namespace
} // namespace core::auth
