#pragma once
// The host probes' base: finding a program on the daemon's PATH, running it under fixed limits
// and reading small system files. A probe never fails: whatever cannot answer is none, and the
// host description leaves that field out.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/server/terminal_host/process/child.h"

namespace terminal_host::host_info {

inline constexpr std::chrono::seconds kProbeTimeLimit{2};
inline constexpr std::size_t kProbeOutputLimit = 256 * 1024;
inline constexpr std::size_t kSystemFileLimit = 16 * 1024;
inline constexpr std::size_t kTextLimit = 160;

// Programs are found on a PATH as the process layer finds them.
using process::executable;

// Runs `program` with `args` and gives what it printed: stdin from /dev/null, stderr discarded,
// the environment exactly LC_ALL=C and a system PATH, the temporary folder as working folder, in
// a process group of its own. None when it cannot start, prints more than kProbeOutputLimit
// bytes or anything but UTF-8, exits other than with status 0, or takes longer than
// kProbeTimeLimit; then the whole group is killed. No process of it outlives the call.
boost::asio::awaitable<std::optional<std::string>> output(std::filesystem::path program,
                                                          std::vector<std::string> args);

// At most the first kSystemFileLimit bytes of a file, following links; none when it cannot be
// read or is not UTF-8 (a character cut at the limit included). Blocking.
std::optional<std::string> system_file(const std::filesystem::path &path);
std::string system_file_or_empty(const std::filesystem::path &path);

// A free text from a program or a system file as one short line: white space runs become one
// space, control characters go, at most kTextLimit characters; none when nothing is left.
std::optional<std::string> text(std::string_view raw);

} // namespace terminal_host::host_info
