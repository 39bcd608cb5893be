/*
 * Checks how a host's operating system and cloud are worked out from texts passed in as arguments,
 * so the results do not depend on the machine running the tests. The os-release text decides the
 * system and the firmware strings decide the cloud. Platform::of_linux joins the two, and the
 * kernel release can override both.
 */
#include "core/host/platform.h"

#include <gtest/gtest.h>

namespace core::platform {
namespace {

// The first line that starts with "ID=" once blanks are trimmed wins, so "  ID=debian  " beats the
// later fedora, and ID_LIKE and VERSION_ID don't count. Quotes must pair up and letter case
// matters. The omarchy flag turns arch into Omarchy but leaves endeavouros alone.
TEST(OsRelease, IdLineDecides) {
  struct Case {
    std::string text;
    bool omarchy;
    Os os;
  } cases[] = {
      {"ID=ubuntu\n", false, Os::Ubuntu},
      {"ID=\"ubuntu\"\n", false, Os::Ubuntu},
      {"ID='ubuntu'", false, Os::Ubuntu},
      {"ID=\"ubuntu'\n", false, Os::OtherLinux},
      {"ID=Ubuntu\n", false, Os::OtherLinux},
      {"NAME=x\nID_LIKE=debian\nVERSION_ID=12\n  ID=debian  \nID=fedora\n", false, Os::Debian},
      {"ID=opensuse-tumbleweed", false, Os::OpenSuse},
      {"ID=amzn", false, Os::AmazonLinux},
      {"ID=pop", false, Os::PopOs},
      {"ID=raspbian", false, Os::RaspberryPiOs},
      {"ID=manjaro-arm", false, Os::Manjaro},
      {"ID=arch", false, Os::Arch},
      {"ID=arch", true, Os::Omarchy},
      {"ID=endeavouros", true, Os::EndeavourOs},
      {"ID=" + std::string(65, 'a'), false, Os::OtherLinux},
      {"ID=" + std::string(64, 'a'), false, Os::OtherLinux},
      {"ID=", false, Os::OtherLinux},
      {"", false, Os::OtherLinux},
  };
  for (const auto &c : cases)
    EXPECT_EQ(os_from_os_release(c.text, c.omarchy), c.os) << c.text;
}

// The vendor is asked before the product name, so "Vultr" wins over "Google". A board tag means
// AWS when "i-" is followed by 8 or 17 lower-case hexadecimal digits; the tag with 16 is refused.
TEST(Firmware, CloudRulesInOrder) {
  struct Case {
    Firmware firmware;
    Cloud cloud;
  } cases[] = {
      {{.sys_vendor = "Hetzner\n"}, Cloud::Hetzner},
      {{.sys_vendor = "hetzner"}, Cloud::Unknown},
      {{.sys_vendor = "Amazon EC2\n"}, Cloud::Aws},
      {{.sys_vendor = "Vultr", .product_name = "Google"}, Cloud::Vultr},
      {{.product_name = "Google Compute Engine\n"}, Cloud::GoogleCloud},
      {{.chassis_asset_tag = "7783-7084-3265-9085-8269-3286-77\n"}, Cloud::Azure},
      {{.chassis_asset_tag = "OracleCloud.com\n"}, Cloud::OracleCloud},
      {{.hypervisor_uuid = "EC2abcd"}, Cloud::Aws},
      {{.hypervisor_uuid = " ec2"}, Cloud::Unknown},
      {{.board_asset_tag = "i-0123456789abcdef0\n"}, Cloud::Aws},
      {{.board_asset_tag = "i-0123abcd"}, Cloud::Aws},
      {{.board_asset_tag = "i-0123456789ABCDEF0"}, Cloud::Unknown},
      {{.board_asset_tag = "i-0123456789abcdef"}, Cloud::Unknown},
      {{}, Cloud::Unknown},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(cloud_from_firmware(c.firmware), c.cloud)
        << c.firmware.sys_vendor << c.firmware.board_asset_tag << c.firmware.hypervisor_uuid;
  }
}

TEST(Platform, WindowsKernelOverridesEverything) {
  // The same firmware serves both kernels: under WSL2 the system becomes Windows and the cloud is
  // dropped, while the ordinary kernel keeps Ubuntu and AWS.
  const Firmware aws{.sys_vendor = "Amazon EC2"};
  EXPECT_EQ(Platform::of_linux("ID=ubuntu", "5.15.153.1-Microsoft-standard-WSL2", false, aws),
            (Platform{Os::Windows, Cloud::Unknown}));
  EXPECT_EQ(Platform::of_linux("ID=ubuntu", "6.1.0-18-amd64", false, aws),
            (Platform{Os::Ubuntu, Cloud::Aws}));
  EXPECT_TRUE(Platform{}.empty());
  EXPECT_EQ(name(Os::OtherLinux), "otherlinux");
  EXPECT_EQ(name(Cloud::GoogleCloud), "googlecloud");
}

} // namespace
} // namespace core::platform
