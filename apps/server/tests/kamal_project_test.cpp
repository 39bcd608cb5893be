// Which folder is a terminal's Kamal project: the climb towards the repository root, its limit of
// 32 folders, and which config entries count; and which program runs kamal for a project.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "apps/server/terminal_host/kamal/project.h"
#include "apps/server/tests/support/fake_tools.h"

namespace terminal_host::kamal {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created first, because an ofstream does not create them and would
// fail without a word. The stream is a temporary, so the file is flushed and closed before the
// function returns and the code under test sees its full text.
void write(const fs::path &path, const std::string &text = "service: web\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A .git folder holding a HEAD file is all the repository these cases have; git itself is not run.
void make_repository(const fs::path &folder) {
  write(folder / ".git/HEAD", "ref: refs/heads/main\n");
}

// Appends one folder per level and returns the deepest: deep(t / "repo", 3) creates and gives
// repo/d0/d1/d2. The start folder is therefore exactly `levels` steps above the result.
fs::path deep(fs::path from, int levels) {
  for (int i = 0; i < levels; ++i) from /= "d" + std::to_string(i);
  fs::create_directories(from);
  return from;
}

struct ProjectCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits or underscores, as googletest demands.
  const char *name;
  // Builds the tree under the temporary folder; gives the folder looked from and the answer.
  std::function<std::pair<fs::path, std::optional<fs::path>>(const fs::path &)> build;
};

class KamalProject : public ::testing::TestWithParam<ProjectCase> {};

TEST_P(KamalProject, FindsTheProjectOrNone) {
  host_test::FakeTools temp;
  // The tree is built inside the test body, so each case gets a temporary folder of its own and
  // sees nothing of the others' files.
  const auto [from, expected] = GetParam().build(temp.folder());
  EXPECT_EQ(project(from), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, KamalProject,
    ::testing::Values(
        ProjectCase{"OwnConfigOutsideARepository",
                    [](const fs::path &t) {
                      write(t / "app/config/deploy.yml");
                      // No .git exists in this tree: the folder looked from counts by its own
                      // config alone.
                      return std::pair{t / "app", std::optional(t / "app")};
                    }},
        ProjectCase{"OwnConfigWithATrailingSlash",
                    [](const fs::path &t) {
                      write(t / "app/config/deploy.yml");
                      // As paths, "app/" and "app" compare unequal, since the trailing slash adds
                      // an empty last element. The case passes only if the answer comes back
                      // without the slash.
                      return std::pair{t / "app/", std::optional(t / "app")};
                    }},
        ProjectCase{"ThreeBelowTheRoot",
                    [](const fs::path &t) {
                      make_repository(t / "repo");
                      write(t / "repo/config/deploy.yml");
                      return std::pair{deep(t / "repo", 3), std::optional(t / "repo")};
                    }},
        ProjectCase{"BelowAConfigWithoutRepository",
                    [](const fs::path &t) {
                      write(t / "app/config/deploy.yml");
                      // The same depth as in the case before, but without a .git above: a config
                      // in a parent folder is then not taken.
                      return std::pair{deep(t / "app", 3), std::optional<fs::path>()};
                    }},
        ProjectCase{"NothingAboveTheRoot",
                    [](const fs::path &t) {
                      // This config lies one folder above the repository root, so finding it would
                      // mean that the climb went past the root.
                      write(t / "config/deploy.yml");
                      make_repository(t / "repo");
                      return std::pair{t / "repo", std::optional<fs::path>()};
                    }},
        ProjectCase{"ThirtyOneBelowTheRoot",
                    [](const fs::path &t) {
                      make_repository(t / "repo");
                      write(t / "repo/config/deploy.yml");
                      // The start folder counts towards the limit: d30 up to d0 are 31 folders and
                      // repo is the 32nd, the last one still looked at.
                      return std::pair{deep(t / "repo", 31), std::optional(t / "repo")};
                    }},
        ProjectCase{"ThirtyTwoBelowTheRoot",
                    [](const fs::path &t) {
                      make_repository(t / "repo");
                      write(t / "repo/config/deploy.yml");
                      // One level more makes repo the 33rd folder, just out of reach, although it
                      // has both the .git and the config.
                      return std::pair{deep(t / "repo", 32), std::optional<fs::path>()};
                    }},
        ProjectCase{"OnlyAnotherDeployFile",
                    [](const fs::path &t) {
                      write(t / "app/config/deploy.production.yml");
                      return std::pair{t / "app", std::optional(t / "app")};
                    }},
        ProjectCase{"OnlyALinkedDeployFile",
                    [](const fs::path &t) {
                      write(t / "real.yml");
                      fs::create_directories(t / "app/config");
                      // The link's target is a regular file, yet a link under a name other than
                      // deploy.yml does not count. The next case shows that deploy.yml itself may
                      // be a link.
                      fs::create_symlink(t / "real.yml", t / "app/config/deploy.staging.yml");
                      return std::pair{t / "app", std::optional<fs::path>()};
                    }},
        ProjectCase{"DeployYmlLinkedToAFile",
                    [](const fs::path &t) {
                      write(t / "real.yml");
                      fs::create_directories(t / "app/config");
                      fs::create_symlink(t / "real.yml", t / "app/config/deploy.yml");
                      return std::pair{t / "app", std::optional(t / "app")};
                    }},
        ProjectCase{"DeployYmlAFolderBesideAnotherFile",
                    [](const fs::path &t) {
                      // A folder named deploy.yml is no config, but it must not end the search
                      // either: the regular file beside it still makes this a project. That file
                      // also shows that the .yaml ending is accepted.
                      fs::create_directories(t / "app/config/deploy.yml");
                      write(t / "app/config/deploy.eu.yaml");
                      return std::pair{t / "app", std::optional(t / "app")};
                    }},
        ProjectCase{"DeployYmlOnlyAFolder",
                    [](const fs::path &t) {
                      fs::create_directories(t / "app/config/deploy.yml");
                      return std::pair{t / "app", std::optional<fs::path>()};
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KamalProgram, TheProjectsOwnRegularFileElseTheHostsKamal) {
  host_test::FakeTools temp;
  const fs::path app = temp.folder() / "app";
  EXPECT_EQ(project_program(app), std::nullopt);
  // A folder at bin/kamal is not a program to run, so the answer stays empty, just as when nothing
  // is there.
  fs::create_directories(app / "bin/kamal");
  EXPECT_EQ(project_program(app), std::nullopt);
  // The folder has to go first, since a file cannot be opened for writing under the name of an
  // existing folder.
  fs::remove(app / "bin/kamal");
  // A file made by ofstream gets no execute permission, so the expectation below pins down that
  // being a regular file is enough.
  write(app / "bin/kamal", "not executable");
  EXPECT_EQ(project_program(app), app / "bin/kamal");
}

} // namespace
} // namespace terminal_host::kamal
