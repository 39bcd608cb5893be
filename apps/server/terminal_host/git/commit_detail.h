#pragma once
// One commit in full, read straight from the repository that holds a folder (any commit of it,
// whether or not a history holds it). The repository is opened for this one read, in a
// repository worker whose answer is awaited on the event loop.

#include <git2.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/error/result.h"
#include "core/history/records.h"

namespace terminal_host::git {

inline constexpr std::size_t kDetailParents = 64;
inline constexpr std::size_t kDetailMessageBytes = 65536;
inline constexpr char kNotInRepository[] = "That commit is not in this repository.";

// The commit's raw `field` header ("author" or "committer") as a person reads it: name fitted to
// 128 bytes, e-mail to 256, time 0 and offset 0 when the time does not parse. Fails when the
// header is missing or has no "<e-mail>".
core::Result<core::history::Signature> raw_signature(const git_commit* commit, const char* field);

// The commit `commit` (its full id) of the repository holding `folder`: its first 64 parents,
// author, committer and whole message (fitted to 64 KiB). Errors: the opening error, "name a
// commit in full", kNotInRepository, "read the commit's author", "read the commit's committer",
// or the worker's ("The repository could not be read: ...").
boost::asio::awaitable<core::Result<core::history::CommitDetail>>
read_commit(std::filesystem::path folder, std::string commit, repository::worker::Asker asker);
// The job that reads it, for the workers' table.
extern const repository::worker::Job kCommitJob;

} // namespace terminal_host::git
