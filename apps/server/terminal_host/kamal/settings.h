#pragma once
// What a host's Kamal blocks are set up with: where the outside programs are found, and the
// pace of server sampling and output batching (shortened by tests).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace terminal_host::kamal {

// The outside programs, looked up by name in `search_path` (none: the daemon's own PATH)
// unless a name holds a '/'.
struct Programs {
  std::optional<std::string> search_path;
  std::string ssh = "ssh";
  std::string ssh_keygen = "ssh-keygen";
  std::string ssh_add = "ssh-add";
  std::string kamal = "kamal";

  // The program's path; an empty path when it is not found, so that starting it fails with
  // ENOENT like a missing program.
  std::filesystem::path find(std::string_view name) const;
};

struct Timing {
  // A server is sampled once per period while watched.
  std::chrono::milliseconds period{3000};
  // A sample that takes longer fails, and its ssh is killed.
  std::chrono::milliseconds probe_limit{15000};
  // A sampler without watchers for this long ends.
  std::chrono::milliseconds idle_end{10000};
  std::chrono::milliseconds longest_wait{30000};
  // Output lines are gathered this long after a batch's first line.
  std::chrono::milliseconds batch_window{50};
};

struct Settings {
  Programs programs;
  Timing timing;
};

} // namespace terminal_host::kamal
