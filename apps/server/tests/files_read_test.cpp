// Showing one file of a Files block: texts with their saving terms, images, the binary, lossy
// and too-large marks, special files refused without blocking, and the sentences of failures.

#include "apps/server/terminal_host/files/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/server/terminal_host/files/digest.h"
#include "apps/server/terminal_host/files/write/revision.h"
#include "apps/server/tests/support/git_fixture.h"
#include "core/files/names.h"

namespace terminal_host::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The eight signature bytes of a PNG. The size cases below subtract these 8 from their padding,
// and ContentOfTextsAndImages expects their base64 form.
const std::string kPng = "\x89PNG\r\n\x1a\n"s;

class FilesRead : public ::testing::Test {
protected:
  // The folder is made canonical so that a file's identity can be compared with root_ / name
  // directly. The block sits one level below the fixture's folder, which leaves room beside it for
  // files outside the block.
  FilesRead() : root_(fs::canonical(fixture_.folder()) / "block") { fs::create_directories(root_); }
  // The stream is a temporary, so it is closed and flushed at the end of the statement, before a
  // following read. An existing file is truncated, which lets one name serve a whole table of
  // cases.
  void put(const std::string &name, const std::string &bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  core::shared::event::FileText read(const std::string &name) { return read_event(7, root_, name); }

  // Must stay declared before root_: members are initialised in this order and root_ is computed
  // from fixture_.folder().
  host_test::GitFixture fixture_;
  fs::path root_;
};

TEST_F(FilesRead, ShowsEachKindOfFile) {
  struct Case {
    const char *what;
    std::string bytes;
    // text, image and edit say whether that optional holds a value; the others are compared with
    // the marks themselves. A lossy text is shown but has no edit terms, so the replaced bytes
    // cannot be saved back.
    bool text, image, binary, too_large, lossy, edit;
  };
  const std::size_t mib = kTextLimit;
  // The image limit is twice the text limit: 8 signature bytes plus 2 * mib - 8 of padding make
  // exactly 2 * mib and are shown, one more is too large. A file of mib + 5 NULs is only marked
  // too large, while an oversized PNG is marked binary as well. The NUL after 8000 letters sits at
  // offset 8000, just past the part searched, so that file stays an editable text.
  const Case cases[] = {
      {"a text of exactly 1 MiB", std::string(mib, 'a'), true, false, false, false, false, true},
      {"one byte more", std::string(mib + 1, 'a'), false, false, false, true, false, false},
      {"an empty file", "", true, false, false, false, false, true},
      {"a small PNG", kPng + "data", false, true, true, false, false, false},
      {"a PNG of 2 MiB", kPng + std::string(2 * mib - 8, 'x'), false, true, true, false, false, false},
      {"a PNG one byte over", kPng + std::string(2 * mib - 7, 'x'), false, false, true, true, false, false},
      {"the two bytes of BMP", "BM", false, true, true, false, false, false},
      {"five bytes of a GIF", "GIF87", true, false, false, false, false, true},
      {"a NUL among the first 8000 bytes", "ab\0cd"s, false, false, true, false, false, false},
      {"a NUL after 8000 bytes", std::string(8000, 'a') + "\0"s, true, false, false, false, false, true},
      {"a large binary without an image head", std::string(mib + 5, '\0'), false, false, false, true, false, false},
      {"one invalid byte", "caf\xe9!", true, false, false, false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    put("f", c.bytes);
    const auto e = read("f");
    EXPECT_FALSE(e.gone);
    // The dereference in the message is evaluated only when the expectation fails, which is when
    // error holds a value.
    EXPECT_FALSE(e.error) << *e.error;
    EXPECT_EQ(e.text.text.has_value(), c.text);
    EXPECT_EQ(e.text.image.has_value(), c.image);
    EXPECT_EQ(e.text.binary, c.binary);
    EXPECT_EQ(e.text.too_large, c.too_large);
    EXPECT_EQ(e.text.lossy, c.lossy);
    EXPECT_EQ(e.text.edit.has_value(), c.edit);
    // The size is that of the file even when none of its content is sent, as in the too-large
    // rows.
    EXPECT_EQ(e.text.size, c.bytes.size());
  }
}

TEST_F(FilesRead, ContentOfTextsAndImages) {
  put("bad", "caf\xe9!");
  // In UTF-8 the byte e9 opens a three-byte sequence, which '!' cannot continue. Only that byte is
  // replaced, by U+FFFD (ef bf bd), and the '!' survives.
  EXPECT_EQ(read("bad").text.text, "caf\xef\xbf\xbd!");
  put("img", kPng);
  // Eight bytes are two full base64 groups and two bytes over, hence 12 characters ending in one
  // '='.
  EXPECT_EQ(read("img").text.image, "iVBORw0KGgo=");
  put("t", "hello\n");
  const auto e = read("t");
  EXPECT_EQ(e.text.text, "hello\n");
  ASSERT_TRUE(e.text.edit);
  EXPECT_EQ(e.text.edit->identity, (root_ / "t").native());
  EXPECT_EQ(e.text.edit->revision.size(), 32u);
  EXPECT_FALSE(e.text.edit->refused);
}

TEST_F(FilesRead, TouchingChangesTheRevision) {
  put("t", "same");
  const auto before = read("t").text.edit->revision;
  // The access time is left alone and only the modification time moves. The bytes and the length
  // stay the same, so the revision cannot rest on content alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "t").c_str(), times, 0), 0);
  const auto after = read("t").text.edit->revision;
  EXPECT_NE(before, after);
  EXPECT_NE(digest(read("t")), 0u);
}

TEST_F(FilesRead, WhatIsNotAFileIsRefusedWithoutBlocking) {
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(root_ / "sub");
  fs::create_symlink("/dev/null", root_ / "device");
  // The empty path names the block's own folder, and "device" is judged by what the link leads to,
  // not by being a link.
  for (const char *path : {"pipe", "sub", "", "device"}) {
    SCOPED_TRACE(path);
    const auto e = read(path);
    EXPECT_EQ(e.error, std::string(kNotAFile));
    EXPECT_FALSE(e.gone);
    EXPECT_EQ(e.text, core::files::FileText{});
  }
  // A missing file is reported through gone with no error, the reverse of the refusals above.
  const auto gone = read("missing");
  EXPECT_TRUE(gone.gone);
  EXPECT_FALSE(gone.error);
}

// A file swapped for another between the look at it and its open: the other file is never shown
// under the terms of the first; the window is told to open it again.
TEST_F(FilesRead, AFileSwappedBetweenItsLookAndItsOpenIsNotShown) {
  if (!before_open_hook_honoured()) GTEST_SKIP() << "the swap needs a test build";
  put("note.txt", "the file looked at\n");
  put("other.txt", "another file\n");
  int swaps = 0;
  set_before_open_hook([&](const fs::path &full) {
    // Opens of other files are not counted, because the name is checked first. The first open of
    // note.txt finds swaps at 0 and swaps the files; a later one must return here, since other.txt
    // has been moved away and a second rename would throw.
    if (full.filename() != "note.txt" || swaps++ > 0) return;
    fs::rename(root_ / "other.txt", full);
  });
  const auto e = read("note.txt");
  // The hook holds a reference to the local swaps and would also run in the second read below, so
  // it is removed first.
  set_before_open_hook(nullptr);
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(e.error, std::string(kReplacedWhileRead));
  EXPECT_EQ(e.text, core::files::FileText{});
  EXPECT_FALSE(e.gone);
  // Read again, the file now there is shown.
  EXPECT_EQ(read("note.txt").text.text, "another file\n");
}

TEST_F(FilesRead, ReadOnlyTermsSayWhy) {
  put("outside-target", "x");
  fs::rename(root_ / "outside-target", root_.parent_path() / "outside");
  // Reading through a link that leaves the block works; only saving is refused, so edit is present
  // and carries the reason.
  fs::create_symlink(root_.parent_path() / "outside", root_ / "link");
  put("one", "x");
  fs::create_hard_link(root_ / "one", root_ / "two");
  EXPECT_EQ(read("link").text.edit->refused, std::string(write::kLinkOutside));
  EXPECT_EQ(read("one").text.edit->refused, std::string(write::kHardLinks));
}

TEST_F(FilesRead, UnreadableFileGivesTheSentence) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  put("secret", "x");
  fs::permissions(root_ / "secret", fs::perms::none);
  EXPECT_EQ(read("secret").error, "This host cannot read this file: permission denied.");
}

TEST(FilesCannot, NamesTheCommonKinds) {
  EXPECT_EQ(cannot("read this folder", std::make_error_code(std::errc::permission_denied)),
            "This host cannot read this folder: permission denied.");
  EXPECT_EQ(cannot("open this folder", std::make_error_code(std::errc::not_a_directory)),
            "This host cannot open this folder: it is not a folder.");
  EXPECT_EQ(cannot("save this file", std::make_error_code(std::errc::no_such_file_or_directory)),
            "This host cannot save this file: it is gone.");
  EXPECT_EQ(cannot("save this file", core::Error("stopped")),
            "This host cannot save this file: stopped.");
  // A long error text is cut so that the whole sentence stays within 1024 bytes.
  EXPECT_LE(cannot("save this file", core::Error(std::string(5000, 'x'))).size(), 1024u);
}

TEST(FilesFind, CanonicalFolderOrSentence) {
  host_test::GitFixture fixture;
  const fs::path real = fs::canonical(fixture.folder());
  // The link points back at its own folder, so again/home must come out as home, with the link in
  // the middle of the path resolved.
  fs::create_symlink(real, real / "again");
  EXPECT_EQ(std::get<fs::path>(find(real / "again" / "home")), real / "home");
  std::ofstream(real / "plain") << "x";
  EXPECT_EQ(std::get<std::string>(find(real / "plain")),
            "This host cannot open this folder: it is not a folder.");
  EXPECT_EQ(std::get<std::string>(find(real / "nowhere")),
            "This host cannot open this folder: it is gone.");
}

TEST(FilesNames, ValidNames) {
  // The bytes c2 85 are U+0085, a control character above the ASCII range, so checking for bytes
  // below 0x20 would miss it.
  for (const char *bad : {"", ".", "..", "a/b", "tab\there", "next\xc2\x85line"}) {
    EXPECT_FALSE(core::files::valid_name(bad)) << bad;
  }
  EXPECT_FALSE(core::files::valid_name(std::string(256, 'a')));
  // Only "." and ".." are special; three dots are an ordinary name. The length limit counts bytes:
  // 255 pass, 256 do not.
  for (const char *good : {"...", "\xc3\xa9", "a", "name.txt"}) {
    EXPECT_TRUE(core::files::valid_name(good)) << good;
  }
  EXPECT_TRUE(core::files::valid_name(std::string(255, 'a')));
}

TEST(FilesDigest, FollowsTheTermsOfAnEditableText) {
  core::shared::event::FileText a;
  a.files = 1;
  a.path = "f";
  a.text.text = "one";
  a.text.size = 3;
  a.text.edit = core::files::FileEdit{"/x/f", "r1", std::nullopt};
  auto same_terms = a;
  same_terms.text.text = "two"; // the revision stands for the text
  EXPECT_EQ(digest(a), digest(same_terms));
  auto new_revision = a;
  new_revision.text.edit->revision = "r2";
  EXPECT_NE(digest(a), digest(new_revision));
  auto refused = a;
  refused.text.edit->refused = "no";
  EXPECT_NE(digest(a), digest(refused));
  // The copies were made earlier and keep their terms, so this compares a text without terms to
  // one with them.
  a.text.edit.reset();
  EXPECT_NE(digest(a), digest(same_terms));
}

} // namespace
} // namespace terminal_host::files
