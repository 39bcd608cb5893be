/*
 * Ties an editable text to the state of its file by hashing the text together with the file's stat
 * fields, and gives the first reason found for showing it read only. The path is made canonical
 * first, and the identity, the folder check and the access checks use that form. The hash and the
 * link count come from the caller's `meta` and `text`, so both should come from the same read.
 */
#include "apps/server/terminal_host/files/write/revision.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "core/text/fit_text.h"

namespace terminal_host::files::write {
namespace {

// Shifting instead of copying memory keeps the bytes the same on any host: 0x0102 in slot 1 puts
// 02 in byte 8 and 01 in byte 9. Slots run from 0 to 10.
void put_u64(std::array<unsigned char, 88> &out, std::size_t slot, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out[slot * 8 + i] = static_cast<unsigned char>(value >> (8 * i));
}

} // namespace

std::string revision(std::string_view text, const struct stat &meta) {
  std::array<unsigned char, 88> numbers{};
  // The order is part of the hash, so moving a field changes the revisions. Eleven values of 8
  // bytes fill `numbers` exactly; a twelfth needs a larger array.
  const std::uint64_t values[] = {
      static_cast<std::uint64_t>(meta.st_dev),          static_cast<std::uint64_t>(meta.st_ino),
      static_cast<std::uint64_t>(meta.st_nlink),        static_cast<std::uint64_t>(meta.st_uid),
      static_cast<std::uint64_t>(meta.st_gid),          static_cast<std::uint64_t>(meta.st_mode),
      static_cast<std::uint64_t>(meta.st_size),         static_cast<std::uint64_t>(meta.st_mtim.tv_sec),
      static_cast<std::uint64_t>(meta.st_mtim.tv_nsec), static_cast<std::uint64_t>(meta.st_ctim.tv_sec),
      static_cast<std::uint64_t>(meta.st_ctim.tv_nsec)};
  for (std::size_t i = 0; i < std::size(values); ++i) put_u64(numbers, i, values[i]);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, text.data(), text.size());
  // The numbers always take 88 bytes, so text and numbers need no separator between them.
  EVP_DigestUpdate(context, numbers.data(), numbers.size());
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

bool within(const std::filesystem::path &folder, const std::filesystem::path &path) {
  auto inner = path.begin();
  for (const auto &part : folder) {
    if (part.empty()) continue; // a trailing separator
    // Whole components are compared, so "/a/b" holds "/a/b/c" but not "/a/bc". Links and ".." are
    // not resolved here; `edit_of` passes a canonical path for that reason.
    if (inner == path.end() || *inner != part) return false;
    ++inner;
  }
  return true;
}

bool access(const std::filesystem::path &path, int mode) {
  // `c_str()` would end at the zero byte, and a shorter path would be tested.
  if (path.native().find('\0') != std::string::npos) return false;
  return ::access(path.c_str(), mode) == 0;
}

std::optional<core::files::FileEdit> edit_of(const std::filesystem::path &folder,
                                             const std::filesystem::path &path,
                                             const struct stat &meta, std::string_view text) {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(path, error);
  if (error || !core::is_valid_utf8(canonical.native())) return std::nullopt;
  core::files::FileEdit edit;
  edit.identity = canonical.native();
  edit.revision = revision(text, meta);
  // The first reason that applies wins, and a refused edit still carries its identity and
  // revision.
  if (!within(folder, canonical)) {
    edit.refused = std::string(kLinkOutside);
  } else if (meta.st_nlink >= 2) {
    edit.refused = std::string(kHardLinks);
  } else if (!access(canonical, W_OK)) {
    edit.refused = std::string(kCannotWriteFile);
  } else if (!canonical.has_parent_path() || canonical.parent_path() == canonical ||
             !access(canonical.parent_path(), W_OK | X_OK)) {
    edit.refused = std::string(kCannotWriteFolder);
  }
  return edit;
}

} // namespace terminal_host::files::write
