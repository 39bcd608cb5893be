#pragma once
// Storage that stops answering, or answers slowly, as a hung or slow network mount does: a file
// system of the test's own, served by a thread of the test process through FUSE and mounted on
// a folder of its own. Its files are read one page (4 KiB) per request, each request answered
// as the test chose:
// - `Reads::never`: held until the storage ends. With `Waits::killable` the kernel reads ahead
//   for the reader, which waits in disk sleep ("D") that a kill ends; with `Waits::unkillable`
//   the reader asks each page itself and waits asleep, then, once killed, in a wait that no
//   signal ends ("D" for good) until the request is answered.
// - `Reads::slowly`: one request answered every `pause`, in the order they came: storage that
//   keeps moving.
// Its end answers every request held with an error, so that every reader stuck on it ends, and
// unmounts it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace terminal_host::test {

class StallingStorage {
public:
  enum class Reads { slowly, never };
  enum class Waits { killable, unkillable };

  // Serves `files` (a name at its root, its bytes) on `folder`, which is made. When the machine
  // allows no FUSE mount, `mounted()` is false and `why()` says what was refused.
  StallingStorage(std::filesystem::path folder, std::map<std::string, std::string> files,
                  Reads reads, Waits waits,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  ~StallingStorage();
  StallingStorage(const StallingStorage &) = delete;
  StallingStorage &operator=(const StallingStorage &) = delete;

  bool mounted() const;
  const std::string &why() const;
  // Where the file `name` is seen.
  std::filesystem::path path(const std::string &name) const;
  // Read requests taken and not answered yet.
  std::size_t unanswered() const;
  // Answers every request held, and every later one at once, with an I/O error: readers stuck
  // on it go on (a killed one ends).
  void release();

  struct State;

private:
  std::filesystem::path folder_;
  std::unique_ptr<State> state_;
};

} // namespace terminal_host::test
