#pragma once
// The machine description of the host status: operating system, processors, memory and the
// control-group limit, GPUs, the file system of one folder, developer tools on the PATH and a few
// Python packages. Collection never fails: what cannot be learnt stays absent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/host_info.h"

namespace terminal_host::host_info {

using core::host_info::FileSystem;
using core::host_info::Gpu;
using core::host_info::HostInfo;
using core::host_info::Software;
using core::host_info::SoftwareItem;

inline constexpr std::size_t kMaxGpus = 32;
inline constexpr std::size_t kMaxPythonPackages = 6;

// Where external programs are looked for: the daemon's PATH unless a test names another.
struct ProbePaths {
  std::string search_path;
  std::filesystem::path drm = "/sys/class/drm";
  static ProbePaths from_environment();
};

// Everything at once: the machine facts on `blocking`, the GPU and software probes on the
// calling task. `folder` names the folder whose file system is described.
boost::asio::awaitable<HostInfo> collect(boost::asio::any_io_executor blocking,
                                         std::optional<std::filesystem::path> folder,
                                         ProbePaths paths = ProbePaths::from_environment());

// Blocking: os, cpu, memory and filesystem; the rest at its default.
HostInfo hardware(const std::optional<std::filesystem::path> &folder);
std::optional<FileSystem> filesystem_of(const std::filesystem::path &folder);

boost::asio::awaitable<std::optional<std::vector<Gpu>>> gpus(const ProbePaths &paths);
boost::asio::awaitable<Software> software(const ProbePaths &paths);

// nvidia-smi's "name, memory.total, driver_version" lines; none for a malformed line or more
// than kMaxGpus of them.
std::optional<std::vector<Gpu>> nvidia_gpus(std::string_view text);
// The cards of a DRM class folder, sorted by vendor then model; none when the folder or a card's
// vendor cannot be read.
std::optional<std::vector<Gpu>> linux_gpus(const std::filesystem::path &drm);
// The package probe's JSON list: only the asked-for packages, at most kMaxPythonPackages, by name.
std::optional<std::vector<SoftwareItem>> python_packages(std::string_view text);

// The Python script that prints the installed versions of the asked-for packages.
extern const std::string_view kPythonPackageScript;
// The tools looked up on the PATH (never run).
extern const std::vector<std::string_view> kTools;

std::uint64_t timestamp_ms();

} // namespace terminal_host::host_info
