/*
 * Builds the host description from system files, system calls, the DRM class folder and the output
 * of nvidia-smi and python3. The blocking facts (system, processors, memory, file system) are
 * gathered in one call on a pool thread, while the GPU and software probes are coroutines; collect
 * joins the three results and stamps the time. Small parsers turn raw text into optionals, so a
 * number that is malformed or overflows usually costs one field and not the whole description. The
 * parsers of program output take plain text and run nothing themselves.
 */
#include "apps/server/terminal_host/host_info/collect.h"

#include <dirent.h>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "apps/server/terminal_host/host_info/probe.h"
#include "core/host/blocking_call.h"
#include "core/json/json.h"
#include "core/text/fit_text.h"

namespace terminal_host::host_info {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// An unsigned 64-bit decimal number, a leading "+" allowed.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  // After an optional plus the next character must be a digit, so "+5" gives 5 while "+", "-5" and
  // "max" give none. The end check below also refuses trailing text such as "12 kB", so callers
  // strip units and white space first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Zero counts as unknown: a file that could not be read or lacks the expected keys leaves the
// field absent instead of claiming no processors.
std::optional<std::uint32_t> count32(std::size_t n) {
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Calls `line(key, value)` for each "key: value" or "KEY=value" line of a text.
template <class F> void each_pair(std::string_view text, char separator, F &&line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view l = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Splits at the first separator only, so a value may contain more of them; a line without one
    // is skipped. Both views passed on point into the caller's text and must be copied to outlive
    // it.
    const std::size_t at = l.find(separator);
    if (at != std::string_view::npos) line(trim(l.substr(0, at)), trim(l.substr(at + 1)));
  }
}

// Strips one matching outer pair of quotes and leaves escapes inside untouched. The size check
// keeps a lone quote character from being taken as both ends of a pair.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

void read_os(core::host_info::OperatingSystem &os) {
  os.family = "linux";
  os.architecture = "x86_64";
  std::optional<std::string> name;
  std::optional<std::string> version;
  auto release = system_file("/etc/os-release");
  // The second path is the standard fallback for os-release. The lsb-release file is consulted
  // only when neither can be read, not when a key is missing from the one found.
  if (!release) release = system_file("/usr/lib/os-release");
  if (release) {
    each_pair(*release, '=', [&](std::string_view k, std::string_view v) {
      if (k == "NAME") name = unquote(v);
      if (k == "VERSION_ID") version = unquote(v);
    });
  } else if (auto lsb = system_file("/etc/lsb-release")) {
    each_pair(*lsb, '=', [&](std::string_view k, std::string_view v) {
      if (k == "DISTRIB_ID") name = unquote(v);
      if (k == "DISTRIB_RELEASE") version = unquote(v);
    });
  }
  if (name) os.name = text(*name);
  if (version) os.version = text(*version);
}

void read_cpu(core::host_info::Cpu &cpu) {
  // /proc/cpuinfo outgrows the system-file limit on large machines; read it whole.
  std::string info;
  if (FILE *f = std::fopen("/proc/cpuinfo", "re")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      info.append(buffer, n);
    std::fclose(f);
  }
  std::size_t processors = 0;
  std::optional<std::string> model;
  // Core ids repeat from one socket to the next, so a core is identified by its socket and core id
  // together. Two sockets of 4 cores with 2 threads each list 16 processors but leave 8 distinct
  // pairs here.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  each_pair(info, ':', [&](std::string_view k, std::string_view v) {
    if (k == "processor") ++processors;
    if (k == "model name" && !model) model = std::string(v);
    // Remembered for the "core id" line that follows in the same processor block; the pair
    // inserted below relies on that order.
    if (k == "physical id") physical_id = std::string(v);
    if (k == "core id") cores.emplace(physical_id, std::string(v));
  });
  if (model) cpu.model = text(*model);
  cpu.logical_cores = count32(processors);
  cpu.physical_cores = count32(cores.size());
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can allow fewer processors than the machine has, so this count is kept apart
  // from the logical cores. Pid 0 asks about the calling thread; on failure the field stays as it
  // was.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpu.available_parallelism = count32(static_cast<std::size_t>(CPU_COUNT(&set)));
  }
}

std::optional<std::uint64_t> file_number(const std::string &path) {
  const auto text = system_file(path);
  return text ? unsigned_number(trim(*text)) : std::nullopt;
}

// The memory limit of the daemon's control group and what is left under it (v2, else v1).
std::optional<std::pair<std::uint64_t, std::uint64_t>> cgroup_memory(std::uint64_t total) {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> used;
  if (auto groups = system_file("/proc/self/cgroup")) {
    each_pair(*groups, ':', [&](std::string_view k, std::string_view v) {
      // Key "0" marks the v2 hierarchy; v1 lines carry other numbers and are passed over.
      if (k != "0" || limit) return;
      const std::size_t colon = v.find(':'); // "0::/path" splits as "0" and ":/path"
      // For "0::/a/b" the value is ":/a/b", the colon is at 0, and the base becomes
      // "/sys/fs/cgroup/a/b".
      const std::string base = "/sys/fs/cgroup" + std::string(v.substr(colon + 1));
      limit = file_number(base + "/memory.max");
      used = file_number(base + "/memory.current");
    });
  }
  // Also reached when the v2 limit is "max", since that text gives no number. Both values are read
  // again here, so a limit is never paired with usage from the other hierarchy.
  if (!limit) {
    limit = file_number("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    used = file_number("/sys/fs/cgroup/memory/memory.usage_in_bytes");
  }
  // An unlimited group reports a huge number (or "max", which does not parse).
  if (!limit || !used || (total != 0 && *limit >= total)) return std::nullopt;
  // Usage can stand above the limit, and the unsigned subtraction would then wrap, so the
  // remainder stops at 0. A limit of 1000 with 400 used leaves 600; with 1200 used it leaves 0.
  return std::pair(*limit, *limit > *used ? *limit - *used : 0);
}

void read_memory(core::host_info::Memory &memory) {
  std::optional<std::uint64_t> total_kib;
  std::optional<std::uint64_t> available_kib;
  if (auto info = system_file("/proc/meminfo")) {
    each_pair(*info, ':', [&](std::string_view k, std::string_view v) {
      // The unit must go before parsing, because unsigned_number refuses trailing text. The
      // kernel's kB means 1024 bytes: "16000000 kB" becomes 16384000000 bytes.
      if (v.ends_with(" kB")) v.remove_suffix(3);
      if (k == "MemTotal") total_kib = unsigned_number(trim(v));
      if (k == "MemAvailable") available_kib = unsigned_number(trim(v));
    });
  }
  // Zero stands for unknown here, whether the line is missing, malformed or too large to convert.
  // It leaves the two machine fields unset and makes cgroup_memory skip its comparison with the
  // total.
  const std::uint64_t total = total_kib ? checked_product(*total_kib, 1024).value_or(0) : 0;
  if (total != 0) {
    memory.total_bytes = total;
    memory.available_bytes = available_kib ? checked_product(*available_kib, 1024).value_or(0) : 0;
  }
  if (auto limits = cgroup_memory(total)) {
    if (limits->first != 0) memory.container_limit_bytes = limits->first;
    memory.container_available_bytes = limits->second;
  }
}

// Expects the trimmed, lower-case text of the sysfs vendor file. The "NVIDIA" spelling must stay
// equal to the one nvidia_gpus sets, because gpus compares against it to avoid listing a card
// twice.
std::string_view pci_vendor(std::string_view id) {
  if (id == "0x10de") return "NVIDIA";
  if (id == "0x1002") return "AMD";
  if (id == "0x8086") return "Intel";
  return "Other";
}

// Accepts "card0" and "card12" but not a bare "card", a connector such as "card0-DP-1", or
// "renderD128", so each graphics card is met once.
bool is_card(std::string_view name) {
  if (!name.starts_with("card") || name.size() == 4) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

ProbePaths ProbePaths::from_environment() {
  const char *path = std::getenv("PATH");
  return ProbePaths{.search_path = path != nullptr ? path : ""};
}

std::optional<FileSystem> filesystem_of(const std::filesystem::path &folder) {
  const std::string &path = folder.native();
  // The system calls stop at the first NUL, so a path containing one would describe a different,
  // shorter path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  FileSystem fs;
  // Block counts are in units of f_frsize, not f_bsize. With 4096-byte units, 1000000 blocks make
  // 4096000000 bytes; a product beyond 64 bits leaves the field absent.
  fs.total_bytes = checked_product(vfs.f_frsize, vfs.f_blocks);
  // f_bavail leaves out the blocks reserved for privileged users, so this is what an ordinary
  // process can still fill.
  fs.available_bytes = checked_product(vfs.f_frsize, vfs.f_bavail);
  fs.read_only = (vfs.f_flag & ST_RDONLY) != 0;
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) == 0) {
    static constexpr std::pair<std::uint64_t, std::string_view> kKinds[] = {
        {0xEF53, "ext"},       {0x58465342, "xfs"}, {0x9123683E, "btrfs"}, {0x794C7630, "overlay"},
        {0x01021994, "tmpfs"}, {0x6969, "nfs"},     {0x2FC12FC1, "zfs"},   {0x65735546, "fuse"},
    };
    // f_type is a signed type whose width depends on the platform. Narrowing to 32 bits first
    // drops any sign extension, so a value with the top bit set, such as 0x9123683E, still matches
    // the table.
    const auto magic = static_cast<std::uint64_t>(static_cast<std::uint32_t>(sfs.f_type));
    for (const auto &[number, kind] : kKinds) {
      if (magic == number) fs.kind = std::string(kind);
    }
  }
  return fs;
}

HostInfo hardware(const std::optional<std::filesystem::path> &folder) {
  HostInfo info;
  read_os(info.os);
  read_cpu(info.cpu);
  read_memory(info.memory);
  if (folder) info.filesystem = filesystem_of(*folder);
  return info;
}

std::optional<std::vector<Gpu>> nvidia_gpus(std::string_view printed) {
  std::vector<Gpu> out;
  while (!printed.empty()) {
    const std::size_t end = printed.find('\n');
    std::string_view line = printed.substr(0, end);
    printed = end == std::string_view::npos ? std::string_view() : printed.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
      const std::size_t comma = line.find(',', at);
      // On the last field comma is npos and the length becomes huge; substr clamps it to the end
      // of the line.
      fields.push_back(trim(line.substr(at, comma - at)));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    // A comma inside a model name would give a fourth field, and the whole output is then refused
    // rather than read with shifted columns.
    if (fields.size() != 3 || out.size() >= kMaxGpus) return std::nullopt;
    Gpu gpu;
    gpu.vendor = "NVIDIA";
    gpu.model = text(fields[0]);
    gpu.compute_apis = {"cuda"};
    // The query asks for no units, so the number is in MiB: "8192" becomes 8589934592 bytes. Text
    // that is not a number leaves the memory absent and keeps the card.
    if (auto mib = unsigned_number(fields[1]))
      gpu.memory_bytes = checked_product(*mib, 1024 * 1024);
    gpu.driver_version = text(fields[2]);
    if (gpu.driver_version == "[N/A]") gpu.driver_version.reset();
    out.push_back(std::move(gpu));
  }
  return out;
}

std::optional<std::vector<Gpu>> linux_gpus(const std::filesystem::path &drm) {
  DIR *dir = ::opendir(drm.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<Gpu> out;
  bool failed = false;
  // Reading stops once the list is full, so further cards are ignored, whereas nvidia_gpus refuses
  // a longer list outright.
  while (out.size() < kMaxGpus) {
    errno = 0; // readdir's end and its failure differ only in errno
    const dirent *entry = ::readdir(dir);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (!core::is_valid_utf8(name)) {
      failed = true;
      break;
    }
    if (!is_card(name)) continue;
    const std::filesystem::path device = drm / name / "device";
    const auto vendor = system_file(device / "vendor");
    if (!vendor) {
      failed = true;
      break;
    }
    Gpu gpu;
    gpu.vendor = std::string(pci_vendor(trim(*vendor)));
    if (auto id = system_file(device / "device")) gpu.model = text(*id);
    if (auto vram = system_file(device / "mem_info_vram_total")) {
      // A reported size of 0 is treated as unknown, as is a missing file; neither drops the card.
      if (auto bytes = unsigned_number(trim(*vram)); bytes && *bytes != 0) gpu.memory_bytes = bytes;
    }
    out.push_back(std::move(gpu));
  }
  ::closedir(dir);
  if (failed) return std::nullopt;
  // Directory order is arbitrary, so sorting keeps the answer steady between calls. An absent
  // model sorts before a present one of the same vendor.
  std::stable_sort(out.begin(), out.end(), [](const Gpu &a, const Gpu &b) {
    return std::tie(a.vendor, a.model) < std::tie(b.vendor, b.model);
  });
  return out;
}

asio::awaitable<std::optional<std::vector<Gpu>>> gpus(const ProbePaths &paths) {
  std::optional<std::vector<Gpu>> nvidia;
  if (auto smi = executable("nvidia-smi", paths.search_path)) {
    // Arguments are named before the co_await: GCC 12 mishandles braced temporaries in it.
    std::vector<std::string> args = {"--query-gpu=name,memory.total,driver_version",
                                     "--format=csv,noheader,nounits"};
    if (auto printed = co_await output(*smi, std::move(args))) {
      nvidia = nvidia_gpus(*printed);
    }
  }
  auto drm = linux_gpus(paths.drm);
  // Without a usable nvidia-smi answer the DRM list stands alone, NVIDIA cards included, or none
  // if that failed too.
  if (!nvidia) co_return drm;
  if (drm) {
    for (auto &gpu : *drm) {
      // nvidia-smi has already described the NVIDIA cards in more detail, so their DRM entries are
      // dropped. Two cards from nvidia-smi plus two NVIDIA and one Intel card from DRM make three.
      if (gpu.vendor != "NVIDIA" && nvidia->size() < kMaxGpus) nvidia->push_back(std::move(gpu));
    }
  }
  co_return nvidia;
}

const std::vector<std::string_view> kTools = {
    "python3", "node", "bun", "git",   "docker", "podman",     "rustc",
    "cargo",   "go",   "cc",  "cmake", "nvcc",   "nvidia-smi", "curl",
};

// Besides the interpreter's own library folders, the site folders of the system's packages
// (Debian keeps them in dist-packages, which only the site module would add).
const std::string_view kPythonPackageScript = R"(
import importlib.metadata as m, json, site, sysconfig
paths = sorted(set([sysconfig.get_path(k) for k in ('purelib', 'platlib')] + site.getsitepackages()))
items = []
for name in ('numpy', 'torch', 'tensorflow', 'jax', 'jaxlib', 'transformers'):
    dist = next(m.distributions(name=name, path=paths), None)
    if dist is not None:
        items.append({'name': name, 'version': dist.version})
print(json.dumps(items))
)";

// Checks the script's output against its own copy of the package names, so a package added to the
// script must be added here and kMaxPythonPackages raised with it. One unknown name refuses the
// whole list.
std::optional<std::vector<SoftwareItem>> python_packages(std::string_view printed) {
  static constexpr std::string_view kPackages[] = {"numpy", "torch",  "tensorflow",
                                                   "jax",   "jaxlib", "transformers"};
  auto items = core::json::parse<std::vector<SoftwareItem>>(printed);
  if (!items.ok() || items->size() > kMaxPythonPackages) return std::nullopt;
  // The map orders the result by name and folds duplicates, the last version winning.
  std::map<std::string, std::optional<std::string>> by_name;
  for (auto &item : *items) {
    if (std::find(std::begin(kPackages), std::end(kPackages), item.name) == std::end(kPackages)) {
      return std::nullopt;
    }
    by_name[item.name] = item.version ? text(*item.version) : std::nullopt;
  }
  std::vector<SoftwareItem> out;
  for (auto &[name, version] : by_name)
    out.push_back(SoftwareItem{name, std::move(version)});
  return out;
}

asio::awaitable<Software> software(const ProbePaths &paths) {
  Software out;
  for (std::string_view tool : kTools) {
    if (executable(tool, paths.search_path))
      out.tools.push_back(SoftwareItem{std::string(tool), {}});
  }
  if (auto python = executable("python3", paths.search_path)) {
    // -I ignores the user's Python environment variables and user site folder, and -S skips the
    // site module's start-up work. That is why the script has to name the package folders itself.
    std::vector<std::string> args = {"-I", "-S", "-c", std::string(kPythonPackageScript)};
    if (auto printed = co_await output(*python, std::move(args))) {
      out.python_packages = python_packages(*printed);
    }
  }
  co_return out;
}

std::uint64_t timestamp_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

asio::awaitable<HostInfo> collect(asio::any_io_executor blocking,
                                  std::optional<std::filesystem::path> folder, ProbePaths paths) {
  // The lambda holds its own copy of the folder, so the pool thread does not depend on this
  // coroutine's parameter.
  auto facts = [folder] { return hardware(folder); };
  auto machine_facts = core::host::blocking_call(blocking, std::move(facts));
  // Both probes take paths by reference. It is a by-value parameter in this coroutine's frame,
  // which stays alive until the joint wait below is over.
  auto gpu_probe = gpus(paths);
  auto software_probe = software(paths);
  // These awaitables are lazy: the work starts here, runs concurrently, and the wait ends when all
  // three have finished.
  auto [base, found_gpus, found_software] =
      co_await (std::move(machine_facts) && std::move(gpu_probe) && std::move(software_probe));
  // This replaces the whole description, so it must come before the time, GPUs and software are
  // filled in. If the blocking call yields nothing, those three are still reported over defaults.
  HostInfo info = std::move(base).value_or(HostInfo{});
  info.collected_at_ms = timestamp_ms();
  info.gpus = std::move(found_gpus);
  info.software = std::move(found_software);
  co_return info;
}

} // namespace terminal_host::host_info
