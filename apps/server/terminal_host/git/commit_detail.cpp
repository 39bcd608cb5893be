/*
 * Reads one commit from a repository opened for that purpose and packs it for the caller.
 * read_commit sends a CommitRequest to a worker; there commit_job decodes it, read_here opens the
 * repository, checks the id and fills a CommitDetail, and the answer or the error travels back
 * through the same worker call. Author and committer are cut out of the raw headers by
 * raw_signature, and the message is shortened by fitted_message.
 */
#include "apps/server/terminal_host/git/commit_detail.h"

#include <string>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/commit.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/history/fit_line.h"
#include "core/text/fit_text.h"

namespace terminal_host::git {

// For "Ab <a@b> 1700000000 +0100" the "<" is at 3 and the ">" at 7, so the pieces are "Ab " with
// its trailing space, "a@b" and "1700000000 +0100". The pieces are views into `raw` and must not
// be kept past this function.
core::Result<core::history::Signature> raw_signature(const git_commit* commit, const char* field) {
  repository::Buffer raw;
  if (const int rc = git_commit_header_field(&raw.buf, commit, field); rc < 0) {
    return repository::library_error(rc);
  }
  // "<name> <<e-mail>> <seconds> <zone>"; a name may hold anything but the angle brackets.
  const std::string_view value(raw.buf.ptr, raw.buf.size);
  const std::size_t open = value.find('<');
  // A missing "<" carries over into `close`, so the one test below covers both brackets. Searching
  // from `open` ignores a ">" that comes earlier.
  const std::size_t close = open == std::string_view::npos ? open : value.find('>', open);
  if (close == std::string_view::npos) return core::Error("The signature has no e-mail address.");
  std::string_view time = value.substr(close + 1);
  while (!time.empty() && time.front() == ' ') time.remove_prefix(1);
  while (!time.empty() && (time.back() == ' ' || time.back() == '\n')) time.remove_suffix(1);
  return repository::commit::signature(value.substr(0, open),
                                       value.substr(open + 1, close - open - 1), time);
}

namespace {

// The message as fit_message fits it whole, without reading further than the cut needs: when the
// first stretch of a long message already fills twice the room, nothing after it can change the
// part kept (only a message's end is trimmed, and it lies past that stretch).
std::string fitted_message(std::string_view raw) {
  constexpr std::size_t kStretch = 8 * kDetailMessageBytes;
  if (raw.size() > kStretch) {
    // raw[end] is within bounds because the message is longer than the stretch.
    std::size_t end = kStretch;
    // Cut where a character starts, so the stretch reads as the whole reads there.
    while (end > 0 && (static_cast<unsigned char>(raw[end]) & 0xC0) == 0x80) --end;
    const std::string stretch = core::lossy_utf8(raw.substr(0, end));
    // The stretch is 524,288 bytes. If fitting it leaves 65,540 bytes or fewer, it cannot be shown
    // to fill the room, and the whole message is fitted instead.
    if (core::history::fit_message(stretch, 2 * kDetailMessageBytes).size() >
        kDetailMessageBytes + 4)
      return core::history::fit_message(stretch, kDetailMessageBytes);
  }
  return core::history::fit_message(core::lossy_utf8(raw), kDetailMessageBytes);
}

core::Result<core::history::CommitDetail> read_here(const std::filesystem::path& folder,
                                                    std::string_view commit) {
  // Declared before the commit object, so the object is released first and the repository last, as
  // the library needs.
  auto repo = repository::open(folder);
  if (!repo.ok()) return std::move(repo).error();
  git_oid oid;
  // The parser below takes a C string, and a string_view need not end in a zero byte, hence the
  // copy.
  const std::string text(commit);
  // A SHA-256 id names nothing in the SHA-1 repositories the library opens.
  if (text.size() == 64 &&
      text.find_first_not_of("0123456789abcdef") == std::string::npos) {
    return core::Error("This repository's ids have 40 digits.").context(kNotInRepository);
  }
  // Abbreviated ids are refused without being parsed, so a prefix is not resolved to some commit.
  // A wrong length names the count in its message; 40 characters that are not hex get the
  // library's own error.
  const bool full = text.size() == GIT_OID_HEXSZ;
  if (const int rc = full ? git_oid_fromstr(&oid, text.c_str()) : GIT_EINVALID; rc < 0) {
    core::Error cause = full ? repository::library_error(rc)
                             : core::make_error("An id has 40 digits, not {}.", text.size());
    return std::move(cause).context("name a commit in full");
  }
  git_object* raw_object = nullptr;
  // Asking for a commit makes the id of a tree, blob or tag fail here too, which is also what
  // makes the cast below valid.
  if (const int rc = git_object_lookup(&raw_object, repo->get(), &oid, GIT_OBJECT_COMMIT); rc < 0) {
    return repository::library_error(rc).context(kNotInRepository);
  }
  const repository::Commit found(reinterpret_cast<git_commit*>(raw_object));

  auto author = raw_signature(found.get(), "author");
  if (!author.ok()) return std::move(author).error().context("read the commit's author");
  auto committer = raw_signature(found.get(), "committer");
  if (!committer.ok()) return std::move(committer).error().context("read the commit's committer");

  core::history::CommitDetail detail;
  detail.id = repository::hex(oid);
  const unsigned int parents = git_commit_parentcount(found.get());
  // Parents beyond the first 64 are dropped without a mark; those kept stay in the commit's order,
  // so the first parent comes first.
  for (unsigned int i = 0; i < parents && i < kDetailParents; ++i) {
    detail.parents.push_back(repository::hex(*git_commit_parent_id(found.get(), i)));
  }
  detail.author = std::move(*author);
  detail.committer = std::move(*committer);
  const char* message = git_commit_message_raw(found.get());
  // The library may answer null, which must not reach a string_view; it becomes an empty message.
  detail.message = fitted_message(message ? message : "");
  return detail;
}

// What crosses to the worker. The field names in read_json and write_json have to match, since one
// side writes what the other reads.
struct CommitRequest {
  repository::worker::Bytes folder;
  std::string commit;
};

bool read_json(core::json::Reader& r, CommitRequest& out) {
  return r.read_struct("CommitRequest", {core::json::field("folder", out.folder),
                                         core::json::field("commit", out.commit)});
}

void write_json(core::json::Writer& w, const CommitRequest& v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field("commit", v.commit);
  w.end_object();
}

// Runs in the worker. The stop flag is left unnamed, so a read once begun goes on to its end.
void commit_job(std::string_view request, const std::atomic<bool>&,
                const repository::worker::Send& send) {
  const auto asked = repository::worker::request_of<CommitRequest>(request, send);
  if (!asked) return;
  auto detail = read_here(std::filesystem::path(asked->folder.value), asked->commit);
  if (!detail) return repository::worker::send_failed(send, detail.error());
  repository::worker::send_done(send, *detail);
}

} // namespace

const repository::worker::Job kCommitJob{"commit-read", commit_job};

// Not a coroutine itself: it packs its arguments into the request and hands back the awaitable of
// the worker call.
boost::asio::awaitable<core::Result<core::history::CommitDetail>>
read_commit(std::filesystem::path folder, std::string commit, repository::worker::Asker asker) {
  return repository::worker::call<core::history::CommitDetail>(
      kCommitJob, CommitRequest{{folder.string()}, std::move(commit)}, asker);
}

} // namespace terminal_host::git
