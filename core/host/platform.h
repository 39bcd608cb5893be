#pragma once
// The platform a host runs on (distribution or operating system, and cloud provider) and the
// pure decisions that name it from the texts of os-release, the kernel release and the firmware.
// A value nothing is known about is `Unknown`: it has no JSON name and is never written.

#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::platform {

enum class Os {
  Ubuntu,
  Debian,
  PopOs,
  Omarchy,
  Fedora,
  Arch,
  EndeavourOs,
  Manjaro,
  CachyOs,
  NixOs,
  LinuxMint,
  OpenSuse,
  Gentoo,
  Void,
  Elementary,
  Bluefin,
  Rhel,
  Rocky,
  AlmaLinux,
  CentOs,
  AmazonLinux,
  Alpine,
  RaspberryPiOs,
  OtherLinux,
  MacOs,
  Windows,
  Unknown,
};

enum class Cloud { Aws, GoogleCloud, Azure, OracleCloud, DigitalOcean, Hetzner, Vultr, Unknown };

// The JSON names; empty for Unknown.
std::string_view name(Os os);
std::string_view name(Cloud cloud);

// The firmware's texts, each empty when its file is missing.
struct Firmware {
  std::string sys_vendor;
  std::string product_name;
  std::string chassis_asset_tag;
  std::string board_asset_tag;
  std::string hypervisor_uuid;
};

struct Platform {
  Os os = Os::Unknown;
  Cloud cloud = Cloud::Unknown;

  bool empty() const { return os == Os::Unknown && cloud == Cloud::Unknown; }
  bool operator==(const Platform &) const = default;

  // A kernel release naming "microsoft" (any case) is Linux under Windows: windows, no cloud.
  // Otherwise the os-release's distribution and the firmware's cloud.
  static Platform of_linux(std::string_view os_release, std::string_view kernel_release,
                           bool omarchy, const Firmware &firmware);
};

// The first "ID=" line decides; a missing, invalid or unlisted ID is OtherLinux; arch with the
// Omarchy folder present is Omarchy.
Os os_from_os_release(std::string_view os_release, bool omarchy);
// Vendor, then chassis asset tag, product name, hypervisor UUID and board asset tag.
Cloud cloud_from_firmware(const Firmware &firmware);

// JSON: the names above; unknown names read as Unknown, which is never written (a Platform
// leaves its key out). Neither key of a Platform accepts null.
bool read_json(core::json::Reader &r, Os &v);
bool read_json(core::json::Reader &r, Cloud &v);
bool read_json(core::json::Reader &r, Platform &v);
void write_json(core::json::Writer &w, const Platform &v);

} // namespace core::platform
