#include "apps/server/terminal_host/repository/worker/progress.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace terminal_host::repository::worker {

namespace {

// A small /proc file whole (they are read in one call); empty when it cannot be read.
std::string read_small(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The first N fields of `text` separated by spaces, each a signed number (some /proc fields are
// -1); false when there are fewer.
template <std::size_t N> bool fields(std::string_view text, std::int64_t (&out)[N]) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < N; ++i) {
    while (at < text.size() && text[at] == ' ')
      ++at;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), out[i]);
    if (ec != std::errc()) return false;
    at = static_cast<std::size_t>(end - text.data());
  }
  return true;
}

std::uint64_t count_of(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

std::optional<std::uint64_t> value_after(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  std::uint64_t value = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec != std::errc())
    return std::nullopt;
  return value;
}

} // namespace

std::optional<Sample> sample_of(std::string_view stat, std::string_view statm, std::string_view io,
                                std::uint64_t page_size) {
  // The command name may hold anything, spaces and parentheses too: the fields follow its last
  // closing parenthesis, starting with the state (field 3).
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 > stat.size()) return std::nullopt;
  const char state = stat[close + 2];
  std::string_view after = stat.substr(close + 4); // ") S " then field 4 on
  // Fields 4 to 15: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime.
  std::int64_t numbers[12];
  if (!fields(after, numbers)) return std::nullopt;
  Sample out;
  out.storage = state == 'D';
  out.runnable = state == 'R';
  out.faults = count_of(numbers[8]);
  out.cpu = count_of(numbers[10]) + count_of(numbers[11]);
  std::int64_t pages[3];
  if (fields(statm, pages) && pages[1] >= pages[2])
    out.memory = count_of(pages[1] - pages[2]) * page_size;
  if (auto read = value_after(io, "rchar:")) out.read = *read;
  return out;
}

std::optional<std::uint64_t> memory_of(pid_t pid) {
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::string statm = read_small("/proc/" + std::to_string(pid) + "/statm");
  std::int64_t pages[3];
  if (!fields(statm, pages) || pages[1] < pages[2]) return std::nullopt;
  return count_of(pages[1] - pages[2]) * page;
}

std::optional<std::uint64_t> processor_time(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<Sample> sample(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  const std::string stat = read_small(proc + "stat");
  if (stat.empty()) return std::nullopt;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto out = sample_of(stat, read_small(proc + "statm"), read_small(proc + "io"), page);
  if (out) out->runtime = processor_time(pid).value_or(0);
  return out;
}

} // namespace terminal_host::repository::worker
