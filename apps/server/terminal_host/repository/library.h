#pragma once
// The git library as the daemon uses it: set up once for the process, its handles owned by
// smart pointers, its failures turned into the error chain.

#include <git2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error/result.h"

namespace terminal_host::repository {

// Sets the library up, once per process: every entry point calls it before its first use.
void use_library();

// The library's failure `code` as an error carrying its last message. A failure to allocate
// says the repository is too large to read, and is counted.
core::Error library_error(int code);
// How many of the library's failures so far were failures to allocate.
std::uint64_t out_of_memory_count();
// ok when `code` is 0 or positive, else the library's error.
core::Status check(int code);

template <class T, void (*Free)(T *)> struct Freer {
  void operator()(T *handle) const { Free(handle); }
};
template <class T, void (*Free)(T *)> using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Repository = Owned<git_repository, git_repository_free>;
using Object = Owned<git_object, git_object_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Index = Owned<git_index, git_index_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Config = Owned<git_config, git_config_free>;
using Odb = Owned<git_odb, git_odb_free>;
using Diff = Owned<git_diff, git_diff_free>;
using FilterList = Owned<git_filter_list, git_filter_list_free>;
using RevWalk = Owned<git_revwalk, git_revwalk_free>;

// A library buffer freed when it goes.
struct Buffer {
  git_buf buf = GIT_BUF_INIT;
  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() { git_buf_dispose(&buf); }
};

// An object id in lower-case hexadecimal, in full.
std::string hex(const git_oid &id);

} // namespace terminal_host::repository
