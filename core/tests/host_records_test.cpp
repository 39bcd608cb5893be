/*
 * Pins the JSON that is written and accepted for a host's description, its platform, and its grant
 * keys and identity. Reading is looser than writing: a record may come as an object or as an array
 * of its fields in order, and unknown keys are skipped. Unset values are handled differently by
 * group, as null in the host description but left out of the platform. Most expectations are exact
 * strings, so renaming or reordering a field shows up here.
 */
#include "core/host/grant.h"
#include "core/host/host_info.h"
#include "core/host/platform.h"

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace core::host_info {
namespace {

template <class T> std::string write(const T &v) { return core::json::to_string(v).value(); }

// An unset optional is written as null and never dropped, whereas a plain list that has nothing in
// it is written as []. So "gpus":null says that nothing is known, which a reader can tell from a
// host without any.
TEST(HostInfoJson, DefaultWritesEveryKey) {
  EXPECT_EQ(
      write(HostInfo{}),
      R"({"collected_at_ms":0,"os":{"family":"","name":null,"version":null,"architecture":""},)"
      R"("cpu":{"model":null,"logical_cores":null,"physical_cores":null,"available_parallelism":null},)"
      R"("memory":{"total_bytes":null,"available_bytes":null,"container_limit_bytes":null,"container_available_bytes":null},)"
      R"("gpus":null,"filesystem":null,"software":{"tools":[],"python_packages":null},)"
      R"("internet":{"status":"unknown","checked_at_ms":null,"target":null,"http_status":null}})");
  EXPECT_EQ(
      write(Gpu{.model = "A100"}),
      R"({"vendor":null,"model":"A100","memory_bytes":null,"driver_version":null,"compute_apis":[]})");
  // A value set to false must come out as false; treating it like an unset one would write null
  // and lose the answer.
  EXPECT_EQ(write(FileSystem{.kind = "ext", .read_only = false}),
            R"({"kind":"ext","total_bytes":null,"available_bytes":null,"read_only":false})");
}

TEST(HostInfoJson, ReadsLooseForms) {
  for (const char *text :
       {"{}", "[]", R"({"extra":[1,{"x":2}]})", R"({"gpus":null,"filesystem":null})"}) {
    EXPECT_EQ(core::json::parse<HostInfo>(text).value(), HostInfo{}) << text;
  }
  // A short array fills the fields from the front and leaves the rest at their defaults, so 5
  // lands in collected_at_ms.
  EXPECT_EQ(core::json::parse<HostInfo>("[5]")->collected_at_ms, 5u);
  EXPECT_EQ(core::json::parse<Gpu>(R"({"model":"x"})")->compute_apis, std::vector<std::string>{});
  // The package list is present but empty, and must return that way: if it were written as null,
  // the record read back would not equal this one.
  const auto full =
      HostInfo{.collected_at_ms = 9,
               .gpus = std::vector<Gpu>{Gpu{.vendor = "NVIDIA", .compute_apis = {"cuda"}}},
               .software = {.tools = {{"git", {}}}, .python_packages = std::vector<SoftwareItem>{}},
               .internet = {.status = Reachability::Reachable, .http_status = 204}};
  EXPECT_EQ(core::json::parse<HostInfo>(write(full)).value(), full);
}

// Numbers must fit their fields: 4294967296 is 2^32, one more than 32 unsigned bits hold, and
// 70000 is over the 16-bit maximum of 65535. The array is refused because it has nine elements for
// eight fields. Null is fine for gpus but not for software or internet, which are records and not
// optionals.
TEST(HostInfoJson, Refusals) {
  struct Case {
    const char *text;
    const char *error_start;
  } cases[] = {
      {R"({"os":{},"os":{}})", "duplicate field `os`"},
      {R"({"internet":null})", "invalid type"},
      {R"({"software":null})", "invalid type"},
      {R"({"cpu":{"logical_cores":4294967296}})", ""},
      {R"({"internet":{"http_status":70000}})", ""},
      {R"({"cpu":{"logical_cores":-1}})", ""},
      {R"({"cpu":{"logical_cores":1.5}})", ""},
      {"[0,{},{},{},null,null,{},{},1]", ""},
      {"5", "invalid type"},
  };
  for (const auto &c : cases) {
    auto r = core::json::parse<HostInfo>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
  }
}

// A name that isn't known, or is in the wrong letter case, reads as Unknown, so a new value from
// elsewhere does not spoil the whole record. Null is no name at all and stays an error. An object
// with the name as its key and null as its value is accepted too.
TEST(HostInfoJson, EnumerationsReadUnknownNamesAsUnknown) {
  const auto status = [](const char *text) {
    return core::json::parse<InternetAccess>(text).value().status;
  };
  EXPECT_EQ(status(R"({"status":"reachable"})"), Reachability::Reachable);
  EXPECT_EQ(status(R"({"status":"Reachable"})"), Reachability::Unknown);
  EXPECT_EQ(status(R"({"status":"elsewhere"})"), Reachability::Unknown);
  EXPECT_EQ(status(R"({"status":{"reachable":null}})"), Reachability::Reachable);
  EXPECT_FALSE(core::json::parse<InternetAccess>(R"({"status":null})").ok());
  EXPECT_EQ(core::json::parse<Machine>(R"("server")").value(), Machine::Server);
  EXPECT_EQ(core::json::parse<Machine>(R"("Server")").value(), Machine::Unknown);
  EXPECT_FALSE(core::json::parse<Machine>("null").ok());
}

} // namespace
} // namespace core::host_info

namespace core::platform {
namespace {

// Unknown members are omitted, so a platform with neither part known is written as {}. OtherLinux
// is a known answer with its own name and therefore survives.
TEST(PlatformJson, LeavesUnknownOut) {
  EXPECT_EQ(core::json::to_string(Platform{Os::Ubuntu, Cloud::Aws}).value(),
            R"({"os":"ubuntu","cloud":"aws"})");
  EXPECT_EQ(core::json::to_string(Platform{Os::Debian}).value(), R"({"os":"debian"})");
  EXPECT_EQ(core::json::to_string(Platform{.cloud = Cloud::Hetzner}).value(),
            R"({"cloud":"hetzner"})");
  EXPECT_EQ(core::json::to_string(Platform{}).value(), "{}");
  EXPECT_EQ(core::json::parse<Platform>(R"({"os":"Ubuntu","x":1})").value(), Platform{});
  EXPECT_EQ(core::json::parse<Platform>(R"({"os":{"fedora":null}})")->os, Os::Fedora);
  // One element is enough, since the missing cloud stays Unknown, but a third one is refused
  // because there are just two fields.
  EXPECT_EQ(core::json::parse<Platform>(R"(["debian"])").value(), Platform{Os::Debian});
  EXPECT_EQ(core::json::parse<Platform>(R"({"os":"otherlinux"})")->os, Os::OtherLinux);
  EXPECT_FALSE(core::json::parse<Platform>(R"(["debian","aws","x"])").ok());
  EXPECT_FALSE(core::json::parse<Platform>(R"({"os":null})").ok());
}

} // namespace
} // namespace core::platform

namespace core::grant {
namespace {

// Both parts of a key are required, while the lists of an identity may be missing and are then
// empty. A repeated key is an error even if both lists are the same.
TEST(GrantJson, Forms) {
  const GrantKey key{"k1", "AAAA"};
  EXPECT_EQ(core::json::parse<GrantKey>(R"({"public_key":"AAAA","kid":"k1","x":[]})").value(), key);
  EXPECT_EQ(core::json::parse<GrantKey>(R"(["k1","AAAA"])").value(), key);
  // The first 28 characters end just after the field name and the "a" of the position, so the line
  // and column are not compared.
  EXPECT_EQ(core::json::parse<GrantKey>(R"({"kid":"k1"})").error().message().substr(0, 28),
            "missing field `public_key` a");
  EXPECT_NE(core::json::parse<GrantKey>(R"(["k1"])")
                .error()
                .message()
                .find("struct GrantKey with 2 elements"),
            std::string::npos);
  EXPECT_EQ(core::json::parse<HostIdentity>("{}").value(), HostIdentity{});
  EXPECT_EQ(core::json::parse<HostIdentity>("[]").value(), HostIdentity{});
  EXPECT_TRUE(core::json::parse<HostIdentity>(R"({"owners":[],"owners":[]})")
                  .error()
                  .message()
                  .starts_with("duplicate field `owners`"));
  EXPECT_EQ(core::json::to_string(HostIdentity{{"user_1"}, {"a", "b"}}).value(),
            R"({"owners":["user_1"],"kids":["a","b"]})");
  // A grant is written as a bare string with no object around it, which is why a number is
  // refused.
  EXPECT_EQ(core::json::to_string(Grant{"a.b.c"}).value(), R"("a.b.c")");
  EXPECT_FALSE(core::json::parse<Grant>("5").ok());
}

} // namespace
} // namespace core::grant
