// The local-state work every new shell pays: reading the shell identity, building its
// environment with an unchanged generated gitconfig, and one durable state-file replacement
// (two flushes to disk; the figure is the disk's, not the code's).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "client/shell_identity/shell_identity.h"
#include "client/storage/atomic_write.h"

namespace {

// Each benchmark makes its own Folder, a temporary directory deleted when the benchmark function
// returns, and prepares its input there before the loop, outside the timing. The identity
// benchmarks first write the settings file that ShellIdentity::load is then pointed at; the last
// one writes a single file over and over.
class Folder {
public:
  Folder() {
    std::string pattern = std::filesystem::temp_directory_path() / "shell-start-bench-XXXXXX";
    // mkdtemp fills in the X's in the pattern's own buffer, so path is taken only afterwards; on
    // failure it stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

void write_identity(const std::filesystem::path &folder) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before load runs.
  std::ofstream(folder / "shell-identity.yaml") << "ssh_key: ~/.ssh/id_host\n"
                                                   "own_gh_login: true\n"
                                                   "own_claude_code_login: true\n"
                                                   "git:\n"
                                                   "  name: Ada Lovelace\n"
                                                   "  email: ada@example.com\n";
}

void BM_LoadShellIdentity(benchmark::State &state) {
  Folder folder;
  write_identity(folder.path);
  for (auto _ : state) {
    auto identity = shell_identity::ShellIdentity::load(folder.path);
    // SkipWithError does not leave the body; the loop stops at its next check.
    if (!identity.ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(identity);
  }
}
BENCHMARK(BM_LoadShellIdentity);

void BM_ShellEnvironmentUnchangedGitconfig(benchmark::State &state) {
  Folder folder;
  write_identity(folder.path);
  const auto identity = shell_identity::ShellIdentity::load(folder.path);
  const std::filesystem::path home = "/home/ada";
  (void)identity->environment(folder.path, home); // writes gitconfig once
  for (auto _ : state) {
    auto env = identity->environment(folder.path, home);
    if (!env.ok()) state.SkipWithError("environment failed");
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_ShellEnvironmentUnchangedGitconfig);

void BM_AtomicWrite4KiB(benchmark::State &state) {
  Folder folder;
  const std::string content(4096, 'x');
  for (auto _ : state) {
    // The folder starts empty, so the first pass creates state.json and later passes replace it.
    auto written = storage::atomic_write(folder.path / "state.json", content);
    if (!written.ok()) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_AtomicWrite4KiB)->Unit(benchmark::kMillisecond);

} // namespace
