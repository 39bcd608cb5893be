#pragma once
// LoginPath: the PATH that the user's login shell sets up, learnt once per session manager on the
// "login-path" thread and kept in a set-once cell that terminals read without waiting. A program
// that a terminal runs instead of a login shell gets it when no PATH was given.
//
//   LoginPath path;
//   LoginPath::start(path, configured_shell);   // returns at once
//   if (auto value = path.get()) env["PATH"] = *value;

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/result.h"

namespace terminal_host::sessions {

class LoginPath {
public:
  static constexpr std::chrono::seconds kTimeout{10};

  LoginPath();

  // Asks the login shell (`shell`, else the daemon's SHELL) on its own thread and fills the cell;
  // without either the cell holds no value at once. A shell that is not an absolute path is
  // refused with an error (the cell then holds no value).
  static core::Status start(LoginPath cell, std::optional<std::filesystem::path> shell);

  // Sets the cell unless it is already set; false when it was.
  bool set(std::optional<std::string> value) const;
  // The PATH once the query has given one; none while unset or when it gave none.
  std::optional<std::string> get() const;
  bool is_set() const;

private:
  struct Cell {
    mutable std::mutex mutex;
    std::optional<std::optional<std::string>> value;
  };
  std::shared_ptr<Cell> cell_; // shared by every copy
};

// Runs `shell -i -l -c <printf of the PATH between two markers>` with a clean descriptor table and
// without NOTIFY_SOCKET, reading its output while it runs. None when it cannot start, runs past
// `timeout` (it is killed), or prints no acceptable PATH. Output a start file leaves behind (a
// background job still holding the pipe) is not waited for.
std::optional<std::string> query_login_path(const std::filesystem::path &shell,
                                            std::chrono::milliseconds timeout = LoginPath::kTimeout);

// The PATH between the last start marker and the next end marker of the shell's output, when it
// is not empty, holds no NUL or newline, and every element is empty or absolute.
std::optional<std::string> parse_login_path(std::string_view output);

} // namespace terminal_host::sessions
