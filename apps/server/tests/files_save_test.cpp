// Saving a text over a file on disk: the new revision is what a new read gives, a file changed
// since it was read is never overwritten, owner, mode and extended attributes stay, long
// non-ASCII names save, and every refusal leaves the file and its folder as they were.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/server/terminal_host/file_writes/temporary_file.h"
#include "apps/server/terminal_host/files/read.h"
#include "apps/server/terminal_host/files/write/disk.h"
#include "apps/server/terminal_host/files/write/revision.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::files::write {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Binary mode returns the bytes unchanged. An empty file and a missing one both give an empty
// string.
std::string contents(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FilesSave : public ::testing::Test {
protected:
  FilesSave() : root_(fs::canonical(fixture_.folder()) / "block") { fs::create_directories(root_); }
  // Creates the folders in the name too, so "a/note.txt" works in a fresh block.
  void put(const std::string &name, const std::string &bytes) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  // Gets the revision as a window does, from a read. A file without saving terms gives an empty
  // string.
  std::string revision_of(const std::string &name) {
    auto e = read_event(1, root_, name);
    return e.text.edit ? e.text.edit->revision : "";
  }
  // Throws when resolve refuses, which fails the test, so use it only for files that should
  // resolve.
  Target target(const std::string &name) { return std::get<Target>(resolve(root_, name)); }
  // The folder's names besides the file's own: no temporary file may stay behind.
  std::vector<std::string> names(const fs::path &folder) {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  host_test::GitFixture fixture_;
  fs::path root_;
};

TEST_F(FilesSave, SavedRevisionIsWhatANewReadGives) {
  put("a/note.txt", "old\n");
  const auto expected = revision_of("a/note.txt");
  auto saved = commit(target("a/note.txt"), "new text\n", expected);
  // The refusal in the message is only fetched when the assertion fails, when saved does hold a
  // Refused.
  ASSERT_TRUE(std::holds_alternative<Written>(saved)) << std::get<Refused>(saved).message;
  const auto &written = std::get<Written>(saved);
  EXPECT_EQ(contents(root_ / "a/note.txt"), "new text\n");
  EXPECT_EQ(written.received, 9u);
  EXPECT_FALSE(written.uncertain);
  // The window can save again with the revision it got back, without reading the file first; that
  // only works if both revisions are equal.
  EXPECT_EQ(written.revision, revision_of("a/note.txt"));
  EXPECT_EQ(names(root_ / "a"), std::vector<std::string>{"note.txt"});
}

TEST_F(FilesSave, TouchedFileIsAConflictAndStaysAsItWas) {
  put("f", "old");
  const auto expected = revision_of("f");
  // Only the modification time changes. The file still says "old", yet the save must be refused,
  // because the revision covers the time as well.
  struct timespec times[2] = {{0, UTIME_OMIT}, {99, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "f").c_str(), times, 0), 0);
  auto saved = commit(target("f"), "new", expected);
  ASSERT_TRUE(std::holds_alternative<Refused>(saved));
  EXPECT_EQ(std::get<Refused>(saved), Refused::conflicted());
  EXPECT_EQ(contents(root_ / "f"), "old");
  EXPECT_EQ(names(root_), std::vector<std::string>{"f"});
}

TEST_F(FilesSave, RefusalsLeaveTheFileAlone) {
  struct Case {
    const char *what;
    std::string text;
    // Done to the folder after the save began.
    std::function<void(const fs::path &)> meanwhile;
    std::string_view message;
  };
  // The first row breaks two rules at once and settles their order: the NUL is named before the
  // size.
  const Case cases[] = {
      {"a NUL in a text also too large", std::string(kSaveLimit + 1, 'a') + "\0"s, {}, kNulText},
      {"one byte over 1 MiB", std::string(kSaveLimit + 1, 'a'), {}, kTooLarge},
      {"the file's folder became a link",
       "new",
       [](const fs::path &root) {
         // Through the new link d/f still leads to the very same file, but the folder found when
         // the save began is no longer a real folder at that path, so the save is refused.
         fs::rename(root / "d", root / "e");
         fs::create_symlink(root / "e", root / "d");
       },
       kMoved},
      {"the file's folder was deleted", "new", [](const fs::path &root) { fs::remove_all(root / "d"); },
       kGone},
      {"the file got a second name", "new",
       [](const fs::path &root) { fs::create_hard_link(root / "d/f", root / "twin"); }, kHardLinks},
      {"the file became binary", "new",
       [](const fs::path &root) { std::ofstream(root / "d/f") << "a\0b"s; }, kNotText},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier rows leave a link, a renamed folder or a second name behind, so each row starts from
    // an empty block.
    fs::remove_all(root_);
    put("d/f", "old");
    const auto expected = revision_of("d/f");
    // Target and revision are taken before the folder is changed, so it is commit itself that has
    // to notice the change.
    const auto begun = target("d/f");
    // The first two rows have an empty function, which tests as false; calling it would throw.
    if (c.meanwhile) c.meanwhile(root_);
    // Taken after the row's own change, so any difference later comes from the save.
    const auto before = names(root_);
    auto saved = commit(begun, c.text, expected);
    ASSERT_TRUE(std::holds_alternative<Refused>(saved));
    EXPECT_EQ(std::get<Refused>(saved).message, c.message);
    // Even the row whose file was overwritten with binary content gets its own sentence rather
    // than being reported as a conflict.
    EXPECT_FALSE(std::get<Refused>(saved).conflict);
    EXPECT_EQ(names(root_), before);
    // names() does not look into subfolders. In the link row the real folder is now e, so a
    // temporary file left there would otherwise go unseen.
    if (fs::exists(root_ / "e")) EXPECT_EQ(names(root_ / "e"), std::vector<std::string>{"f"});
  }
}

TEST_F(FilesSave, ExactlyOneMebibyteSaves) {
  put("f", "old");
  // The limit is inclusive; the table of refusals has the row with one byte more.
  auto saved = commit(target("f"), std::string(kSaveLimit, 'z'), revision_of("f"));
  ASSERT_TRUE(std::holds_alternative<Written>(saved));
  EXPECT_EQ(fs::file_size(root_ / "f"), kSaveLimit);
}

TEST_F(FilesSave, ModeOwnerAndUserAttributeAreKept) {
  put("f", "old");
  fs::permissions(root_ / "f", fs::perms(0640));
  // Some file systems refuse user attributes. The outcome is kept so that mode and owner are still
  // checked there, and only the attribute part is skipped.
  const bool attributes = ::setxattr((root_ / "f").c_str(), "user.origin", "kept", 4, 0) == 0;
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "f").c_str(), &before), 0);
  auto saved = commit(target("f"), "new", revision_of("f"));
  ASSERT_TRUE(std::holds_alternative<Written>(saved)) << std::get<Refused>(saved).message;
  struct stat after {};
  ASSERT_EQ(::stat((root_ / "f").c_str(), &after), 0);
  // A new inode shows that the save puts another file in place of the old one, so mode, owner and
  // attributes survive only because they are carried over.
  EXPECT_NE(after.st_ino, before.st_ino);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (!attributes) GTEST_SKIP() << "this file system keeps no user attributes";
  char value[16] = {};
  ASSERT_EQ(::getxattr((root_ / "f").c_str(), "user.origin", value, sizeof value), 4);
  // Attribute values carry no closing NUL, so the string is built from the returned length of 4.
  EXPECT_EQ(std::string(value, 4), "kept");
}

TEST_F(FilesSave, LongNonAsciiNameSaves) {
  std::string name;
  // Each character takes 3 bytes in UTF-8, so the name has 240. That fits the usual limit of 255,
  // but the 36 bytes a temporary name adds would make 276, so the name has to be shortened there.
  for (int i = 0; i < 80; ++i) name += "字";
  put(name, "old");
  auto saved = commit(target(name), "new", revision_of(name));
  ASSERT_TRUE(std::holds_alternative<Written>(saved)) << std::get<Refused>(saved).message;
  EXPECT_EQ(contents(root_ / name), "new");

  const std::string temporary = file_writes::temporary_name(name, "0123456789abcdef");
  EXPECT_LE(temporary.size(), 255u);
  // The file's name starts after one leading byte, and its first character comes through whole.
  EXPECT_EQ(temporary.substr(1, 3), "字");
  EXPECT_TRUE(temporary.ends_with(".0123456789abcdef.calloverdine-save"));
  // One leading byte, 160 of the 200 name bytes, a dot, the 16 random characters and an 18-byte
  // ending: 196 in all.
  EXPECT_EQ(file_writes::temporary_name(std::string(200, 'a'), "0123456789abcdef").size(),
            1 + 160 + 1 + 16 + 18);
}

TEST_F(FilesSave, ResolveRefusesWhatIsNoFileInside) {
  put("inside", "x");
  std::ofstream(root_.parent_path() / "outside") << "x";
  fs::create_symlink(root_.parent_path() / "outside", root_ / "out");
  fs::create_directory(root_ / "sub");
  EXPECT_EQ(std::get<Refused>(resolve(root_, "out")).message, kLinkOutside);
  EXPECT_EQ(std::get<Refused>(resolve(root_, "../outside")).message, kLinkOutside);
  // The empty name means the block's folder itself and gets the same sentence as a path that leads
  // outside.
  EXPECT_EQ(std::get<Refused>(resolve(root_, "")).message, kLinkOutside);
  EXPECT_EQ(std::get<Refused>(resolve(root_, "sub")).message, kNotAFileToSave);
  EXPECT_EQ(std::get<Refused>(resolve(root_, "missing")).message, kGone);
  EXPECT_EQ(std::get<Target>(resolve(root_, "inside")).real, root_ / "inside");
}

// Run by a user without rights over the file, as the daemon of another user would be.
TEST_F(FilesSave, PermissionRefusalsForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  put("ro/f", "old");
  put("rw/f", "old");
  fs::permissions(root_ / "ro/f", fs::perms(0644));
  // Each case lacks exactly one right: rw/f may be written by anyone but its folder may not, while
  // ro/f is closed to others in a folder open to all. That ties each refusal to its own sentence.
  fs::permissions(root_ / "rw/f", fs::perms(0666));
  fs::permissions(root_ / "rw", fs::perms(0555));
  // The other user needs search permission on every folder above the files; without it the save
  // would fail on the way and not at the right under test.
  for (auto p = root_; p != p.root_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  fs::permissions(root_ / "ro", fs::perms(0777));
  const struct {
    std::string path;
    std::string_view message;
  } cases[] = {{"ro/f", kCannotWriteFile}, {"rw/f", kCannotWriteFolder}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const auto begun = target(c.path);
    const auto expected = revision_of(c.path);
    // The change of user cannot be undone, so it happens in a child, and the parent stays root for
    // the checks and the next case.
    const pid_t child = ::fork();
    if (child == 0) {
      // Only the revision and the refusal travel back: the exit code says which sentence.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
      auto saved = commit(begun, "new", expected);
      const auto *refused = std::get_if<Refused>(&saved);
      ::_exit(refused && refused->message == c.message ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails here too, since only a normal exit with code 0 counts.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(contents(root_ / c.path), "old");
    EXPECT_EQ(names((root_ / c.path).parent_path()), std::vector<std::string>{"f"});
  }
}

} // namespace
} // namespace terminal_host::files::write
