/*
 * Turns a path below a block's folder into the FileText event that shows it, and failures into one
 * sentence. read_event looks at the path, opens it, checks that the descriptor is the file it
 * looked at, then reads a few bytes to choose the size limit before taking the rest. The content
 * leaves as a base64 image, a binary mark, editable text or lossy text. Early exits fill the same
 * event, so `files` and the path come back with a failure too.
 */
#include "apps/server/terminal_host/files/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <span>

#include "apps/server/terminal_host/files/write/revision.h"
#include "apps/server/terminal_host/repository/sides.h"
#include "core/files/names.h"
#include "core/storage/unique_fd.h"
#include "core/text/base64.h"
#include "core/text/fit_text.h"
#include "test_switches.h"

namespace terminal_host::files {
namespace {

namespace event = core::shared::event;

// Comparing with std::errc matches an errno from a system call and a code made here alike. Among
// the rest only system errors get their number, so EIO ends in "(error 5)".
std::string reason_of(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return "it is gone";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "permission denied";
  }
  if (error == std::errc::not_a_directory) return "it is not a folder";
  if (error.category() == std::system_category()) {
    return fmt::format("{} (error {})", error.message(), error.value());
  }
  return error.message();
}

// Reads until the end or until `limit` bytes are held; false with errno on a read error.
bool read_up_to(int fd, std::string &bytes, std::size_t limit) {
  char buffer[65536];
  while (bytes.size() < limit) {
    // Bytes already held count towards the limit, so a second call goes on where the first
    // stopped: with 12 held and a limit of 1048577, 1048565 are still wanted and this read asks
    // for 65536.
    const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// A missing file is marked as gone and gets no sentence. read_event passes invalid_argument for a
// path that is no regular file, which becomes kNotAFile here.
event::FileText failed(event::FileText e, std::error_code error) {
  e.text = {};
  if (error == std::errc::no_such_file_or_directory) {
    e.gone = true;
  } else if (error == std::errc::invalid_argument) {
    e.error = std::string(kNotAFile);
  } else {
    e.error = cannot("read this file", error);
  }
  return e;
}

std::error_code last_error() { return {errno, std::system_category()}; }

#if CALLOVERDINE_TEST_SWITCHES
std::mutex hook_mutex;
std::function<void(const std::filesystem::path &)> before_open;

void run_before_open_hook(const std::filesystem::path &full) {
  std::function<void(const std::filesystem::path &)> hook;
  {
    std::lock_guard lock(hook_mutex);
    // Copied under the lock but run after its release, so a hook may itself call
    // set_before_open_hook without a deadlock.
    hook = before_open;
  }
  if (hook) hook(full);
}
#endif

} // namespace

void set_before_open_hook(std::function<void(const std::filesystem::path &)> hook) {
#if CALLOVERDINE_TEST_SWITCHES
  std::lock_guard lock(hook_mutex);
  before_open = std::move(hook);
#else
  (void)hook;
#endif
}

bool before_open_hook_honoured() { return CALLOVERDINE_TEST_SWITCHES != 0; }

std::string cannot(std::string_view verb, std::error_code error) {
  return core::fit_text(fmt::format("This host cannot {}: {}.", verb, reason_of(error)),
                        kSentenceLimit);
}

std::string cannot(std::string_view verb, const core::Error &error) {
  if (const auto code = error.system_error()) return cannot(verb, code);
  return core::fit_text(fmt::format("This host cannot {}: {}.", verb, error.message()),
                        kSentenceLimit);
}

std::variant<std::filesystem::path, std::string> find(const std::filesystem::path &folder) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(folder, error);
  if (error) return cannot("open this folder", error);
  if (!std::filesystem::is_directory(canonical, error)) {
    return cannot("open this folder", std::make_error_code(std::errc::not_a_directory));
  }
  return canonical;
}

event::FileText read_event(std::uint32_t files, const std::filesystem::path &folder,
                           std::string path) {
  event::FileText e;
  e.files = files;
  const std::filesystem::path full = path.empty() ? folder : folder / path;
  e.path = std::move(path);
  // c_str() ends at the first NUL, so stat and open would otherwise act on a shorter name than the
  // one asked for.
  if (full.native().find('\0') != std::string::npos) {
    return failed(std::move(e), std::make_error_code(std::errc::invalid_argument));
  }

  // A FIFO, a device or a folder is refused before it is opened: opening a terminal's device
  // could otherwise make it the daemon's controlling terminal.
  struct stat named {};
  if (::stat(full.c_str(), &named) != 0) return failed(std::move(e), last_error());
  if (!S_ISREG(named.st_mode)) {
    return failed(std::move(e), std::make_error_code(std::errc::invalid_argument));
  }
#if CALLOVERDINE_TEST_SWITCHES
  run_before_open_hook(full);
#endif
  // The name may have become a FIFO or a terminal since the stat: O_NONBLOCK keeps the open from
  // waiting for a writer, O_NOCTTY from taking the terminal.
  storage::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failed(std::move(e), last_error());
  // The name may lead elsewhere by now: only the file that was looked at is read.
  struct stat meta {};
  if (::fstat(fd.get(), &meta) != 0) return failed(std::move(e), last_error());
  if (!S_ISREG(meta.st_mode)) {
    return failed(std::move(e), std::make_error_code(std::errc::invalid_argument));
  }
  if (meta.st_dev != named.st_dev || meta.st_ino != named.st_ino) {
    e.text = {};
    e.error = std::string(kReplacedWhileRead);
    return e;
  }

  std::string bytes;
  if (!read_up_to(fd.get(), bytes, kHeadSize)) return failed(std::move(e), last_error());
  const bool image = core::files::is_preview_image(bytes);
  const std::size_t limit = image ? kImageLimit : kTextLimit;
  const auto too_large = [&](std::uint64_t size) {
    e.text = {};
    e.text.size = size;
    e.text.binary = image;
    e.text.too_large = true;
    return std::move(e);
  };
  if (static_cast<std::uint64_t>(meta.st_size) > limit) return too_large(meta.st_size);
  bytes.reserve(static_cast<std::size_t>(meta.st_size) + 1);
  // One byte past the limit tells a full file from one that grew since fstat: 1048576 bytes of
  // text pass, 1048577 do not, and the size then reported is what was held.
  if (!read_up_to(fd.get(), bytes, limit + 1)) return failed(std::move(e), last_error());
  if (bytes.size() > limit) return too_large(bytes.size());
  fd.reset();

  e.text.size = bytes.size();
  if (image) {
    auto encoded = core::text::base64_encode(
        std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
        core::text::Base64Alphabet::Standard);
    // Pads to a multiple of four: a length of 6 gets two signs, a length of 8 none.
    encoded.append((4 - encoded.size() % 4) % 4, '=');
    e.text.image = std::move(encoded);
    e.text.binary = true;
  } else if (repository::diff::is_binary(bytes)) {
    e.text.binary = true;
  } else if (core::is_valid_utf8(bytes)) {
    // Worked out before `bytes` is moved away. Lossy text gets no saving terms, since it no longer
    // matches the file's bytes.
    e.text.edit = write::edit_of(folder, full, meta, bytes);
    e.text.text = std::move(bytes);
  } else {
    e.text.text = core::lossy_utf8(bytes);
    e.text.lossy = true;
  }
  return e;
}

} // namespace terminal_host::files
