/*
 * Creates a uniquely named private file next to a target, for the caller to fill and rename.
 * create_beside() draws random digits, has temporary_name() build a name that fits the 255 byte
 * limit, and opens it exclusively, drawing again when the name is taken.
 */
#include "apps/server/terminal_host/file_writes/temporary_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <cerrno>

#include "core/text/fit_text.h"

namespace terminal_host::file_writes {
namespace {

constexpr std::size_t kNameCharacters = 160;
// "." + name + "." + 16 digits + ".calloverdine-" + kind stays within a name's 255 bytes (the
// name keeps 219 of them for a save).
constexpr std::size_t kNameBytes = 255 - 1 - 1 - 16 - 14;
constexpr int kRandomTries = 8;

// The name's first characters (invalid bytes as U+FFFD), cut at a character boundary to fit.
std::string name_part(std::string_view name, std::size_t bytes) {
  const std::string whole = core::lossy_utf8(name);
  std::string out;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < whole.size() && characters < kNameCharacters;) {
    char32_t c = 0;
    // Counts at least one byte per step, so the loop moves on even if decoding reports zero.
    const std::size_t length = std::max<std::size_t>(core::decode_utf8(whole, at, c), 1);
    // Bytes can run out before characters: in a save, three-byte characters stop at 73, which is
    // exactly 219 bytes.
    if (out.size() + length > bytes) break;
    out.append(whole, at, length);
    at += length;
    ++characters;
  }
  return out;
}

} // namespace

std::string temporary_name(std::string_view name, std::string_view hex, std::string_view kind) {
  // A longer kind leaves less for the name: 223 - 4 = 219 bytes for "save", 223 - 7 = 216 for
  // "restore".
  return fmt::format(".{}.{}.calloverdine-{}", name_part(name, kNameBytes - kind.size()), hex, kind);
}

core::Result<Created> create_beside(int dir, std::string_view name, std::string_view kind) {
  for (int attempt = 0; attempt < kRandomTries; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return core::Error("no randomness for a file's name");
    }
    std::string hex = fmt::format("{:02x}", fmt::join(random, random + 8, ""));
    std::string temporary = temporary_name(name, hex, kind);
    // c_str() would end at the zero byte, and a different, shorter name would be created.
    if (temporary.find('\0') != std::string::npos) {
      return core::Error::with_payload(std::make_error_code(std::errc::invalid_argument),
                                       "a name holds a zero byte");
    }
    const int fd = ::openat(dir, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Created{storage::UniqueFd(fd), std::move(temporary)};
    // Only a taken name is worth another draw; other errors would just repeat.
    if (errno != EEXIST) return core::Error::from_errno(errno);
  }
  return core::Error::from_errno(EEXIST);
}

} // namespace terminal_host::file_writes
