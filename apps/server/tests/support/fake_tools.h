#pragma once
// Fake external programs for the host probes: shell scripts in a fresh folder that a test puts on
// the search path in place of nvidia-smi, python3 and the like.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace host_test {

class FakeTools {
public:
  FakeTools();
  FakeTools(const FakeTools &) = delete;
  ~FakeTools();

  const std::filesystem::path &folder() const { return folder_; }
  // An executable "#!/bin/sh" script named `name` running `body`.
  void add(const std::string &name, const std::string &body);
  // A file without execute permission.
  void add_plain(const std::string &name, const std::string &content);

private:
  std::filesystem::path folder_;
};

// Runs one task on a fresh event loop to its end (its result need not be default-constructible).
template <class T> T run_on_loop(boost::asio::awaitable<T> task) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(task));
      },
      boost::asio::use_future);
  loop.run();
  return *result.get();
}

bool is_zombie(pid_t pid);

} // namespace host_test
