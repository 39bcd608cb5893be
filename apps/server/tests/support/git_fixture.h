#pragma once
// Repositories made with the git program in a fresh folder, for tests: HOME, the global and
// system configuration isolated, names and dates fixed, so every run makes the same commits.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace host_test {

class GitFixture {
public:
  // Sets the isolating variables for the whole test process (the git library reads them too).
  GitFixture();
  GitFixture(const GitFixture &) = delete;
  ~GitFixture();

  const std::filesystem::path &folder() const { return folder_; }
  // Runs `sh -c "git <args>"` in `where` (relative to folder(), or absolute) and gives what it
  // printed on standard output; a failure fails the test.
  std::string git(const std::string &args, const std::filesystem::path &where = ".");
  // Runs a shell command line in folder(); a failure fails the test.
  std::string sh(const std::string &line);
  // Writes a file beneath folder(), making its folders.
  void write(const std::filesystem::path &relative, const std::string &content);

private:
  std::filesystem::path folder_;
  // HOME and XDG_CONFIG_HOME as they were, put back when the fixture goes: the home it made is
  // removed with it, and later tests (a login shell) must not be sent there.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The rows of `git ... --numstat` output by path: the added and removed counts as git prints
// them ("-" for a binary file). Lines that are not rows (a commit id) are skipped.
std::map<std::string, std::pair<std::string, std::string>> numstat_rows(const std::string &output);

// A fast-import stream of `count` commits on three branches, oldest first, starting at mark
// `first`: merges every seventh commit, an octopus every 50th, three commits per second so
// that many share a commit time, and an annotated tag. Commit k's time never precedes its
// parents'.
std::string history_stream(int first, int count);

} // namespace host_test
