// Random bytes as a repository's commit-graph, a single file or a chain of two layers: opening
// it and reading every commit it claims must never crash nor read outside the files, whatever
// they say. The commit-graph comes from whatever repository a window names.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "apps/server/fuzz/scratch_files.h"
#include "apps/server/terminal_host/git/commit_graph.h"

namespace {

namespace fs = std::filesystem;
using terminal_host::git::CommitGraph;

// One objects folder for the whole run.
const fs::path &objects() {
  static const fs::path folder = [] {
    const fs::path made = fuzz_scratch::make_folder("commit-graph-fuzz") / "objects";
    fs::create_directories(made / "info" / "commit-graphs");
    return made;
  }();
  return folder;
}

using fuzz_scratch::put;

const std::string kFirst(40, 'a');
const std::string kSecond(40, 'b');

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const fs::path &folder = objects();
  const fs::path single = folder / "info" / "commit-graph";
  const fs::path layers = folder / "info" / "commit-graphs";
  const std::string_view bytes(reinterpret_cast<const char *>(data + 3), size - 3);
  std::error_code ignored;
  fs::remove(single, ignored);
  if (data[0] % 2 == 0) {
    put(single, bytes);
    fs::remove(layers / "commit-graph-chain", ignored);
  } else {
    // Two layers split where the input says.
    const std::size_t cut = std::min<std::size_t>(bytes.size(), (data[1] << 8 | data[2]) * 4);
    put(layers / ("graph-" + kFirst + ".graph"), bytes.substr(0, cut));
    put(layers / ("graph-" + kSecond + ".graph"), bytes.substr(cut));
    put(layers / "commit-graph-chain", kFirst + "\n" + kSecond + "\n");
  }

  const auto graph = CommitGraph::open(folder);
  if (!graph) return 0;
  std::vector<CommitGraph::Position> parents;
  const std::uint32_t count = std::min<std::uint32_t>(graph->count(), 4096);
  for (CommitGraph::Position pos = 0; pos < count; ++pos) {
    const auto id = graph->id(pos);
    (void)graph->find(id);
    CommitGraph::Entry entry;
    parents.clear();
    if (graph->read(pos, entry, parents)) {
      for (const auto parent : parents) {
        if (parent >= graph->count()) std::abort(); // parents lie inside the graph
        (void)graph->id(parent);
      }
    }
  }
  return 0;
}
