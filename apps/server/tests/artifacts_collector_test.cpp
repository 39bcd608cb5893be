// Collecting a run's declared results from a real folder tree, and reading them back.

#include "apps/server/terminal_host/artifacts/artifacts.h"
#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "apps/server/tests/support/pty_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace terminal_host::artifacts {
namespace {

namespace fs = std::filesystem;
using core::execution::ArtifactKind;
using core::execution::ArtifactManifest;
using core::execution::ArtifactRequest;
using core::execution::ArtifactStatus;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string status_name(ArtifactStatus s) {
  static const char* names[] = {"available", "missing", "incomplete", "rejected", "expired"};
  return names[static_cast<int>(s)];
}

// A run's folder, and the folder it ran in with a file, a link, a pipe, a nested folder and a
// file of 100,000 bytes.
struct Tree {
  test::TempFolder temp;
  fs::path run = temp.path() / "run";
  fs::path work = temp.path() / "work";
  std::string big = std::string(100000, 'x');

  Tree() {
    fs::create_directories(run);
    fs::create_directories(work / "nested" / "deeper");
    write_file(work / "report.txt", "hello");
    write_file(work / "nested" / "B", "b");
    write_file(work / "nested" / "a", "a");
    write_file(work / "nested" / "deeper" / "c", "c");
    for (int i = 0; i < 1000; ++i)
      big[i * 100] = static_cast<char>('a' + i % 26);
    write_file(work / "big.bin", big);
    fs::create_symlink(work / "report.txt", work / "link");
    ::mkfifo((work / "pipe").c_str(), 0600);
    fs::create_directories(work / "holds_pipe");
    ::mkfifo((work / "holds_pipe" / "p").c_str(), 0600);
    fs::create_directories(work / "holds_link");
    write_file(work / "holds_link" / "a", "a");
    fs::create_symlink("/etc", work / "holds_link" / "b");
  }
};

TEST(ArtifactCollector, RootsOfEveryKind) {
  Tree tree;
  const std::size_t before = open_descriptors();
  const std::vector<ArtifactRequest> requests = {
      {"report.txt"},          {"./nested/"},      {"link"},
      {"pipe"},                {"holds_pipe"},
      {"holds_link"},          {"gone", false},    {"big.bin"},
      {"report.txt/inner"},    {(tree.work / "nested" / "a").string()},
  };
  const ArtifactManifest m = collect(tree.run, tree.work, requests, 1000);
  EXPECT_EQ(open_descriptors(), before);

  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& root : m.roots)
    roots.emplace_back(status_name(root.status), root.detail.value_or(""));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"available", ""},
      {"available", ""},
      {"rejected", "open declared result link"},
      {"incomplete", "artifact is not a regular file or directory"},
      {"incomplete", "artifact is not a regular file or directory"},
      {"rejected", "open artifact entry holds_link/b"},
      {"missing", "open declared result gone"},
      {"available", ""},
      {"rejected", "open declared result report.txt/inner"},
      // /tmp and what is above the temporary folder may be links on some hosts; the status
      // is whatever the components are, never a followed link.
      {m.roots[9].status == ArtifactStatus::Available ? "available" : "rejected",
       m.roots[9].detail.value_or("")},
  };
  EXPECT_EQ(roots, expected);
  EXPECT_EQ(m.roots[0].target, "report.txt");
  EXPECT_EQ(m.roots[1].target, "nested");
  EXPECT_EQ(m.expires_at_ms, 1000 + 2'592'000'000ull);
  EXPECT_FALSE(m.complete); // the required link and the rest
  ASSERT_TRUE(m.validate().ok()) << m.validate().error().message();

  // Members in byte order of their names, a folder before what it holds; what was collected of
  // a root before it failed stays listed.
  std::vector<std::string> paths;
  for (const auto& e : m.entries)
    paths.push_back(e.path);
  const std::vector<std::string> want = {
      "report.txt", "nested", "nested/B", "nested/a", "nested/deeper", "nested/deeper/c",
      "holds_pipe", "holds_link", "holds_link/a", "big.bin"};
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 10), want);
  EXPECT_EQ(m.entries[0].sha256,
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(m.entries[1].kind, ArtifactKind::Directory);

  // The big file comes back in two chunks; the end gives nothing, one past it an error.
  const std::uint32_t big = m.entries[9].id;
  auto first = read(tree.run, m, big, 0, 2000);
  auto second = read(tree.run, m, big, 65536, 2000);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), 65536u);
  EXPECT_EQ(second->size(), 34464u);
  EXPECT_EQ(*first + *second, tree.big);
  EXPECT_EQ(*read(tree.run, m, big, 100000, 2000), "");
  const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::string>> refused =
      {{big, 100001, 2000, "artifact offset exceeds file size"},
       {m.entries[1].id, 0, 2000, "artifact file does not exist"},
       {999, 0, 2000, "artifact file does not exist"},
       {big, 0, m.expires_at_ms, "collected artifacts have expired"}};
  for (const auto& [id, offset, now, message] : refused) {
    auto chunk = read(tree.run, m, id, offset, now);
    ASSERT_FALSE(chunk.ok()) << message;
    EXPECT_EQ(chunk.error().message(), message);
  }
  EXPECT_EQ(open_descriptors(), before);

  // A snapshot replaced by a link, or changed in size, is refused.
  const fs::path snapshot = tree.run / "artifacts" / (std::to_string(big) + ".bin");
  write_file(snapshot, "short");
  EXPECT_EQ(read(tree.run, m, big, 0, 2000).error().message(), "artifact snapshot size has changed");
  fs::remove(snapshot);
  fs::create_symlink(tree.work / "big.bin", snapshot);
  EXPECT_EQ(read(tree.run, m, big, 0, 2000).error().message(),
            "open artifact without following links");
}

TEST(ArtifactCollector, FailuresOfTheWholeCollection) {
  Tree tree;
  // A run folder that already holds "artifacts" fails every root with that cause.
  fs::create_directories(tree.run / "artifacts");
  auto m = collect(tree.run, tree.work, {{"report.txt"}, {"gone", false}}, 5);
  ASSERT_EQ(m.roots.size(), 2u);
  for (const auto& root : m.roots) {
    EXPECT_EQ(root.status, ArtifactStatus::Incomplete);
    EXPECT_TRUE(root.detail->starts_with("create the private artifact snapshot directory: "))
        << *root.detail;
  }
  // An empty list still makes the folder and is complete.
  fs::remove_all(tree.run / "artifacts");
  m = collect(tree.run, tree.work, {}, 5);
  EXPECT_TRUE(m.complete);
  EXPECT_TRUE(fs::is_directory(tree.run / "artifacts"));
}

// A file whose bytes differ from what its status said while it was copied: the kernel's own
// files report no size and then give bytes.
TEST(ArtifactCollector, AChangedFileIsNotAvailable) {
  Tree tree;
  const auto m = collect(tree.run, "/proc/self", {{"stat"}}, 5);
  ASSERT_EQ(m.roots.size(), 1u);
  EXPECT_EQ(m.roots[0].status, ArtifactStatus::Incomplete);
  EXPECT_EQ(m.roots[0].detail, "artifact changed while being collected");
  EXPECT_TRUE(m.entries.empty());
  EXPECT_FALSE(fs::exists(tree.run / "artifacts" / "0.bin")); // its snapshot is removed
}

TEST(ArtifactCollector, Limits) {
  Tree tree;
  fs::path deep = tree.work / "deep";
  for (int i = 0; i <= 33; ++i)
    deep /= "d";
  fs::create_directories(deep);
  fs::create_directories(tree.work / "many");
  for (int i = 0; i < 200; ++i)
    write_file(tree.work / "many" / std::to_string(i), "");
  // A detail cut to 512 characters: a member name of 255 three-byte characters, twice.
  std::string name;
  for (int i = 0; i < 85; ++i)
    name += "\xe2\x82\xac";
  fs::create_directories(tree.work / "long" / name / name / name);
  fs::create_symlink("/", tree.work / "long" / name / name / name / "x");
  const auto m = collect(tree.run, tree.work, {{"deep"}, {"many"}, {"long"}}, 5);
  EXPECT_EQ(m.roots[0].detail, "artifact directory nesting exceeds 32");
  EXPECT_EQ(m.roots[1].detail, "artifact snapshot exceeds 128 entries");
  EXPECT_EQ(m.entries.size(), 128u);
  // The third root finds no room left among the entries.
  EXPECT_EQ(m.roots[2].detail, "artifact snapshot exceeds 128 entries");
}

TEST(NoFollow, OpensComponentByComponent) {
  Tree tree;
  const std::size_t before = open_descriptors();
  const auto open = [&](std::vector<std::string> parts, bool directory) -> std::string {
    const int raw = ::open(tree.work.c_str(), O_RDONLY | O_CLOEXEC);
    auto fd = no_follow::open_within(storage::UniqueFd(raw), parts, directory);
    if (fd.ok()) return "ok";
    const auto code = fd.error().system_error();
    return code ? code.message() : fd.error().message();
  };
  EXPECT_EQ(open({"nested", "deeper", "c"}, false), "ok");
  EXPECT_EQ(open({"nested", "deeper"}, true), "ok");
  EXPECT_EQ(open({"link"}, false), std::error_code(ELOOP, std::system_category()).message());
  EXPECT_EQ(open({"report.txt", "x"}, false),
            std::error_code(ENOTDIR, std::system_category()).message());
  EXPECT_EQ(open({"report.txt"}, true), std::error_code(ENOTDIR, std::system_category()).message());
  EXPECT_EQ(open({"pipe"}, false), "ok"); // never waits for a writer
  EXPECT_EQ(open({"gone"}, false), std::error_code(ENOENT, std::system_category()).message());
  auto zero = no_follow::open_at(AT_FDCWD, std::string("a\0b", 3), false);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "a name holds a zero byte");
  EXPECT_EQ(zero.error().system_error(), std::errc::invalid_argument);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(NoFollow, OpensTheFolderOfAPathsLastNameBeneathItsStart) {
  Tree tree;
  const std::size_t before = open_descriptors();
  // From a folder opened only for lookups, as the worktree readers hold theirs.
  const storage::UniqueFd top(::open(tree.work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  const std::string beneath = "a path must name a file beneath its folder";
  const std::string not_folder = std::error_code(ENOTDIR, std::system_category()).message();
  struct Case {
    std::string path;
    std::string outcome; // the last name when it opens, else the error
  };
  for (const Case &c : std::vector<Case>{
           {"report.txt", "report.txt"},
           {"nested/deeper/c", "c"},
           {"holds_link/b/passwd", not_folder}, // a link to a folder is no folder here
           {"report.txt/x", not_folder},
           {"../work/report.txt", beneath},
           {"nested/../report.txt", beneath},
           {"./report.txt", beneath},
           {"nested//a", beneath},
           {"nested/", beneath},
           {"", beneath},
       }) {
    std::string name;
    auto parent = no_follow::open_parent(top.get(), c.path, name);
    if (!parent) {
      const auto code = parent.error().system_error();
      EXPECT_EQ(code && code != std::errc::invalid_argument ? code.message() : parent.error().message(),
                c.outcome)
          << c.path;
      continue;
    }
    EXPECT_EQ(name, c.outcome) << c.path;
    struct stat st {};
    EXPECT_EQ(::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << c.path;
  }
  EXPECT_EQ(open_descriptors(), before + 1);
}

} // namespace
} // namespace terminal_host::artifacts
