// The jobs the areas declare are the jobs a worker started from the built server program serves:
// each, asked of a real worker, is answered by the job itself, never as a job the worker does not
// know.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "apps/server/terminal_host/daemon/worker_jobs.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/stuck_repository.h"

namespace terminal_host::test {
namespace repository_worker_jobs_test {

namespace worker = repository::worker;

// The last line a worker answers `job` with, asked with an empty request, which no job takes
// for work: each answers that it could not read it.
std::string answer_of(const worker::Job &job) {
  std::string last;
  const core::Status ran = test::await(worker::run(job, "{}", {}, [&](std::string_view line) {
    last = line;
    return line.starts_with("{\"more\"") ? worker::Taken::more : worker::Taken::last;
  }));
  EXPECT_TRUE(ran.ok()) << job.name << ": " << (ran.ok() ? "" : ran.error().report());
  return last;
}

void never_runs(std::string_view, const std::atomic<bool> &, const worker::Send &) {}

TEST(RepositoryWorkerJobs, ARealWorkerAnswersEveryDeclaredJobAsItsOwn) {
  std::set<std::string_view> names;
  for (const worker::Job *job : daemon::kRepositoryJobs) {
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(names.insert(job->name).second) << "two jobs are named " << job->name;
  }

  Workers workers(std::chrono::milliseconds{5000});
  // What a job no list declares is answered with: the answer no declared job may get.
  const worker::Job undeclared{"no-area-declares-this", never_runs};
  const std::string unknown = answer_of(undeclared);
  ASSERT_TRUE(unknown.starts_with("{\"failed\"")) << unknown;

  for (const worker::Job *job : daemon::kRepositoryJobs) {
    const std::string answer = answer_of(*job);
    EXPECT_TRUE(answer.starts_with("{\"failed\"") || answer.starts_with("{\"done\""))
        << job->name << ": " << answer;
    EXPECT_NE(answer, unknown) << job->name;
  }
}

} // namespace repository_worker_jobs_test
} // namespace terminal_host::test
