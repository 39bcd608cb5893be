/*
 * Brings each side of a comparison to the bytes git would store, so that sides from different
 * places can be compared and hashed alike. A side is filled from an object or from disk, each load
 * first dropping what was there, and `bytes` then views whichever buffer holds the content. That
 * view lasts only until the side is loaded again, cleared or destroyed.
 */
#include "apps/server/terminal_host/repository/sides.h"

#include <cstring>

namespace terminal_host::repository {

bool diff::is_binary(std::string_view bytes) {
  return std::memchr(bytes.data(), '\0', std::min(bytes.size(), kBinaryProbe)) != nullptr;
}

core::Status Side::load_object(git_repository *repo, const git_oid &id) {
  clear();
  git_blob *raw = nullptr;
  TRY(repository::check(git_blob_lookup(&raw, repo, &id)));
  blob_.reset(raw);
  // Set only once the lookup has succeeded, so a missing object leaves the side absent.
  present_ = true;
  return core::ok();
}

core::Status Side::load_disk(git_repository *repo, const WorktreeFolder &folder,
                             std::string_view path, Kind kind, std::size_t limit) {
  clear();
  owned_ = TRY(folder.read(path, kind, limit));
  present_ = true;
  if (kind == Kind::link) return core::ok();
  git_filter_list *raw = nullptr;
  const std::string name(path);
  // The unsafe flag lets a line ending conversion that cannot be undone go through, where
  // "core.safecrlf" could otherwise make it an error.
  TRY(repository::check(git_filter_list_load(&raw, repo, nullptr, name.c_str(), GIT_FILTER_TO_ODB,
                                      GIT_FILTER_ALLOW_UNSAFE)));
  if (raw == nullptr) return core::ok(); // nothing to convert
  repository::FilterList filters(raw);
  repository::Buffer converted;
  TRY(repository::check(git_filter_list_apply_to_buffer(&converted.buf, filters.get(),
                                                        owned_.data(), owned_.size())));
  owned_.assign(converted.buf.ptr, converted.buf.size);
  return core::ok();
}

void Side::clear() {
  blob_.reset();
  owned_.clear();
  present_ = false;
}

std::string_view Side::bytes() const {
  if (blob_) {
    return std::string_view(static_cast<const char *>(git_blob_rawcontent(blob_.get())),
                            static_cast<std::size_t>(git_blob_rawsize(blob_.get())));
  }
  return owned_;
}

bool marked_binary(git_repository *repo, std::string_view path) {
  const char *value = nullptr;
  const std::string name(path);
  if (git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, name.c_str(), "diff") < 0) {
    git_error_clear();
    return false;
  }
  // Only an attribute set to false counts; an unspecified one or a named diff driver does not.
  return GIT_ATTR_IS_FALSE(value);
}

core::Result<git_oid> blob_id(std::string_view bytes) {
  git_oid id;
  TRY(repository::check(git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB)));
  return id;
}

} // namespace terminal_host::repository
