#pragma once
// Repositories for the workflow source tests: an empty one, and a small Temporal Go project (a
// module that requires the SDK, a worker that imports it and a helper file).

#include <filesystem>
#include <string>

#include "apps/server/tests/support/git_fixture.h"

namespace host_test {

inline const std::string kTemporalGoWorker =
    "package app\n\nimport \"go.temporal.io/sdk/worker\"\n\nvar _ = worker.New\n";

// Makes the folder `relative` beneath the fixture's folder an empty repository; its path with
// every link resolved, as the code under test reports folders.
inline std::filesystem::path repository(GitFixture &fixture, const std::filesystem::path &relative) {
  const std::filesystem::path path = std::filesystem::canonical(fixture.folder()) / relative;
  std::filesystem::create_directories(path);
  fixture.git("init -q", path);
  return path;
}

// The project as the first commit of a new repository `relative` (go.mod, worker.go, util.go
// holding "package app\n"); the repository's resolved path.
inline std::filesystem::path temporal_go_repository(GitFixture &fixture,
                                                    const std::filesystem::path &relative) {
  const std::filesystem::path repo = repository(fixture, relative);
  fixture.write(relative / "go.mod", "module example.com/app\n\nrequire go.temporal.io/sdk v1.25.0\n");
  fixture.write(relative / "worker.go", kTemporalGoWorker);
  fixture.write(relative / "util.go", "package app\n");
  fixture.git("add -A && git commit -q -m first", repo);
  return repo;
}

} // namespace host_test
