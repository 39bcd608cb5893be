/*
 * Classifies the host as desktop, laptop or server and gathers the texts from which the platform
 * is decided. The blocking detections read marker, DMI and release files; the two coroutines at
 * the end run them on the pool through a shared once helper, which keeps each answer for the life
 * of the process. A change to those files after a successful detection is therefore not noticed
 * until restart.
 */
#include "apps/server/terminal_host/host_info/platform.h"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "apps/server/terminal_host/host_info/probe.h"
#include "core/host/blocking_call.h"
#include "core/text/trim.h"

namespace terminal_host::host_info {
namespace {

namespace asio = boost::asio;

bool exists(const char *path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

bool is_folder(const std::filesystem::path &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A value computed once per process on the blocking pool. The magic static makes it single
// flight: concurrent first callers wait (on pool threads, not the loop) for the one computing it,
// which finishes even when the task that started it is abandoned.
template <class T, T (*Detect)()>
asio::awaitable<T> once(asio::any_io_executor blocking, T fallback) {
  // Each pairing of T and Detect has its own pointer. The acquire load pairs with the release
  // store below, so whoever sees the pointer also sees the finished value.
  static std::atomic<const T *> stored{nullptr};
  if (const T *value = stored.load(std::memory_order_acquire)) co_return *value;
  const auto computed = co_await core::host::blocking_call(blocking, [] {
    static const T detected = Detect();
    stored.store(&detected, std::memory_order_release);
    return detected;
  });
  // The fallback is returned but not stored, so a later call tries the detection again.
  co_return computed.value_or(fallback);
}

} // namespace

Machine machine_of_chassis(std::string_view text) {
  text = core::text::trim_ascii_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return Machine::Server;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The file holds one byte, so "256" is refused here, as is trailing text. " 9\n" is trimmed to 9
  // and gives Laptop.
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return Machine::Server;
  switch (value) {
  case 3:
  case 4:
  case 5:
  case 6:
  case 7:
  case 13:
  case 15:
  case 16:
  case 35:
  case 36:
    return Machine::Desktop;
  case 8:
  case 9:
  case 10:
  case 11:
  case 14:
  case 30:
  case 31:
  case 32:
    return Machine::Laptop;
  default:
    return Machine::Server;
  }
}

Machine detect_machine() {
  // Container markers come first because a container can see its host's DMI files, and one running
  // on a laptop would otherwise be classed as a laptop.
  if (exists("/.dockerenv") || exists("/run/.containerenv")) return Machine::Server;
  return machine_of_chassis(system_file_or_empty("/sys/class/dmi/id/chassis_type"));
}

bool omarchy_installed() {
  // The system-wide folder decides without needing HOME; the per-user one is tried only when HOME
  // is set.
  if (is_folder("/usr/share/omarchy")) return true;
  const char *home = std::getenv("HOME");
  return home != nullptr && is_folder(std::filesystem::path(home) / ".local/share/omarchy");
}

Platform detect_platform() {
  auto os_release = system_file("/etc/os-release");
  if (!os_release) os_release = system_file("/usr/lib/os-release");
  const std::string dmi = "/sys/class/dmi/id/";
  // DMI and hypervisor files are often missing or unreadable, and each then becomes an empty text
  // on its own without stopping the detection.
  core::platform::Firmware firmware{
      .sys_vendor = system_file_or_empty(dmi + "sys_vendor"),
      .product_name = system_file_or_empty(dmi + "product_name"),
      .chassis_asset_tag = system_file_or_empty(dmi + "chassis_asset_tag"),
      .board_asset_tag = system_file_or_empty(dmi + "board_asset_tag"),
      .hypervisor_uuid = system_file_or_empty("/sys/hypervisor/uuid"),
  };
  const std::string kernel_release = system_file_or_empty("/proc/sys/kernel/osrelease");
  return Platform::of_linux(os_release.value_or(""), kernel_release, omarchy_installed(), firmware);
}

asio::awaitable<Machine> machine(asio::any_io_executor blocking) {
  co_return co_await once<Machine, detect_machine>(std::move(blocking), Machine::Server);
}

asio::awaitable<Platform> platform(asio::any_io_executor blocking) {
  co_return co_await once<Platform, detect_platform>(std::move(blocking), Platform{});
}

} // namespace terminal_host::host_info
