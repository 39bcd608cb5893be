#pragma once
// The description of the machine a host runs on, as the host status carries it, and the kind of
// machine every Welcome names. Plain values; their JSON form writes every key, an absent optional
// value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::host_info {

enum class Machine { Laptop, MacMini, MacStudio, Desktop, Server, Unknown };
enum class Reachability { Reachable, Unreachable, Unknown };

// The JSON names; empty for Machine::Unknown.
std::string_view name(Machine machine);
std::string_view name(Reachability reachability);

struct OperatingSystem {
  std::string family;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::string architecture;
  bool operator==(const OperatingSystem &) const = default;
};

struct Cpu {
  std::optional<std::string> model;
  std::optional<std::uint32_t> logical_cores;
  std::optional<std::uint32_t> physical_cores;
  std::optional<std::uint32_t> available_parallelism;
  bool operator==(const Cpu &) const = default;
};

struct Memory {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> container_limit_bytes;
  std::optional<std::uint64_t> container_available_bytes;
  bool operator==(const Memory &) const = default;
};

struct Gpu {
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::string> driver_version;
  std::vector<std::string> compute_apis;
  bool operator==(const Gpu &) const = default;
};

struct FileSystem {
  std::optional<std::string> kind;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
  std::optional<bool> read_only;
  bool operator==(const FileSystem &) const = default;
};

struct SoftwareItem {
  std::string name;
  std::optional<std::string> version;
  bool operator==(const SoftwareItem &) const = default;
};

struct Software {
  std::vector<SoftwareItem> tools;
  std::optional<std::vector<SoftwareItem>> python_packages;
  bool operator==(const Software &) const = default;
};

struct InternetAccess {
  Reachability status = Reachability::Unknown;
  std::optional<std::uint64_t> checked_at_ms;
  std::optional<std::string> target;
  std::optional<std::uint16_t> http_status;
  bool operator==(const InternetAccess &) const = default;
};

struct HostInfo {
  std::uint64_t collected_at_ms = 0;
  OperatingSystem os;
  Cpu cpu;
  Memory memory;
  std::optional<std::vector<Gpu>> gpus;
  std::optional<FileSystem> filesystem;
  Software software;
  InternetAccess internet;
  bool operator==(const HostInfo &) const = default;
};

// JSON: records are objects with every key (an absent value as null) or arrays in field order;
// missing keys take their defaults. Machine::Unknown is never written (its carrier leaves the key
// out); unknown names read as Machine::Unknown and Reachability::Unknown.
bool read_json(core::json::Reader &r, Machine &v);
bool read_json(core::json::Reader &r, Reachability &v);
void write_json(core::json::Writer &w, Reachability v);
bool read_json(core::json::Reader &r, OperatingSystem &v);
void write_json(core::json::Writer &w, const OperatingSystem &v);
bool read_json(core::json::Reader &r, Cpu &v);
void write_json(core::json::Writer &w, const Cpu &v);
bool read_json(core::json::Reader &r, Memory &v);
void write_json(core::json::Writer &w, const Memory &v);
bool read_json(core::json::Reader &r, Gpu &v);
void write_json(core::json::Writer &w, const Gpu &v);
bool read_json(core::json::Reader &r, FileSystem &v);
void write_json(core::json::Writer &w, const FileSystem &v);
bool read_json(core::json::Reader &r, SoftwareItem &v);
void write_json(core::json::Writer &w, const SoftwareItem &v);
bool read_json(core::json::Reader &r, Software &v);
void write_json(core::json::Writer &w, const Software &v);
bool read_json(core::json::Reader &r, InternetAccess &v);
void write_json(core::json::Writer &w, const InternetAccess &v);
bool read_json(core::json::Reader &r, HostInfo &v);
void write_json(core::json::Writer &w, const HostInfo &v);

} // namespace core::host_info
