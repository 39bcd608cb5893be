/*
 * Builds the ssh command lines for Kamal servers and runs short local queries that explain a
 * refused login. reach() yields the options that select a server, and both command() and the ssh
 * -G query use it, so the diagnosis sees the same port, user, keys and proxy as the failed login
 * did. diagnose() lists and tests the key files, then asks the agent, one child process after
 * another. Key names, agent comments and error reasons pass through label() before they are handed
 * on.
 */
#include "apps/server/terminal_host/kamal/ssh.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/text/fit_text.h"
#include "core/text/trim.h"

namespace terminal_host::kamal {
namespace ssh {
namespace {

namespace fs = std::filesystem;
using core::kamal::KamalKeyFile;
using core::kamal::KamalServer;

// Holds for each child by itself. Sixteen present keys mean 18 children (one ssh -G, sixteen
// ssh-keygen, one ssh-add), so a diagnosis can take about 90 s.
constexpr std::chrono::seconds kAskLimit{5};
constexpr std::size_t kAskOutput = 64 * 1024;

// Characters a person cannot see or that move the cursor: controls and format characters.
bool dropped(char32_t c) {
  // Tab and newline fall in the first range, so cleaned text is a single line. The later ranges
  // take in zero-width characters and the direction marks that can reorder text on screen.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C ||
         c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

process::Command ask(const fs::path &program, std::vector<std::string> args) {
  process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.environment = process::environment_without({});
  command.time_limit = kAskLimit;
  command.output_limit = kAskOutput;
  return command;
}

} // namespace

std::optional<fs::path> make_control_folder(const fs::path &base) {
  ::mkdir(base.c_str(), 0700);
  struct stat st {};
  // lstat doesn't follow a link, so one at this path fails the folder test. mkdir's result needs
  // no test, as these checks judge whatever is there, new or old.
  if (::lstat(base.c_str(), &st) != 0) return std::nullopt;
  // 0700 & 077 is 0, while 0755 & 077 is 055 and is turned down.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::getuid()) {
    return std::nullopt;
  }
  return base;
}

const std::optional<fs::path> &control_folder() {
  static const std::optional<fs::path> folder =
      make_control_folder("/tmp/calloverdine-ssh-" + std::to_string(::getuid()));
  return folder;
}

// An unset port and an empty user or proxy add nothing, which leaves them to the user's ssh
// configuration.
std::vector<std::string> reach(const KamalServer &server) {
  std::vector<std::string> out;
  if (server.port) {
    out.emplace_back("-p");
    out.push_back(std::to_string(*server.port));
  }
  for (const auto &key : server.keys) {
    out.emplace_back("-i");
    out.push_back(key);
  }
  if (!server.proxy.empty()) {
    out.emplace_back("-J");
    out.push_back(server.proxy);
  }
  if (!server.user.empty()) {
    out.emplace_back("-l");
    out.push_back(server.user);
  }
  out.emplace_back("--");
  out.push_back(server.host);
  return out;
}

std::vector<std::string> arguments(const KamalServer &server, std::string remote,
                                   const std::optional<fs::path> &control) {
  std::vector<std::string> out;
  const auto option = [&](std::string value) {
    out.emplace_back("-o");
    out.push_back(std::move(value));
  };
  option("BatchMode=yes");
  option("ConnectTimeout=5");
  // Two unanswered probes 5 s apart end the connection, so a dead server is noticed after about 10
  // s.
  option("ServerAliveInterval=5");
  option("ServerAliveCountMax=2");
  option("StrictHostKeyChecking=accept-new");
  // Keeps notices such as a newly added host key out of standard error, whose last line reason()
  // quotes.
  option("LogLevel=ERROR");
  if (control) {
    option("ControlMaster=auto");
    // ssh expands %C to a hash of the connection's details, which gives each destination its own
    // socket and keeps the path within the short limit on Unix socket names.
    option("ControlPath=" + control->string() + "/%C");
    option("ControlPersist=60");
  }
  for (auto &arg : reach(server)) out.push_back(std::move(arg));
  // Must stay last: ssh sends what follows the host to the server's shell, which parses it, so
  // `remote` needs its own quoting.
  out.push_back(std::move(remote));
  return out;
}

process::Command command(const Programs &programs, const KamalServer &server, std::string remote) {
  process::Command command;
  command.program = programs.find(programs.ssh);
  command.args = arguments(server, std::move(remote), control_folder());
  command.environment = process::environment_without({});
  return command;
}

std::string label(std::string_view raw, std::size_t limit) {
  const std::string text = core::lossy_utf8(raw);
  std::string out;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < text.size() && taken < limit;) {
    char32_t c = 0;
    const std::size_t n = core::decode_utf8(text, at, c);
    if (!dropped(c)) {
      // Copies whole characters, so the limit never cuts one in half, and dropped ones don't use
      // it up.
      out.append(text, at, n);
      ++taken;
    }
    at += n;
  }
  return out;
}

std::optional<std::string> reason(std::string_view errors) {
  const std::string text = core::lossy_utf8(errors);
  std::string_view rest = text;
  while (!rest.empty()) {
    // For "a\nb\n" the first pass finds the final newline and an empty line, and the second finds
    // "b".
    const auto cut = rest.rfind('\n', rest.size() - 1);
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    line = core::text::trim_ascii_space(line);
    if (!line.empty()) return label(line, kReasonLimit);
  }
  return std::nullopt;
}

fs::path expand_home(const std::string &path) {
  const char *home = std::getenv("HOME");
  if (home == nullptr || path.size() < 2 || !path.starts_with("~/")) return path;
  // The slash is skipped too, because joining fs::path with an absolute right side would discard
  // HOME.
  return fs::path(home) / path.substr(2);
}

std::vector<std::string> agent_comments(std::string_view listing) {
  std::vector<std::string> out;
  while (!listing.empty() && out.size() < kMaxAgentKeys) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    // Key size, fingerprint, then the comment and the key type in parentheses.
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view comment = line.substr(second + 1);
    // Searches from the end because a comment may hold " (" itself: "me (work) (ED25519)" gives
    // "me (work)".
    if (const auto type = comment.rfind(" ("); type != std::string_view::npos) {
      comment = comment.substr(0, type);
    }
    std::string cleaned = label(core::text::trim_ascii_space(comment));
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

boost::asio::awaitable<std::vector<std::string>> identity_files(const Programs &programs,
                                                                const KamalServer &server) {
  // -G prints the resolved configuration without connecting, so an unreachable server is no
  // obstacle.
  std::vector<std::string> args{"-G"};
  for (auto &arg : reach(server)) args.push_back(std::move(arg));
  auto command = ask(programs.find(programs.ssh), std::move(args));
  auto done = co_await process::run(std::move(command));
  std::vector<std::string> out;
  if (!done.ok() || !done->succeeded()) co_return out;
  const std::string text = core::lossy_utf8(done->output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("identityfile ")) continue;
    const std::string_view entry = core::text::trim_ascii_space(line.substr(13));
    if (!entry.empty()) out.emplace_back(entry);
  }
  co_return out;
}

boost::asio::awaitable<bool> opens_without_passphrase(const Programs &programs, const fs::path &key) {
  // Passing -P keeps ssh-keygen from prompting, which nobody could answer here. -y prints the
  // public key, but the exit status alone decides, so a timeout or a missing ssh-keygen also gives
  // false.
  std::vector<std::string> args{"-y", "-P", "", "-f", key.string()};
  auto command = ask(programs.find(programs.ssh_keygen), std::move(args));
  auto done = co_await process::run(std::move(command));
  co_return done.ok() && done->succeeded();
}

boost::asio::awaitable<std::vector<KamalKeyFile>> offered_keys(const Programs &programs,
                                                               const KamalServer &server) {
  auto entries = co_await identity_files(programs, server);
  for (const auto &key : server.keys) {
    // reach() passed these keys with -i, so ssh -G normally lists them already; this adds those it
    // left out, and all of them when the query failed.
    if (std::find(entries.begin(), entries.end(), key) == entries.end()) entries.push_back(key);
  }
  std::vector<KamalKeyFile> out;
  for (const auto &entry : entries) {
    if (out.size() == kMaxKeyFiles) break;
    const fs::path path = expand_home(entry);
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const bool own = std::find(server.keys.begin(), server.keys.end(), entry) != server.keys.end();
    // Defaults of ssh's own that this host does not have are no news.
    if (!present && !own) continue;
    KamalKeyFile file;
    file.path = label(entry);
    file.present = present;
    if (present) {
      const bool opens = co_await opens_without_passphrase(programs, path);
      file.locked = !opens;
    }
    out.push_back(std::move(file));
  }
  co_return out;
}

boost::asio::awaitable<std::optional<std::vector<std::string>>> agent_keys(const Programs &programs) {
  std::vector<std::string> args{"-l"};
  auto command = ask(programs.find(programs.ssh_add), std::move(args));
  auto done = co_await process::run(std::move(command));
  if (!done.ok() || !WIFEXITED(done->wait_status)) co_return std::nullopt;
  const int code = WEXITSTATUS(done->wait_status);
  // ssh-add -l exits with 1 when the agent holds no keys and with 2 when it can't reach one, so
  // only 1 means an empty list.
  if (code == 1) co_return std::vector<std::string>{};
  if (code != 0) co_return std::nullopt;
  co_return agent_comments(core::lossy_utf8(done->output));
}

boost::asio::awaitable<core::kamal::KamalKeys> diagnose(const Programs &programs,
                                                        const KamalServer &server) {
  core::kamal::KamalKeys keys;
  keys.files = co_await offered_keys(programs, server);
  keys.agent = co_await agent_keys(programs);
  co_return keys;
}

} // namespace ssh

std::filesystem::path Programs::find(std::string_view name) const {
  // A name holding a slash is returned without a look at the disk, so a wrong path shows up only
  // when the program is started.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  const auto found = search_path ? process::executable(name, *search_path) : process::executable(name);
  return found.value_or(std::filesystem::path());
}

} // namespace terminal_host::kamal
