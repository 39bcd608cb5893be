/*
 * Makes, reads and compares the host's token. load_or_create reads an existing file through
 * read_token_file and from_hex; when there is none it generates a token and has create_linked put
 * it in place. If another creator gets there first, the new token is dropped and the file now at
 * the path is read instead, so both sides end up with one secret. The file checks are made on the
 * open descriptor, so they hold for the very file whose bytes are read.
 */
#include "core/host/auth.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/host/unicode_space.h"
#include "core/storage/file_io.h"
#include "core/text/fit_text.h"

namespace core::auth {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_lower_hex_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

core::Error os_error(int err, std::string message) {
  return core::Error::from_errno(err).context(std::move(message));
}

// The limit of 128 bytes leaves room for the 64 digits, the line feed that create_linked adds and
// some white space, which from_hex trims.
core::Result<SecretToken> read_host_token(const std::filesystem::path &path) {
  const std::string text = TRY(read_token_file(path, kHostTokenLimit));
  return SecretToken::from_hex(text);
}

// A name beside the token file that no other creator, in this process or another, picks.
std::filesystem::path temporary_beside(const std::filesystem::path &path) {
  // The process id separates processes and the counter separates calls within one: "session.token"
  // may give ".session.token-4711-0.tmp". Staying in the same folder matters because link() cannot
  // cross file systems.
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path tmp = path;
  tmp.replace_filename(
      fmt::format(".{}-{}-{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1)));
  return tmp;
}

// Writes the token to a private temporary file and links it in at `path`; false when something
// else took the path first. The temporary file is removed on every path.
core::Result<bool> create_linked(const std::filesystem::path &path, const SecretToken &token) {
  const std::filesystem::path tmp = temporary_beside(path);
  // O_EXCL refuses a name that already exists, and mode 0600 applies from the start, as
  // read_token_file rejects any group or other bits.
  const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return os_error(errno, "create private token file");
  storage::UniqueFd fd(raw);
  // Declared only after the open succeeded, so a failed open never unlinks a file that this call
  // did not create. After a successful link only the temporary name goes; the token stays under
  // `path`.
  struct Remove {
    const std::filesystem::path &p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove_tmp{tmp};

  if (auto s = storage::write_all(fd.get(), token.text() + "\n"); !s.ok())
    return std::move(s).error().context("write private token file");
  // The content is flushed before the link, so `path` does not come to name a file whose bytes
  // were never written out.
  if (auto s = storage::sync(fd.get()); !s.ok())
    return std::move(s).error().context("persist private token file");
  // link() never replaces an existing entry: a token made meanwhile by another process wins.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return os_error(errno, "create private token file");
  }
  // Best effort: the file is whole and in place; a lost folder entry after a power loss only
  // means a new token at the next start.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    storage::UniqueFd dir_fd(dir);
    (void)storage::sync(dir_fd.get());
  }
  return true;
}

} // namespace

core::Result<SecretToken> SecretToken::generate() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
  // `got` until all 32 are filled.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error("operating system randomness is unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string text;
  text.reserve(64);
  // The high half of each byte comes first: 0x3f becomes "3f".
  for (unsigned char b : bytes) {
    text += kHexDigits[b >> 4];
    text += kHexDigits[b & 15];
  }
  return SecretToken(std::move(text));
}

core::Result<SecretToken> SecretToken::from_hex(std::string_view text) {
  const std::string_view trimmed = core::host::trim_unicode_space(text);
  std::string out;
  out.reserve(64);
  // Other characters are copied unchanged, so that the check below refuses them, inner spaces
  // included. Folding to lower case is needed because matches() accepts no capitals.
  for (char c : trimmed) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  if (!is_lower_hex_token(out))
    return core::Error("authentication token must contain exactly 64 hexadecimal characters");
  return SecretToken(std::move(out));
}

bool SecretToken::matches(const SecretToken &presented) const {
  // The constructor takes any text, so this check also ensures that both strings hold the 64 bytes
  // compared below. Two empty tokens do not match.
  if (!is_lower_hex_token(text_) || !is_lower_hex_token(presented.text_)) return false;
  return CRYPTO_memcmp(text_.data(), presented.text_.data(), 64) == 0;
}

core::Result<SecretToken> SecretToken::load_or_create(const std::filesystem::path &path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as existing and is refused by the
  // read instead of being replaced.
  if (::lstat(path.c_str(), &st) == 0) return read_host_token(path);
  // Only a missing file leads to a new token; any other failure is reported.
  if (errno != ENOENT) return os_error(errno, "inspect token file");

  if (path.has_parent_path() && !path.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return core::Error::from_error_code(ec).context("create token directory");
  }
  SecretToken token = TRY(generate());
  if (TRY(create_linked(path, token))) return token;
  return read_host_token(path);
}

core::Result<std::string> read_token_file(const std::filesystem::path &path, std::size_t limit) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0)
    return os_error(errno, fmt::format("read token file metadata {}", path.string()));
  if (!S_ISREG(before.st_mode))
    return core::Error("token file must be a regular file, not a symlink");
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return os_error(errno, fmt::format("open token file {}", path.string()));
  storage::UniqueFd fd(raw);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return os_error(errno, "read open token metadata");
  // Device and inode together identify a file, so a path that was switched between lstat and open
  // is noticed here.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return core::Error("token file changed while opening it");
  // Mode 0640 leaves 040 under this mask and is refused; 0600 leaves 0.
  if ((opened.st_mode & 077) != 0)
    return core::Error(
        "token file must not grant group or other access; set its permissions to 0600");
  if (static_cast<std::uint64_t>(opened.st_size) > limit)
    return core::Error("token file is too large");

  // The spare byte reveals a file that grew after fstat: with a limit of 128, a 129th byte makes
  // `got` exceed the limit.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, "read token file");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return core::Error("token file is too large");
  text.resize(got);
  if (!core::is_valid_utf8(text))
    return core::Error("stream did not contain valid UTF-8").context("read token file");
  return text;
}

} // namespace core::auth
