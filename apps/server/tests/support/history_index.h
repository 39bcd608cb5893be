#pragma once
// Driving a history index from a plain test thread: an index of its own (outside the registry)
// made ready with its first chunk walked, as a window's first page walks it, and a refresh run to
// its end.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/tests/support/await.h"

namespace terminal_host::test {

inline std::shared_ptr<git::index::Index> ready_index(const git::index::Loop& loop,
                                                      const std::filesystem::path& repo,
                                                      std::vector<std::string> scope = {}) {
  auto index = std::make_shared<git::index::Index>(loop, repo, std::move(scope), repo / ".git");
  EXPECT_EQ(await(index->ready()), std::nullopt);
  await([](git::index::Index& i) -> boost::asio::awaitable<bool> {
    co_await i.walk_to(1);
    co_return true;
  }(*index));
  return index;
}

inline void refresh_index(git::index::Index& index) {
  await([](git::index::Index& i) -> boost::asio::awaitable<bool> {
    co_await i.refresh();
    co_return true;
  }(index));
}

} // namespace terminal_host::test
