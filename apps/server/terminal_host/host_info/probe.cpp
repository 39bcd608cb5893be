/*
 * Gives the host probes their shared input steps: run a program under limits, read a bounded
 * system file, and reduce free text to one short line. Failures of all kinds collapse into none,
 * so callers cannot tell a missing file from invalid text.
 */
#include "apps/server/terminal_host/host_info/probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/host/unicode_space.h"
#include "core/text/fit_text.h"

namespace terminal_host::host_info {
namespace {

namespace asio = boost::asio;

std::filesystem::path temporary_folder() {
  const char *tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The words of a valid UTF-8 text (split at runs of Unicode white space) joined by one space.
std::string join_words(std::string_view in) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < in.size();) {
    char32_t c;
    const std::size_t len = core::decode_utf8(in, i, c);
    if (core::host::is_unicode_space(c)) {
      // A space is only noted here and written before the next word, so leading and trailing white
      // space never reaches the result.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(in, i, len);
    }
    i += len;
  }
  return out;
}

} // namespace

asio::awaitable<std::optional<std::string>> output(std::filesystem::path program,
                                                   std::vector<std::string> args) {
  process::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  // The C locale keeps the printed text untranslated, so the parsers can rely on its form.
  command.environment = {"LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  command.folder = temporary_folder();
  command.time_limit = kProbeTimeLimit;
  command.output_limit = kProbeOutputLimit;
  auto ran = co_await process::run(std::move(command));
  if (!ran.ok() || !ran->succeeded() || ran->output_cut || !core::is_valid_utf8(ran->output)) {
    co_return std::nullopt;
  }
  co_return std::move(ran->output);
}

std::optional<std::string> system_file(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kSystemFileLimit, '\0');
  std::size_t got = 0;
  // A read may return less than asked before the end, as files under /proc do, so only 0 bytes or
  // a full buffer ends the loop. An interrupted read is repeated.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string system_file_or_empty(const std::filesystem::path &path) {
  return system_file(path).value_or(std::string());
}

std::optional<std::string> text(std::string_view raw) {
  // Repairing the encoding comes first because join_words needs valid UTF-8. Joining before the
  // filter turns tabs and newlines into spaces; otherwise "a\tb" would become "ab".
  const std::string once = join_words(core::lossy_utf8(raw));
  std::string kept;
  std::size_t count = 0;
  // The limit counts code points, not bytes, and dropped control characters do not use it up.
  for (std::size_t i = 0; i < once.size() && count < kTextLimit;) {
    char32_t c;
    const std::size_t len = core::decode_utf8(once, i, c);
    if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      kept.append(once, i, len);
      ++count;
    }
    i += len;
  }
  // A dropped control character or the cut can leave doubled or trailing spaces.
  std::string cleaned = join_words(kept);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

} // namespace terminal_host::host_info
