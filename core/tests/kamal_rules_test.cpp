// The rules applied to Kamal records before anything reaches ssh or kamal: the edges of the host,
// user, name, key and proxy forms, deploy file names, and the argument lists of actions with their
// refusals.

#include <gtest/gtest.h>

#include "core/kamal/rules.h"

namespace core::kamal {
namespace {

// One row of a table for the text rules; the text doubles as the message when its row fails.
struct TextCase {
  std::string text;
  bool ok;
};

// Each form is tried at its longest length and one byte past it: 253 for hosts, 32 for users, 128
// for names. A leading dash is refused in all three, since a command line would take such a word
// for an option. Hosts allow colons and brackets for IPv6, and names may not start with a dot.
TEST(KamalRules, HostUserAndNameForms) {
  const std::vector<TextCase> hosts = {
      {std::string(253, 'a'), true},  {std::string(254, 'a'), false}, {"", false},
      {"-web", false},                {"[::1]", true},                {"fe80::1", true},
      {"web-1.example_x.com", true},  {"we b", false},                {"a/b", false},
      {"h\xc3\xa9st", false},         {"10.0.0.1", true},
  };
  for (const auto &c : hosts) EXPECT_EQ(valid_host(c.text), c.ok) << c.text;

  const std::vector<TextCase> users = {
      {std::string(32, 'u'), true}, {std::string(33, 'u'), false}, {"-root", false},
      {"de.ploy_1-x", true},        {"a@b", false},                {"", false},
  };
  for (const auto &c : users) EXPECT_EQ(valid_user(c.text), c.ok) << c.text;

  const std::vector<TextCase> names = {
      {std::string(128, 'n'), true}, {std::string(129, 'n'), false}, {"", false},
      {"-x", false},                 {".x", false},                  {"a.b_c-d9", true},
      {"a b", false},                {"a/b", false},
  };
  for (const auto &c : names) EXPECT_EQ(valid_name(c.text), c.ok) << c.text;
}

// A host alone makes a valid record. Up to four keys of at most 1024 bytes are accepted, and an
// empty user or proxy counts as not given.
TEST(KamalRules, ServerRecordForms) {
  struct Case {
    const char *why;
    KamalServer server;
    bool ok;
  };
  // Starts from a valid record with just a host, so each case built on it differs in the one field
  // it is about.
  const auto on = [](std::string user = "") {
    KamalServer s;
    s.host = "web1";
    s.user = std::move(user);
    return s;
  };
  const auto keys = [&](std::vector<std::string> k) {
    KamalServer s = on();
    s.keys = std::move(k);
    return s;
  };
  // The proxy is one string of the form user@host:port, where the user and the port may be left
  // out.
  const auto proxy = [&](std::string p) {
    KamalServer s = on();
    s.proxy = std::move(p);
    return s;
  };
  KamalServer port0 = on();
  port0.port = 0;
  KamalServer port_max = on();
  port_max.port = 65535;
  KamalServer empty_user = on("");
  // The user in a server record must meet the user form, so the leading dash makes the whole
  // record invalid.
  KamalServer bad_user = on("-u");
  // Once a colon introduces a port, a number from 1 to 65535 must follow, so "jump:" and "jump:2x"
  // both fail. An address with several colons is taken as a host in one piece, so 99999 in the
  // last row is not read as a port.
  const std::vector<Case> cases = {
      {"only a host", on(), true},
      {"port 0", port0, false},
      {"port 65535", port_max, true},
      {"empty user", empty_user, true},
      {"user starting with -", bad_user, false},
      {"four keys", keys({"a", "b", "c", "d"}), true},
      {"five keys", keys({"a", "b", "c", "d", "e"}), false},
      {"1024-byte key", keys({std::string(1024, 'k')}), true},
      {"1025-byte key", keys({std::string(1025, 'k')}), false},
      {"home key", keys({"~/.ssh/id"}), true},
      {"key starting with -", keys({"-oProxyCommand=x"}), false},
      {"key with a tab", keys({"a\tb"}), false},
      {"empty proxy", proxy(""), true},
      {"bare host proxy", proxy("jump"), true},
      {"user and host", proxy("ops@jump"), true},
      {"@ and a host", proxy("@jump"), true},
      {"host and port", proxy("jump:2222"), true},
      {"plus port", proxy("ops@jump:+22"), true},
      {"bare colon", proxy("jump:"), false},
      {"port 0", proxy("jump:0"), false},
      {"port 65536", proxy("jump:65536"), false},
      {"port 2x", proxy("jump:2x"), false},
      {"user and nothing", proxy("ops@"), false},
      {"user starting with -", proxy("-o@jump"), false},
      {"IPv6 taken whole", proxy("[::1]:99999"), true},
  };
  for (const auto &c : cases) EXPECT_EQ(is_valid(c.server), c.ok) << c.why;
}

// The whole name must fit: "deploy", any number of dotted parts, then .yml or .yaml. An empty
// middle part, one starting with a dash, or anything after the extension, even a space, breaks it.
// A slash is refused, so a name cannot point into another folder.
TEST(KamalRules, DeployFileNames) {
  const std::vector<TextCase> cases = {
      {"deploy.yml", true},          {"deploy.yaml", true},         {"deploy.staging.yml", true},
      {"deploy.us-east.web.yaml", true}, {"deploy..yml", false},    {"deploy.-x.yml", false},
      {"deploy.yml.bak", false},     {"staging.deploy.yml", false}, {"deploy.a/b.yml", false},
      {"deploy.yml ", false},
  };
  for (const auto &c : cases) EXPECT_EQ(is_config_file(c.text), c.ok) << c.text;
}

// args returns either the argument list or the text of a refusal, and each case expects exactly
// one of them.
TEST(KamalRules, ActionsBecomeArgumentsOrTheirRefusal) {
  struct Case {
    const char *why;
    KamalAction action;
    std::vector<std::string> args;
    // Empty means the action should succeed and args is compared; otherwise this text is compared
    // and args is not looked at.
    std::string_view refusal;
  };
  const auto act = [](std::string verb) {
    KamalAction a;
    a.verb = std::move(verb);
    return a;
  };
  // The valid base for the app cases. Those below copy it and change a field or two, so a refusal
  // can be traced to that change.
  auto app = act("app_boot");
  app.role = "web";
  app.host = "web1";
  auto staged = app;
  staged.config = "config/deploy.staging.yml";
  staged.destination = "staging";
  auto default_config = app;
  // This is the path used when no -c is given, so it adds no arguments. The .yaml spelling below
  // is a different file and has to be passed on.
  default_config.config = "config/deploy.yml";
  auto yaml_config = act("lock_release");
  yaml_config.config = "config/deploy.yaml";
  auto no_host = app;
  no_host.host.clear();
  auto dash_role = app;
  dash_role.role = "-web";
  // Releasing the lock uses none of these three fields, so a host with a space and a version with
  // a dash do not cause a refusal.
  auto lock = act("lock_release");
  lock.role = "web";
  lock.host = "x y";
  lock.version = "-1";
  // A config path must be "config/" followed directly by a deploy file name. The next three break
  // that in turn: no folder, one folder too many, and a text shorter than the prefix.
  auto outside = act("lock_release");
  outside.config = "deploy.yml";
  auto deeper = act("lock_release");
  deeper.config = "config/x/deploy.yml";
  auto short_config = act("lock_release");
  short_config.config = "config";
  // The destination is refused for its leading dot, which the name form does not allow either.
  auto dot_destination = act("lock_release");
  dot_destination.destination = ".prod";
  // Two faults at once fix the order of the checks: the role is looked at before the config, so
  // the refusal is the one for the app action.
  auto both_bad = dash_role;
  both_bad.config = "etc/deploy.yml";
  auto stop = act("app_stop");
  stop.role = "web";
  // The address keeps its brackets and stays a single argument.
  stop.host = "[::1]";
  auto accessory = act("accessory_reboot");
  accessory.accessory = "db";
  // The accessory name is left empty, and the verb cannot do without it; the rollback below lacks
  // its version in the same way.
  auto no_accessory = act("accessory_boot");
  auto rollback = act("rollback");
  rollback.version = "abc123";
  auto no_version = act("rollback");

  const std::vector<Case> cases = {
      {"app boot staged", staged,
       {"app", "boot", "--roles", "web", "--hosts", "web1", "-c", "config/deploy.staging.yml",
        "-d", "staging"},
       {}},
      {"capital verb", act("App_Boot"), {}, kUnknownAction},
      {"empty verb", act(""), {}, kUnknownAction},
      {"app without a host", no_host, {}, kBadAppAction},
      {"role starting with -", dash_role, {}, kBadAppAction},
      {"default config adds nothing", default_config,
       {"app", "boot", "--roles", "web", "--hosts", "web1"}, {}},
      {"yaml config", yaml_config, {"lock", "release", "-c", "config/deploy.yaml"}, {}},
      {"lock ignores the rest", lock, {"lock", "release"}, {}},
      {"config outside the folder", outside, {}, kBadConfig},
      {"config deeper", deeper, {}, kBadConfig},
      {"config too short", short_config, {}, kBadConfig},
      {"destination with a dot", dot_destination, {}, kBadDestination},
      {"the verb's fields first", both_bad, {}, kBadAppAction},
      {"app stop on an IPv6 host", stop, {"app", "stop", "--roles", "web", "--hosts", "[::1]"}, {}},
      {"accessory reboot", accessory, {"accessory", "reboot", "db"}, {}},
      {"accessory without a name", no_accessory, {}, kBadAccessoryAction},
      {"rollback", rollback, {"rollback", "abc123"}, {}},
      {"rollback without a version", no_version, {}, kBadRollback},
  };
  // The kind of result is asserted before std::get, which would throw on the wrong alternative. A
  // wrong kind therefore ends the test at that case, while a wrong value is reported and the loop
  // goes on.
  for (const auto &c : cases) {
    const auto got = args(c.action);
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(got)) << c.why;
      EXPECT_EQ(std::get<std::vector<std::string>>(got), c.args) << c.why;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.why;
      EXPECT_EQ(std::get<std::string>(got), c.refusal) << c.why;
    }
  }
}

} // namespace
} // namespace core::kamal
