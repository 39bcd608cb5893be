/*
 * Turns the description of a machine into JSON and back, with a read_json and a write_json for
 * each record. Reading or writing a HostInfo reaches the nested records through the JSON kit,
 * which finds their overloads by argument-dependent lookup. The record readers mark every field as
 * defaulted, so a missing key is no failure and the member keeps the value it had; pass a fresh
 * object. Writers put out the keys in the order the readers list them. Two name tables, indexed by
 * enum value, serve both the name functions and the enum readers.
 */
#include "core/host/host_info.h"

#include "core/json/json.h"

#include <array>
#include <span>

namespace core::host_info {
namespace {
// Indexed by the value of Machine, so the order must follow the enum: MacStudio is 2 and gives
// "mac_studio". The empty last entry belongs to Unknown, at 5.
constexpr std::array<std::string_view, 6> kMachineNames = {"laptop",  "mac_mini", "mac_studio",
                                                           "desktop", "server",   ""};
constexpr std::array<std::string_view, 3> kReachabilityNames = {"reachable", "unreachable",
                                                                "unknown"};
} // namespace

// Needs a real enumerator, since its value is used as an index with no bounds check. Unknown gives
// an empty view.
std::string_view name(Machine machine) { return kMachineNames[static_cast<std::size_t>(machine)]; }
std::string_view name(Reachability r) { return kReachabilityNames[static_cast<std::size_t>(r)]; }

// ---- JSON form ----

namespace {
namespace json = core::json;
// Unknown names read as the catch-all value, which has no name and is never written.
constexpr json::Variants kMachineVariants{"Machine", std::span(kMachineNames.data(), 5), 5};
// Index 2 is both the listed name "unknown" and the fallback for unlisted names. Unlike Machine's,
// this catch-all has a name, so it can be written and read back.
constexpr json::Variants kReachabilityVariants{"Reachability", kReachabilityNames, 2};
} // namespace

// The position of the name in the list becomes the enum value: "server" is at 4 and gives Server,
// while an unlisted name takes the fallback 5, Unknown.
bool read_json(json::Reader &r, Machine &v) { return json::read_unit_enum(r, kMachineVariants, v); }
bool read_json(json::Reader &r, Reachability &v) {
  return json::read_unit_enum(r, kReachabilityVariants, v);
}
// Unknown needs no branch, because its name is "unknown"; InternetAccess relies on this overload
// for its status.
void write_json(json::Writer &w, Reachability v) { w.string(name(v)); }

bool read_json(json::Reader &r, OperatingSystem &v) {
  // family and architecture are plain strings and stay empty when missing; name and version are
  // optionals and stay unset, so "not known" differs from an empty text.
  return r.read_struct("OperatingSystem",
                       {
                           json::field("family", v.family).defaulted(),
                           json::field("name", v.name).defaulted(),
                           json::field("version", v.version).defaulted(),
                           json::field("architecture", v.architecture).defaulted(),
                       });
}
void write_json(json::Writer &w, const OperatingSystem &v) {
  w.begin_object();
  // The writers here use field, not field_if_some: an unset optional must appear as null so that
  // the set of keys stays the same.
  w.field("family", v.family);
  w.field("name", v.name);
  w.field("version", v.version);
  w.field("architecture", v.architecture);
  w.end_object();
}

bool read_json(json::Reader &r, Cpu &v) {
  // The order of this list matters as well as the names: a record may also arrive as an array,
  // whose first element goes to model and second to logical_cores.
  return r.read_struct(
      "Cpu", {
                 json::field("model", v.model).defaulted(),
                 json::field("logical_cores", v.logical_cores).defaulted(),
                 json::field("physical_cores", v.physical_cores).defaulted(),
                 json::field("available_parallelism", v.available_parallelism).defaulted(),
             });
}
void write_json(json::Writer &w, const Cpu &v) {
  w.begin_object();
  w.field("model", v.model);
  w.field("logical_cores", v.logical_cores);
  w.field("physical_cores", v.physical_cores);
  w.field("available_parallelism", v.available_parallelism);
  w.end_object();
}

bool read_json(json::Reader &r, Memory &v) {
  return r.read_struct(
      "Memory",
      {
          json::field("total_bytes", v.total_bytes).defaulted(),
          json::field("available_bytes", v.available_bytes).defaulted(),
          json::field("container_limit_bytes", v.container_limit_bytes).defaulted(),
          json::field("container_available_bytes", v.container_available_bytes).defaulted(),
      });
}
void write_json(json::Writer &w, const Memory &v) {
  w.begin_object();
  w.field("total_bytes", v.total_bytes);
  w.field("available_bytes", v.available_bytes);
  w.field("container_limit_bytes", v.container_limit_bytes);
  w.field("container_available_bytes", v.container_available_bytes);
  w.end_object();
}

bool read_json(json::Reader &r, Gpu &v) {
  // compute_apis is a plain list, so a missing key leaves it empty; the other four fields stay
  // unset.
  return r.read_struct("Gpu", {
                                  json::field("vendor", v.vendor).defaulted(),
                                  json::field("model", v.model).defaulted(),
                                  json::field("memory_bytes", v.memory_bytes).defaulted(),
                                  json::field("driver_version", v.driver_version).defaulted(),
                                  json::field("compute_apis", v.compute_apis).defaulted(),
                              });
}
void write_json(json::Writer &w, const Gpu &v) {
  w.begin_object();
  w.field("vendor", v.vendor);
  w.field("model", v.model);
  w.field("memory_bytes", v.memory_bytes);
  w.field("driver_version", v.driver_version);
  w.field("compute_apis", v.compute_apis);
  w.end_object();
}

bool read_json(json::Reader &r, FileSystem &v) {
  // read_only has three states: true, false, and unset when the key is missing or null.
  return r.read_struct("FileSystem",
                       {
                           json::field("kind", v.kind).defaulted(),
                           json::field("total_bytes", v.total_bytes).defaulted(),
                           json::field("available_bytes", v.available_bytes).defaulted(),
                           json::field("read_only", v.read_only).defaulted(),
                       });
}
void write_json(json::Writer &w, const FileSystem &v) {
  w.begin_object();
  w.field("kind", v.kind);
  w.field("total_bytes", v.total_bytes);
  w.field("available_bytes", v.available_bytes);
  w.field("read_only", v.read_only);
  w.end_object();
}

bool read_json(json::Reader &r, SoftwareItem &v) {
  return r.read_struct("SoftwareItem", {
                                           json::field("name", v.name).defaulted(),
                                           json::field("version", v.version).defaulted(),
                                       });
}
void write_json(json::Writer &w, const SoftwareItem &v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("version", v.version);
  w.end_object();
}

bool read_json(json::Reader &r, Software &v) {
  // A missing python_packages stays unset, which is distinct from an empty list; a missing tools
  // can only leave an empty list.
  return r.read_struct("Software",
                       {
                           json::field("tools", v.tools).defaulted(),
                           json::field("python_packages", v.python_packages).defaulted(),
                       });
}
void write_json(json::Writer &w, const Software &v) {
  w.begin_object();
  w.field("tools", v.tools);
  w.field("python_packages", v.python_packages);
  w.end_object();
}

bool read_json(json::Reader &r, InternetAccess &v) {
  return r.read_struct("InternetAccess",
                       {
                           json::field("status", v.status).defaulted(),
                           json::field("checked_at_ms", v.checked_at_ms).defaulted(),
                           json::field("target", v.target).defaulted(),
                           json::field("http_status", v.http_status).defaulted(),
                       });
}
void write_json(json::Writer &w, const InternetAccess &v) {
  w.begin_object();
  w.field("status", v.status);
  w.field("checked_at_ms", v.checked_at_ms);
  w.field("target", v.target);
  w.field("http_status", v.http_status);
  w.end_object();
}

bool read_json(json::Reader &r, HostInfo &v) {
  // Without their keys, os, cpu, memory, software and internet keep their own defaults, gpus and
  // filesystem stay unset, and collected_at_ms stays 0.
  return r.read_struct("HostInfo",
                       {
                           json::field("collected_at_ms", v.collected_at_ms).defaulted(),
                           json::field("os", v.os).defaulted(),
                           json::field("cpu", v.cpu).defaulted(),
                           json::field("memory", v.memory).defaulted(),
                           json::field("gpus", v.gpus).defaulted(),
                           json::field("filesystem", v.filesystem).defaulted(),
                           json::field("software", v.software).defaulted(),
                           json::field("internet", v.internet).defaulted(),
                       });
}
void write_json(json::Writer &w, const HostInfo &v) {
  w.begin_object();
  w.field("collected_at_ms", v.collected_at_ms);
  w.field("os", v.os);
  // Unset gpus are written as null and an empty list as a list without elements, so the difference
  // survives a round trip.
  w.field("cpu", v.cpu);
  w.field("memory", v.memory);
  w.field("gpus", v.gpus);
  w.field("filesystem", v.filesystem);
  w.field("software", v.software);
  w.field("internet", v.internet);
  w.end_object();
}

} // namespace core::host_info
