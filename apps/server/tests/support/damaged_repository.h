#pragma once
// Repositories whose files are damaged in ways the git program itself never makes: a commit-graph
// whose parents lead in a circle, and a pack whose object does not inflate. Each reader must
// answer them with an error, never with an empty history or a list of every file added.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::test {

namespace damaged_detail {

inline std::string object_id(host_test::GitFixture &git, const std::filesystem::path &at,
                             const std::string &rev) {
  std::string id = git.git("rev-parse " + rev, at);
  id.resize(40);
  return id;
}

inline std::uint64_t big_endian(const std::string &bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Where the chunk `name` of a commit-graph starts (0 when it has none).
inline std::size_t chunk(const std::string &graph, const char *name) {
  for (std::size_t row = 8; row + 12 <= graph.size(); row += 12) {
    if (big_endian(graph, row, 4) == 0) break;
    if (graph.compare(row, 4, name) == 0) return big_endian(graph, row + 4, 8);
  }
  return 0;
}

} // namespace damaged_detail

// The checkout at `at` with a commit-graph written afresh, in which the first parent of the commit
// `commit` names is then made the commit `parent` names: when `parent` descends from `commit`,
// the parents lead in a circle. With `generations` false every commit's generation is left out
// too, as in a graph written without them. The revisions are resolved before the graph is
// written, so a graph damaged by an earlier call is no part of them.
inline void graph_first_parent(host_test::GitFixture &git, const std::filesystem::path &at,
                               const std::string &commit, const std::string &parent,
                               bool generations = true) {
  namespace fs = std::filesystem;
  using damaged_detail::big_endian;
  const fs::path info = at / ".git/objects/info";
  std::error_code ec;
  fs::remove(info / "commit-graph", ec);
  fs::remove_all(info / "commit-graphs", ec);
  const std::string child_id = damaged_detail::object_id(git, at, commit);
  const std::string parent_id = damaged_detail::object_id(git, at, parent);
  git.git("commit-graph write --reachable", at);
  const fs::path file = info / "commit-graph";
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t fanout = damaged_detail::chunk(bytes, "OIDF");
  const std::size_t ids = damaged_detail::chunk(bytes, "OIDL");
  const std::size_t data = damaged_detail::chunk(bytes, "CDAT");
  ASSERT_TRUE(fanout && ids && data) << file;
  const auto commits = static_cast<std::uint32_t>(big_endian(bytes, fanout + 255 * 4, 4));
  // A commit's position: its place among the graph's ids, which are in order.
  const auto position = [&](const std::string &hex) -> std::uint32_t {
    std::string raw;
    for (std::size_t i = 0; i < 40; i += 2)
      raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::uint32_t low = 0, high = commits;
    while (low < high) {
      const std::uint32_t middle = low + (high - low) / 2;
      if (bytes.compare(ids + std::size_t{middle} * 20, 20, raw) < 0)
        low = middle + 1;
      else
        high = middle;
    }
    EXPECT_TRUE(low < commits && bytes.compare(ids + std::size_t{low} * 20, 20, raw) == 0)
        << hex << " is not in the commit-graph";
    return low;
  };
  const std::uint32_t child = position(child_id);
  const std::uint32_t first_parent = position(parent_id);
  // Each commit's row: its tree's id, two parent positions, then 30 bits of generation above
  // 34 bits of commit time.
  const std::size_t row = data + std::size_t{child} * 36;
  for (int i = 0; i < 4; ++i)
    bytes[row + 20 + i] = static_cast<char>(first_parent >> (24 - 8 * i));
  if (!generations) {
    for (std::uint32_t n = 0; n < commits; ++n) {
      const std::size_t at_generation = data + std::size_t{n} * 36 + 28;
      bytes[at_generation] = bytes[at_generation + 1] = bytes[at_generation + 2] = 0;
      bytes[at_generation + 3] = static_cast<char>(bytes[at_generation + 3] & 3);
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The checkout at `at` with its objects packed into one pack, in which the object `rev` names is
// then overwritten just past its header: its compressed bytes no longer inflate. Once per
// checkout (packing again would read the damaged object).
inline void damage_packed(host_test::GitFixture &git, const std::filesystem::path &at,
                          const std::string &rev) {
  namespace fs = std::filesystem;
  const std::string id = damaged_detail::object_id(git, at, rev);
  git.git("repack -adq", at);
  std::string pack;
  for (const auto &file : fs::directory_iterator(at / ".git/objects/pack")) {
    if (file.path().extension() == ".pack") pack = file.path();
  }
  std::istringstream listed(git.git("verify-pack -v " + pack, at));
  std::uint64_t offset = 0;
  for (std::string line; std::getline(listed, line);) {
    std::istringstream fields(line);
    std::string object, type;
    std::uint64_t size = 0, stored = 0, where = 0;
    if (fields >> object >> type >> size >> stored >> where && object == id) offset = where;
  }
  ASSERT_GT(offset, 0u) << rev << " is not in " << pack;
  fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
  std::fstream bytes(pack, std::ios::in | std::ios::out | std::ios::binary);
  bytes.seekp(static_cast<std::streamoff>(offset + 2));
  bytes.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
}

} // namespace terminal_host::test
