// The first page of a long history: reading the refs, walking the first 200 commits in date
// order and laying out their lanes, on generated repositories of 70,000 and 1,000,000 commits
// (three long branches with merges), each with and without a commit-graph, beside git drawing
// the same first 200 rows (`git log --graph --date-order --oneline | head -200`) in the same
// run. Also the memory of a fully walked history's commit store and lane marks, and the shared
// index on 10,000 and 70,000 commits: getting ready (refs and the first 4096 rows laid out), the
// whole walk, a deep page of 200 rows and a find over the whole history (also on 1,000,000); and
// a refresh that puts 10,000 new commits on top of a walked 1,000,000-commit index, up to the
// raise of its change signal; and the first page of a repository of 1,000,000 refs. The index
// reads its repository in repository workers: getting ready and the whole walk are measured with
// its jobs in the calling thread (worker 0) and in workers started from the built server program
// (worker 1), beside the same work done with one walker kept in the calling thread from chunk to
// chunk (the "Kept" cases), as the index did before its reads went to workers.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/git/lazy_walk.h"
#include "apps/server/terminal_host/git/refs.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/tests/support/await.h"
#include "graph-lanes/commits.h"
#include "graph-lanes/layout.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host;
using Commits = graph_lanes::index::Commits<git::ObjectId>;

void run(const std::string& line) {
  if (std::system(line.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", line.c_str());
}

// Makes "repo" in `folder`: `count` commits by git fast-import, with `graph` a commit-graph.
void make_repository(const fs::path& folder, int count, bool graph) {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("HOME", folder.c_str(), 1);
  {
    std::ofstream out(folder / "stream");
    int tip[3] = {0, 0, 0};
    for (int k = 1; k <= count; ++k) {
      const int branch = (k * 7 / 5) % 3;
      const std::string message = "commit " + std::to_string(k);
      out << "commit refs/heads/b" << branch << "\nmark :" << k
          << "\ncommitter C <c@example.com> " << 1'600'000'000 + k * 60 << " +0000\ndata "
          << message.size() << "\n"
          << message << "\n";
      if (k > 1) out << "from :" << (tip[branch] ? tip[branch] : k - 1) << "\n";
      const int other = tip[(branch + 1) % 3];
      if (k % 7 == 0 && other && other != tip[branch]) out << "merge :" << other << "\n";
      out << "\n";
      tip[branch] = k;
    }
  }
  run("git init -q '" + (folder / "repo").string() + "' && cd '" + (folder / "repo").string() +
      "' && git fast-import --quiet < ../stream && git symbolic-ref HEAD refs/heads/b0" +
      (graph ? " && git commit-graph write --reachable" : ""));
}

// A repository of `count` commits made once per run with git fast-import; with `graph` a
// commit-graph of every reachable commit is written. With HISTORY_BENCH_REPOS set to a folder,
// the repositories are kept there ("<count>-<graph>/repo") and reused by later runs, since the
// largest takes longer to make than to measure; removing that folder is then the caller's.
fs::path repository(int count, bool graph) {
  // The folders go when the program ends.
  static struct Made : std::map<std::pair<int, bool>, fs::path> {
    ~Made() {
      std::error_code ignored;
      for (const auto& [key, repo] : *this) fs::remove_all(repo.parent_path(), ignored);
    }
  } made;
  const auto key = std::make_pair(count, graph);
  if (made.count(key)) return made[key];
  if (const char* kept = std::getenv("HISTORY_BENCH_REPOS"); kept && *kept) {
    const fs::path folder =
        fs::path(kept) / (std::to_string(count) + "-" + std::to_string(graph ? 1 : 0));
    const fs::path repo = folder / "repo";
    if (fs::exists(folder / "made")) {
      ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
      ::setenv("HOME", folder.c_str(), 1);
      return repo;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    make_repository(folder, count, graph);
    // Marked only once whole, so an interrupted run makes it again.
    std::ofstream(folder / "made").put('\n');
    return repo;
  }
  std::string pattern = (fs::temp_directory_path() / "history-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path folder = pattern;
  make_repository(folder, count, graph);
  return made[key] = folder / "repo";
}

// Both sizes, each with and without a commit-graph; real time, since git runs as a child.
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"commits", "graph"});
  for (const int commits : {70'000, 1'000'000}) {
    for (const int graph : {0, 1}) b->Args({commits, graph});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_FirstPage(benchmark::State& state) {
  const fs::path repo = repository(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto opened = repository::open(repo);
    auto refs = git::refresh::read_refs(opened->get(), {});
    const auto tips = refs->tip_ids();
    auto walker = git::lazy_walk(std::move(*opened), tips);
    Commits commits;
    auto walked = (*walker)->next(200, [&](const git::ObjectId& id, auto parents) {
      commits.push(id, parents);
    });
    graph_lanes::Layout<git::ObjectId> layout;
    layout.extend(commits, 200);
    if (!walked.ok() || *walked != 200) state.SkipWithError("walk failed");
  }
}
BENCHMARK(BM_FirstPage)->Apply(sizes);

void BM_GitLogFirstPage(benchmark::State& state) {
  const fs::path repo = repository(static_cast<int>(state.range(0)), state.range(1) != 0);
  const std::string line = "cd '" + repo.string() +
                           "' && git log --graph --date-order --oneline --branches | head -200 "
                           ">/dev/null";
  for (auto _ : state) run(line);
}
BENCHMARK(BM_GitLogFirstPage)->Apply(sizes);

// Walks the whole history and reports the bytes its commit store and lane marks hold.
void BM_WholeHistoryMemory(benchmark::State& state) {
  const fs::path repo = repository(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    auto opened = repository::open(repo);
    auto refs = git::refresh::read_refs(opened->get(), {});
    auto walker = git::lazy_walk(std::move(*opened), refs->tip_ids());
    Commits commits;
    for (;;) {
      auto walked = (*walker)->next(4096, [&](const git::ObjectId& id, auto parents) {
        commits.push(id, parents);
      });
      if (!walked.ok() || *walked == 0) break;
    }
    graph_lanes::Layout<git::ObjectId> layout;
    layout.extend(commits, commits.count());
    std::uint64_t marks = 0;
    for (const auto& mark : layout.marks) {
      marks += sizeof mark + mark.lanes.slots.capacity() * sizeof(mark.lanes.slots[0]);
    }
    state.counters["commits"] = static_cast<double>(commits.count());
    state.counters["store_MiB"] = static_cast<double>(commits.flat_bytes()) / (1 << 20);
    state.counters["marks_MiB"] = static_cast<double>(marks) / (1 << 20);
  }
}
BENCHMARK(BM_WholeHistoryMemory)
    ->ArgNames({"commits"})
    ->Arg(70'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void walk_index_to(git::index::Index& index, std::uint64_t upto) {
  terminal_host::test::await([](git::index::Index& i, std::uint64_t n) -> boost::asio::awaitable<bool> {
    co_await i.walk_to(n);
    co_return true;
  }(index, upto));
}

// A fresh index of a generated repository with a commit-graph (no registry: each run is new).
std::shared_ptr<git::index::Index> fresh_index(const fs::path& repo, git::index::Loop loop) {
  auto opened = repository::open(repo);
  return std::make_shared<git::index::Index>(std::move(loop), repo, std::vector<std::string>{},
                                             git_repository_path(opened->get()));
}

void index_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"commits"})->Arg(10'000)->Arg(70'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Both sizes, with the index's jobs in the calling thread (0) or in workers (1).
void apart_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"commits", "worker"});
  for (const int commits : {10'000, 70'000}) {
    for (const int apart : {0, 1}) b->Args({commits, apart});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Workers from the built server program while it lives, when `apart`; kept between runs.
struct Workers {
  explicit Workers(bool apart) {
    repository::worker::Settings settings;
    if (apart) settings.program = CALLOVERDINE_SERVER_PROGRAM;
    repository::worker::configure(settings);
  }
  ~Workers() { repository::worker::configure({}); }
};

// What the index did with one walker kept between chunks: the refs, then the first `upto`
// commits walked in chunks of 4096 and laid out chunk by chunk.
std::uint64_t kept_walk(const fs::path& repo, std::uint64_t upto) {
  auto opened = repository::open(repo);
  auto refs = git::refresh::read_refs(opened->get(), {});
  auto walker = git::lazy_walk(std::move(*opened), refs->tip_ids());
  Commits commits;
  graph_lanes::Layout<git::ObjectId> layout;
  while (commits.count() < upto) {
    auto walked = (*walker)->next(git::index::kChunk, [&](const git::ObjectId& id, auto parents) {
      commits.push(id, parents);
    });
    layout.extend(commits, commits.count());
    if (!walked.ok() || *walked < git::index::kChunk) break;
  }
  return commits.count();
}

void BM_KeptReady(benchmark::State& state) {
  const fs::path repo = repository(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    if (kept_walk(repo, git::index::kChunk) != git::index::kChunk) state.SkipWithError("not ready");
  }
}
BENCHMARK(BM_KeptReady)->Apply(index_sizes);

void BM_IndexReady(benchmark::State& state) {
  const fs::path repo = repository(static_cast<int>(state.range(0)), true);
  const Workers workers(state.range(1) != 0);
  boost::asio::thread_pool blocking(2);
  for (auto _ : state) {
    auto index = fresh_index(repo, {blocking.get_executor(), blocking.get_executor()});
    if (terminal_host::test::await(index->ready())) state.SkipWithError("not ready");
    walk_index_to(*index, 1); // the first page's chunk
  }
  blocking.join();
}
BENCHMARK(BM_IndexReady)->Apply(apart_sizes);

void BM_KeptWholeWalk(benchmark::State& state) {
  const fs::path repo = repository(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    if (kept_walk(repo, static_cast<std::uint64_t>(state.range(0))) !=
        static_cast<std::uint64_t>(state.range(0))) {
      state.SkipWithError("walk cut short");
    }
  }
}
BENCHMARK(BM_KeptWholeWalk)->Apply(index_sizes);
BENCHMARK(BM_KeptWholeWalk)
    ->ArgNames({"commits"})
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_IndexWholeWalk(benchmark::State& state) {
  const fs::path repo = repository(static_cast<int>(state.range(0)), true);
  const Workers workers(state.range(1) != 0);
  boost::asio::thread_pool blocking(2);
  for (auto _ : state) {
    auto index = fresh_index(repo, {blocking.get_executor(), blocking.get_executor()});
    terminal_host::test::await(index->ready());
    walk_index_to(*index, state.range(0));
    if (index->standing({}).walked != static_cast<std::uint64_t>(state.range(0))) {
      state.SkipWithError("walk cut short");
    }
  }
  blocking.join();
}
BENCHMARK(BM_IndexWholeWalk)->Apply(apart_sizes);
BENCHMARK(BM_IndexWholeWalk)
    ->ArgNames({"commits", "worker"})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// 200 rows from the middle of a walked history, replayed from the nearest mark.
void BM_IndexDeepPage(benchmark::State& state) {
  const fs::path repo = repository(static_cast<int>(state.range(0)), true);
  boost::asio::thread_pool blocking(2);
  auto index = fresh_index(repo, {blocking.get_executor(), blocking.get_executor()});
  terminal_host::test::await(index->ready());
  walk_index_to(*index, state.range(0));
  const std::uint64_t from = static_cast<std::uint64_t>(state.range(0)) / 2 + 100;
  for (auto _ : state) {
    auto laid = index->with_state([&](git::index::State& s) { return s.lay_out(from, 200); });
    benchmark::DoNotOptimize(laid);
  }
  blocking.join();
}
BENCHMARK(BM_IndexDeepPage)->Apply(index_sizes)->Unit(benchmark::kMicrosecond);

// A six-digit prefix of the oldest commit, matched over the whole walked history.
void BM_IndexFind(benchmark::State& state) {
  const fs::path repo = repository(static_cast<int>(state.range(0)), true);
  boost::asio::thread_pool blocking(2);
  auto index = fresh_index(repo, {blocking.get_executor(), blocking.get_executor()});
  terminal_host::test::await(index->ready());
  walk_index_to(*index, state.range(0));
  const std::string last = index->with_state([](git::index::State& s) {
    return s.commits.node(s.commits.count() - 1).id.hex().substr(0, 6);
  });
  for (auto _ : state) {
    auto found = terminal_host::test::await(index->find(last, [] { return true; }));
    if (!found || found->found.empty()) state.SkipWithError("not found");
  }
  blocking.join();
}
BENCHMARK(BM_IndexFind)->Apply(index_sizes);
BENCHMARK(BM_IndexFind)->ArgNames({"commits"})->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The commit `rev` names in `repo`, in full.
std::string rev_parse(const fs::path& repo, const std::string& rev) {
  std::string id(41, '\0');
  FILE* pipe = ::popen(("git -C '" + repo.string() + "' rev-parse " + rev).c_str(), "r");
  if (pipe == nullptr || std::fgets(id.data(), static_cast<int>(id.size()), pipe) == nullptr) {
    std::abort();
  }
  ::pclose(pipe);
  return id.substr(0, 40);
}

// A repository of 10,000 commits with a commit-graph and `refs` more branches packed beside its
// own, each at one of its three branch tips in turn; made once per run (or kept as above).
fs::path many_refs(int refs) {
  static std::map<int, fs::path> made;
  if (made.count(refs)) return made[refs];
  const fs::path repo = repository(10'000, true);
  const fs::path copy = repo.parent_path() / ("refs-" + std::to_string(refs));
  const fs::path marked = copy / "made";
  if (!fs::exists(marked)) {
    std::error_code ignored;
    fs::remove_all(copy, ignored);
    run("git clone -q --bare --no-local '" + repo.string() + "' '" + copy.string() + "/repo'" +
        " && git -C '" + copy.string() + "/repo' commit-graph write --reachable" +
        " && git -C '" + copy.string() + "/repo' pack-refs --all");
    std::vector<std::string> lines;
    {
      std::ifstream in(copy / "repo/packed-refs");
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#' && line[0] != '^') lines.push_back(line);
      }
    }
    const std::string tips[3] = {rev_parse(copy / "repo", "b0"), rev_parse(copy / "repo", "b1"),
                                 rev_parse(copy / "repo", "b2")};
    char name[32];
    for (int i = 0; i < refs; ++i) {
      std::snprintf(name, sizeof name, "refs/heads/r%07d", i);
      lines.push_back(tips[i % 3] + " " + name);
    }
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return a.substr(41) < b.substr(41);
    });
    std::ofstream out(copy / "repo/packed-refs");
    out << "# pack-refs with: peeled fully-peeled sorted \n";
    for (const std::string& line : lines) out << line << "\n";
    std::ofstream(marked).put('\n');
  }
  return made[refs] = copy / "repo";
}

// The first page a window waits for on a repository of many refs: a fresh index made ready
// (the refs read, the first chunk walked), refreshed (the refs read again and compared) and its
// first 200 rows laid out with their texts, each job in a worker started from the built server
// program.
void BM_IndexFirstPageManyRefs(benchmark::State& state) {
  const fs::path repo = many_refs(static_cast<int>(state.range(0)));
  const Workers workers(true);
  boost::asio::thread_pool blocking(2);
  for (auto _ : state) {
    auto index = fresh_index(repo, {blocking.get_executor(), blocking.get_executor()});
    if (terminal_host::test::await(index->ready())) state.SkipWithError("not ready");
    auto page = terminal_host::test::await(
        [](git::index::Index& i) -> boost::asio::awaitable<git::index::Page> {
          co_await i.refresh();
          co_return co_await i.page(git::index::PageAsk{0, 200, {}, false});
        }(*index));
    if (page.rows.size() != 200) state.SkipWithError("no first page");
  }
  blocking.join();
}
BENCHMARK(BM_IndexFirstPageManyRefs)
    ->ArgNames({"refs"})
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The tip of `count` commits made once on top of branch b0 of `repo`, kept under a ref that no
// history reads until b0 is moved there.
std::string commits_on_top(const fs::path& repo, int count) {
  const fs::path stream = repo.parent_path() / "on-top";
  {
    std::ofstream out(stream);
    for (int k = 1; k <= count; ++k) {
      out << "commit refs/on-top\nmark :" << k << "\ncommitter C <c@example.com> "
          << 1'800'000'000 + k << " +0000\ndata 1\nx\n";
      out << "from " << (k == 1 ? std::string("refs/heads/b0^0") : ":" + std::to_string(k - 1))
          << "\n\n";
    }
  }
  run("cd '" + repo.string() + "' && git fast-import --quiet < '" + stream.string() + "'");
  return rev_parse(repo, "refs/on-top");
}

void BM_IndexRefreshAddsOnTop(benchmark::State& state) {
  const int commits = static_cast<int>(state.range(0));
  const fs::path repo = repository(commits, true);
  const std::string old_tip = rev_parse(repo, "refs/heads/b0");
  const std::string new_tip = commits_on_top(repo, 10'000);
  boost::asio::thread_pool blocking(2);
  for (auto _ : state) {
    state.PauseTiming();
    auto index = fresh_index(repo, {blocking.get_executor(), blocking.get_executor()});
    terminal_host::test::await(index->ready());
    walk_index_to(*index, commits);
    run("git -C '" + repo.string() + "' update-ref refs/heads/b0 " + new_tip);
    auto changes = index->changes();
    state.ResumeTiming();
    terminal_host::test::await([](git::index::Index& i) -> boost::asio::awaitable<bool> {
      co_await i.refresh();
      co_return true;
    }(*index));
    if (!changes.has_changed() || index->since(0, {}).second.added != 10'000) {
      state.SkipWithError("the new commits were not put on top");
    }
    state.PauseTiming();
    run("git -C '" + repo.string() + "' update-ref refs/heads/b0 " + old_tip);
    state.ResumeTiming();
  }
  blocking.join();
}
BENCHMARK(BM_IndexRefreshAddsOnTop)
    ->ArgNames({"commits"})
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
