/*
 * Names the platform a host runs on from the os-release text, the kernel release and firmware
 * strings, and gives the result a JSON form. Platform::of_linux checks the kernel release first,
 * then combines os_from_os_release with cloud_from_firmware. These decisions read only their
 * arguments, so the caller must gather the texts. Unrecognised input ends in OtherLinux or
 * Cloud::Unknown, not in an error. Name tables indexed by enum value serve both writing and
 * reading.
 */
#include "core/host/platform.h"

#include "core/json/json.h"
#include "core/text/trim.h"

#include <array>
#include <span>
#include <utility>

namespace core::platform {
namespace {

// One entry per Os value, in enum order: Windows is 25, and the empty text at 26 is Unknown. A new
// distribution needs its enumerator and its name at the same position, and the counts in
// kOsVariants raised.
constexpr std::array<std::string_view, 27> kOsNames = {
    "ubuntu",     "debian",        "popos",      "omarchy",   "fedora",    "arch",   "endeavouros",
    "manjaro",    "cachyos",       "nixos",      "linuxmint", "opensuse",  "gentoo", "void",
    "elementary", "bluefin",       "rhel",       "rocky",     "almalinux", "centos", "amazonlinux",
    "alpine",     "raspberrypios", "otherlinux", "macos",     "windows",   "",
};
constexpr std::array<std::string_view, 8> kCloudNames = {
    "aws", "googlecloud", "azure", "oraclecloud", "digitalocean", "hetzner", "vultr", "",
};

// The chassis asset tag of Oracle Cloud instances: the provider's domain name.
constexpr std::string_view kOracleCloudAssetTag = "OracleCloud.com";
constexpr std::string_view kAzureAssetTag = "7783-7084-3265-9085-8269-3286-77";

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True for an empty text, so the caller checks the length first.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

} // namespace

std::string_view name(Os os) { return kOsNames[static_cast<std::size_t>(os)]; }
std::string_view name(Cloud cloud) { return kCloudNames[static_cast<std::size_t>(cloud)]; }

Os os_from_os_release(std::string_view text, bool omarchy) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = core::text::trim_ascii_space(text.substr(0, end));
    // The last line may lack a newline. Without this test npos + 1 would wrap to 0 and the same
    // text would be scanned forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The match is at the start of the line, so VERSION_ID= and ID_LIKE= are passed over.
    if (line.size() < 3 || !line.starts_with("ID=")) continue;
    std::string_view id = core::text::trim_ascii_space(line.substr(3));
    // Two characters are required so that a lone quote is not taken as both ends; a quoted
    // "fedora" becomes fedora.
    if (id.size() >= 2 && (id.front() == '"' || id.front() == '\'') && id.back() == id.front()) {
      id = id.substr(1, id.size() - 2);
    }
    if (!valid_id(id)) return Os::OtherLinux;
    static constexpr std::pair<std::string_view, Os> kIds[] = {
        {"ubuntu", Os::Ubuntu},
        {"debian", Os::Debian},
        {"pop", Os::PopOs},
        {"fedora", Os::Fedora},
        {"arch", Os::Arch},
        {"endeavouros", Os::EndeavourOs},
        {"manjaro", Os::Manjaro},
        {"manjaro-arm", Os::Manjaro},
        {"cachyos", Os::CachyOs},
        {"nixos", Os::NixOs},
        {"linuxmint", Os::LinuxMint},
        {"opensuse", Os::OpenSuse},
        {"gentoo", Os::Gentoo},
        {"void", Os::Void},
        {"elementary", Os::Elementary},
        {"bluefin", Os::Bluefin},
        {"rhel", Os::Rhel},
        {"rocky", Os::Rocky},
        {"almalinux", Os::AlmaLinux},
        {"centos", Os::CentOs},
        {"amzn", Os::AmazonLinux},
        {"alpine", Os::Alpine},
        {"raspbian", Os::RaspberryPiOs},
    };
    if (id.starts_with("opensuse-")) return Os::OpenSuse;
    for (const auto &[key, os] : kIds) {
      // The flag changes arch only: with it set, manjaro is still Manjaro.
      if (id == key) return os == Os::Arch && omarchy ? Os::Omarchy : os;
    }
    return Os::OtherLinux;
  }
  return Os::OtherLinux;
}

Cloud cloud_from_firmware(const Firmware &f) {
  const std::string_view vendor = core::text::trim_ascii_space(f.sys_vendor);
  if (vendor == "Amazon EC2") return Cloud::Aws;
  if (vendor == "DigitalOcean") return Cloud::DigitalOcean;
  if (vendor == "Hetzner") return Cloud::Hetzner;
  if (vendor == "Vultr") return Cloud::Vultr;
  const std::string_view chassis = core::text::trim_ascii_space(f.chassis_asset_tag);
  if (chassis == kOracleCloudAssetTag) return Cloud::OracleCloud;
  if (chassis == kAzureAssetTag) return Cloud::Azure;
  const std::string_view product = core::text::trim_ascii_space(f.product_name);
  if (product == "Google" || product == "Google Compute Engine") return Cloud::GoogleCloud;
  const std::string_view uuid = f.hypervisor_uuid;
  // Only the first three characters count, with the letters in either case. This text is not
  // trimmed, so a leading space would prevent the match.
  if (uuid.size() >= 3 && ascii_lower(uuid[0]) == 'e' && ascii_lower(uuid[1]) == 'c' &&
      uuid[2] == '2') {
    return Cloud::Aws;
  }
  const std::string_view board = core::text::trim_ascii_space(f.board_asset_tag);
  // After "i-" come 8 or 17 lower-case hex digits, which makes 10 or 19 characters in all.
  if (board.starts_with("i-") && (board.size() == 10 || board.size() == 19) &&
      is_lower_hex(board.substr(2))) {
    return Cloud::Aws;
  }
  return Cloud::Unknown;
}

Platform Platform::of_linux(std::string_view os_release, std::string_view kernel_release,
                            bool omarchy, const Firmware &firmware) {
  std::string lowered(kernel_release);
  for (char &c : lowered)
    c = ascii_lower(c);
  // Returning here keeps the os-release, which would name the distribution, and the firmware out
  // of the answer.
  if (lowered.find("microsoft") != std::string::npos) return {Os::Windows, Cloud::Unknown};
  return {os_from_os_release(os_release, omarchy), cloud_from_firmware(firmware)};
}

// ---- JSON form ----

namespace {
namespace json = core::json;
// The span drops the empty last entry, leaving 26 names at 0 to 25; an unlisted name gets 26,
// which is Unknown.
constexpr json::Variants kOsVariants{"Os", std::span(kOsNames.data(), 26), 26};
constexpr json::Variants kCloudVariants{"Cloud", std::span(kCloudNames.data(), 7), 7};
} // namespace

bool read_json(json::Reader &r, Os &v) { return json::read_unit_enum(r, kOsVariants, v); }
bool read_json(json::Reader &r, Cloud &v) { return json::read_unit_enum(r, kCloudVariants, v); }

bool read_json(json::Reader &r, Platform &v) {
  return r.read_struct("Platform", {
                                       json::field("os", v.os).defaulted(),
                                       json::field("cloud", v.cloud).defaulted(),
                                   });
}

void write_json(json::Writer &w, const Platform &v) {
  w.begin_object();
  // Unknown has an empty name, so its key is left out, and reading into a fresh value yields
  // Unknown again. With both unknown the result is an empty object.
  if (v.os != Os::Unknown) w.field("os", name(v.os));
  if (v.cloud != Cloud::Unknown) w.field("cloud", name(v.cloud));
  w.end_object();
}

} // namespace core::platform
