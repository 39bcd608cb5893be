// The sampling script run here by sh as a server's sh would run it, with and without a (fake)
// docker: every tag line parses, the proxy's traffic is summed per service with its 95th
// percentile, and only a full sample reads the audit trail and the locks.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/server/terminal_host/kamal/poller.h"
#include "apps/server/terminal_host/process/child.h"
#include "apps/server/tests/support/fake_tools.h"

namespace terminal_host::kamal {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

void put_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The script's lines, run by sh with `args` and the tools of `path` first.
Lines sample(const std::string &path, const fs::path &home, const std::vector<std::string> &args) {
  process::Command command;
  command.program = "/bin/sh";
  // With -s, sh reads the script from its standard input; "--" ends the options, so what follows
  // reaches the script as $1 and $2 even if it began with a dash.
  command.args = {"-s", "--"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // HOME points into the test's folder, so the script reads the audit trail and locks put there
  // and not those of the user who runs the tests.
  command.environment = {"PATH=" + path, "HOME=" + home.string()};
  command.input = std::string(sample_script());
  command.output_limit = poller::kOutputLimit;
  command.error_limit = 4096;
  command.time_limit = std::chrono::seconds(60);
  auto done = host_test::run_on_loop(process::run(std::move(command)));
  EXPECT_TRUE(done.ok());
  // Whatever the script or a tool lets through to standard error fails the test, in all the
  // samples taken here.
  EXPECT_EQ(done->errors, "");
  Lines lines;
  std::istringstream in(done->output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads `count` whole numbers from where the stream stands, so the caller must have taken the tag
// off first. It stops at the first field that is missing or not a number and does not look at what
// follows the last one.
bool numbers(std::istringstream &in, int count) {
  for (int i = 0; i < count; ++i) {
    unsigned long long n = 0;
    if (!(in >> n)) return false;
  }
  return true;
}

TEST(KamalScript, EveryTagOfAHostWithoutDocker) {
  host_test::FakeTools home;
  const Lines lines = sample("/usr/bin:/bin", home.folder(), {"quick", "3s"});
  // An assertion that ends the test, because front() and back() below are undefined on an empty
  // list.
  ASSERT_GE(lines.size(), 3u);
  std::map<std::string, int> tags;
  for (const auto &line : lines) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    ++tags[tag];
    if (tag == "@time" || tag == "@cores") EXPECT_TRUE(numbers(in, 1)) << line;
    if (tag == "@cpu") EXPECT_TRUE(numbers(in, 4)) << line;
    if (tag == "@load") {
      double a = 0, b = 0, c = 0;
      EXPECT_TRUE(in >> a >> b >> c) << line;
    }
    if (tag == "@disk" || tag == "@net") EXPECT_TRUE(numbers(in, 2)) << line;
    // A memory line has a key between its tag and its number, so the key is read off before the
    // number is checked.
    if (tag == "@mem") {
      std::string key;
      in >> key;
      EXPECT_TRUE(key == "MemTotal:" || key == "MemAvailable:") << line;
      EXPECT_TRUE(numbers(in, 1)) << line;
    }
  }
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(lines.front().rfind("@time ", 0), 0u);
  for (const char *tag : {"@time", "@cores", "@cpu", "@load", "@disk", "@net"}) {
    EXPECT_EQ(tags[tag], 1) << tag;
  }
  EXPECT_EQ(tags["@mem"], 2);
  // Without docker the reason is the last line of the sample, after the host's own figures, which
  // are still given.
  EXPECT_EQ(lines.back(), "@docker Docker is not installed on this server.");
  EXPECT_EQ(tags["@full"], 0);
}

TEST(KamalScript, ContainersTrafficAndTheFullPart) {
  host_test::FakeTools tools;
  std::string proxy_log;
  // Counts down, so the log holds the durations 200, 190 and so on to 10. A percentile taken in
  // log order, without sorting, would come out wrong.
  for (int i = 20; i >= 1; --i) {
    proxy_log += "{\"level\":\"INFO\",\"msg\":\"Request\",\"service\":\"web\",\"status\":" +
                 std::string(i % 7 == 0 ? "502" : "200") + ",\"duration\":" + std::to_string(i * 10) + "}\n";
  }
  // A request without a service is summed under "-", which gives the line "@t - 1 0 5" expected
  // below: one request, no error, and its own duration as the percentile.
  proxy_log += "{\"msg\":\"Request\",\"status\":200,\"duration\":5}\n";
  // Not a request, though it names web: if it were counted, web would show 21 instead of 20.
  proxy_log += "{\"msg\":\"Started\",\"service\":\"web\"}\n";
  put_file(tools.folder() / "proxy.log", proxy_log);
  // The fake chooses its answer by its first and fifth arguments, so the script must keep the
  // filter of `docker ps` in fifth place; otherwise the fake prints nothing. `inspect` answers
  // with all three containers, whatever ids it is given.
  tools.add("docker",
            "case \"$1 $5\" in\n"
            "'ps label=service') printf 'bbb\\naaa\\n' ;;\n"
            "'ps name=^kamal-proxy$') echo ppp ;;\n"
            "'inspect '*) echo '@c aaa|/web-1|app:1|running||2026-12-14T08:00:00Z|0|web|web|staging|0'\n"
            "  echo '@c bbb|/web-old|app:0|exited||2026-12-13T08:00:00Z|2|web|web||0'\n"
            "  echo '@c ppp|/kamal-proxy|proxy:1|running||2026-12-14T08:00:00Z|0||||0' ;;\n"
            "'logs '*) cat " + (tools.folder() / "proxy.log").string() + " ;;\n"
            "esac\n");
  const fs::path home = tools.folder() / "home";
  // Of these three lines only the two that start with a bracketed word are expected back; "noise"
  // must be dropped.
  put_file(home / ".kamal/app-audit.log",
           "[deploy] Pulled image with version abc\nnoise\n[deploy] Booted app version abc\n");
  put_file(home / ".kamal/lock-app/details", "TG9ja2VkIGJ5IG1lCmZvciBhIGRlcGxveQ==\n");

  // The fake's folder comes first, so its docker hides an installed one, while ordinary tools are
  // still found in the system folders.
  const std::string path = tools.folder().string() + ":/usr/bin:/bin";
  const Lines full = sample(path, home, {"full", "3s"});
  // Compares whole lines, so a changed, missing or additional field makes the search fail.
  const auto has = [](const Lines &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has(full, "@c aaa|/web-1|app:1|running||2026-12-14T08:00:00Z|0|web|web|staging|0"));
  EXPECT_TRUE(has(full, "@c ppp|/kamal-proxy|proxy:1|running||2026-12-14T08:00:00Z|0||||0"));
  // Twenty requests of web: the 19th smallest duration; 502s at 70 and 140.
  EXPECT_TRUE(has(full, "@t web 20 2 190"));
  EXPECT_TRUE(has(full, "@t - 1 0 5"));
  EXPECT_TRUE(has(full, "@audit app-audit.log"));
  EXPECT_TRUE(has(full, "| [deploy] Pulled image with version abc"));
  EXPECT_TRUE(has(full, "| [deploy] Booted app version abc"));
  EXPECT_FALSE(has(full, "| noise"));
  // The lock is named by its folder, and its text follows in lines marked "| ", the same form as
  // the audit lines.
  EXPECT_TRUE(has(full, "@lock lock-app"));
  EXPECT_TRUE(has(full, "| Locked by me"));
  EXPECT_TRUE(has(full, "| for a deploy"));
  // The closing "@full" has to come after everything else in a full sample.
  EXPECT_EQ(full.back(), "@full");

  // Same tools and same home as the full sample, so the lines missing here are missing because of
  // the mode, not for want of data. The containers are still listed.
  const Lines quick = sample(path, home, {"quick", ""});
  EXPECT_TRUE(has(quick, "@c aaa|/web-1|app:1|running||2026-12-14T08:00:00Z|0|web|web|staging|0"));
  for (const auto &line : quick) {
    EXPECT_FALSE(line.starts_with("@t ") || line.starts_with("@audit") ||
                 line.starts_with("@lock") || line == "@full")
        << line;
  }
}

TEST(KamalScript, ADockerThatRefusesGivesItsFirstLine) {
  host_test::FakeTools tools;
  // Fails with status 1 for any arguments, after two lines on standard output; only the first of
  // them may appear behind the "@docker" tag.
  tools.add("docker", "echo 'permission denied while trying to connect to the Docker daemon socket'\n"
                      "echo 'second line'\nexit 1\n");
  const Lines lines = sample(tools.folder().string() + ":/usr/bin:/bin", tools.folder(), {"quick", "3s"});
  EXPECT_EQ(lines.back(),
            "@docker permission denied while trying to connect to the Docker daemon socket");
}

} // namespace
} // namespace terminal_host::kamal
