#pragma once
// Helpers for tests that run real shells on real PTYs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/sessions/pty_process.h"

namespace terminal_host::test {

// A fresh folder under the temporary folder, removed with the object.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Reads the PTY into `output` until it holds `needle`, the output ends or `timeout` passes;
// true when the needle was seen. Writes queued input meanwhile.
bool read_until(sessions::PtyProcess &pty, std::string &output, const std::string &needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Reads everything until the output ends (EOF or EIO) or `timeout` passes.
std::string read_to_end(sessions::PtyProcess &pty,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Polls the shell's exit until it is seen or `timeout` passes.
bool wait_exit(sessions::PtyProcess &pty,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Begins the close and calls finish_close every 5 ms until it reports completion.
void close_fully(sessions::PtyProcess &pty);

// Options for a program run as a startup command (held until release_startup).
sessions::SpawnOptions command_options(std::vector<std::string> argv);

// This process's open descriptors and unreaped children.
std::vector<int> open_descriptors();
std::vector<pid_t> child_processes();

// Whether a process is gone or only a zombie left for its (new) parent.
bool process_ended(pid_t pid);

} // namespace terminal_host::test
