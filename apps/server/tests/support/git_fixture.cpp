/*
 * Prepares a temporary folder and a process-wide environment in which git commands give repeatable
 * results, and runs those commands through the shell. The constructor must come before any git
 * call, since it sets the variables that the child processes inherit. Two free functions stand
 * apart from the fixture: one parses numstat output, the other generates input for git
 * fast-import.
 */
#include "apps/server/tests/support/git_fixture.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace host_test {

namespace fs = std::filesystem;

GitFixture::GitFixture() {
  std::string pattern = (fs::temp_directory_path() / "git-fixture-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  fs::create_directories(folder_ / "home");
  const std::string home = (folder_ / "home").string();
  // Read before the overwriting below; nullopt records a variable that was unset, which the
  // destructor unsets again instead of leaving it empty.
  for (const char *name : {"HOME", "XDG_CONFIG_HOME"}) {
    const char *value = std::getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Tester", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "tester@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Tester", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "tester@example.com", 1);
  ::setenv("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z", 1);
  ::setenv("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z", 1);
  // Inherited values of these would point git at another repository or index, or past the
  // .gitconfig written below.
  for (const char *name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_GLOBAL"}) {
    ::unsetenv(name);
  }
  std::ofstream(folder_ / "home" / ".gitconfig")
      << "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n";
}

GitFixture::~GitFixture() {
  for (const auto &[name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string GitFixture::sh(const std::string &line) {
  const std::string command = "cd '" + folder_.string() + "' && " + line;
  FILE *pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << line;
    return out;
  }
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  // The output is read to its end first: closing the pipe early could kill a command still
  // writing. pclose then waits for the command and gives its status.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << line;
  return out;
}

std::string GitFixture::git(const std::string &args, const fs::path &where) {
  // An absolute `where` replaces folder_ in the `/` operator, so both kinds of path work.
  return sh("cd '" + (folder_ / where).string() + "' && git " + args);
}

void GitFixture::write(const fs::path &relative, const std::string &content) {
  const fs::path path = folder_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::map<std::string, std::pair<std::string, std::string>> numstat_rows(const std::string &output) {
  std::map<std::string, std::pair<std::string, std::string>> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find('\t');
    // "3\t1\ta.txt" gives rows["a.txt"] = {"3", "1"}. The path is all that follows the second tab.
    const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    rows[line.substr(second + 1)] = {line.substr(0, first), line.substr(first + 1, second - first - 1)};
  }
  return rows;
}

std::string history_stream(int first, int count) {
  std::ostringstream out;
  std::vector<int> tip(3, 0);
  for (int k = first; k < first + count; ++k) {
    // For k = 1 to 7 the branches are 1, 2, 1, 2, 1, 2, 0. Commit 7 thus opens branch 0 from
    // commit 6 and merges commit 5, the tip of branch 1.
    const int branch = (k * 7 / 5) % 3;
    out << "commit refs/heads/b" << branch << "\nmark :" << k << "\n"
        << "committer C <c@example.com> " << 1'700'000'000 + k / 3 << " +0000\n";
    const std::string message = "c" + std::to_string(k);
    out << "data " << message.size() << "\n" << message << "\n";
    if (k == 1 && first == 1) {
      // The root.
    } else {
      const int parent = tip[branch] ? tip[branch] : k - 1;
      if (tip[branch] == 0 && first > 1) {
        // A later import continues each branch from where the earlier one left it.
        out << "from refs/heads/b" << branch << "^0\n";
      } else {
        out << "from :" << parent << "\n";
      }
      // A tip of 0 means this stream has no commit on that branch yet, and the parent must not be
      // named twice.
      if (k % 7 == 0 && tip[(branch + 1) % 3] && tip[(branch + 1) % 3] != parent) {
        out << "merge :" << tip[(branch + 1) % 3] << "\n";
      }
      if (k % 50 == 0 && tip[(branch + 2) % 3] && tip[(branch + 2) % 3] != parent) {
        out << "merge :" << tip[(branch + 2) % 3] << "\n";
      }
    }
    out << "\n";
    tip[branch] = k;
    if (k == first + count / 2) {
      out << "tag v" << k << "\nfrom :" << k
          << "\ntagger T <t@example.com> 1700000000 +0000\ndata 2\nt\n\n";
    }
  }
  return out.str();
}

} // namespace host_test
