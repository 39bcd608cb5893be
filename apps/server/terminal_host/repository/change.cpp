/*
 * Runs git on a worktree and turns its failures into messages for a person. `git_with` finds git,
 * builds a cleaned environment, awaits `process::run` and returns standard output; `git` is the
 * same without input or output. When git itself fails, `what_git_said` condenses its standard
 * error into one line. `has_commit` starts no program: it asks libgit2's object store whether a
 * full id is present and names a commit.
 */
#include "apps/server/terminal_host/repository/change.h"

#include <fmt/format.h>

#include <iterator>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/process/child.h"
#include "core/host/unicode_space.h"
#include "core/shared/ansi.h"
#include "core/text/fit_text.h"

namespace terminal_host::repository::change {

namespace asio = boost::asio;

namespace {

// The variables that point git at another repository, index, object store or configuration
// (those `git rev-parse --local-env-vars` lists), and the service manager's socket: a run works
// on the worktree named by -C and nothing else.
const std::vector<std::string_view> kDropped = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR", "NOTIFY_SOCKET"};

constexpr std::chrono::milliseconds kLockGrace{3000};

std::string_view trim(std::string_view text) { return core::host::trim_unicode_space(text); }

} // namespace

std::string MissingStart::message() const {
  // A normal id is cut to its first 7 characters. If a two-byte character fills bytes 6 and 7,
  // byte 7 is a continuation byte and the cut moves back to 6. A text shorter than 7 bytes is
  // shown whole.
  std::size_t cut = std::min<std::size_t>(7, commit.size());
  // Back to a character boundary when byte 7 falls inside a character.
  while (cut > 0 && cut < commit.size() && (static_cast<unsigned char>(commit[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return fmt::format("This repository does not have commit {} yet. Fetch it first.",
                     std::string_view(commit).substr(0, cut));
}

// The arguments are taken by value because the coroutine may still need them after its caller's
// temporaries are gone.
asio::awaitable<core::Result<std::string>> git_with(std::filesystem::path worktree,
                                                    std::vector<std::string> args,
                                                    std::optional<std::string> input,
                                                    std::chrono::milliseconds time_limit) {
  auto program = process::executable("git");
  if (!program) co_return core::Error(std::string(kNotInstalled));
  process::Command command;
  command.program = std::move(*program);
  // -C is an option of git itself, so it has to stand before the subcommand that `args` begins
  // with.
  command.args = {"-C", worktree.string()};
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  command.environment = process::environment_without(kDropped);
  // git then fails instead of asking for credentials on a terminal, where nobody would answer and
  // the run would last until its time limit.
  process::set_variable(command.environment, "GIT_TERMINAL_PROMPT", "0");
  // Paths are taken as written: "*.txt" names a file called that, not every text file.
  process::set_variable(command.environment, "GIT_LITERAL_PATHSPECS", "1");
  // Without input, git reads from the null device and meets the end at once.
  command.input = std::move(input);
  command.time_limit = time_limit;
  // git killed outright would leave its lock (the index's, a ref's) and refuse every later
  // change until someone removes it; asked to end, it removes the lock itself.
  command.term_grace = kLockGrace;
  command.output_limit = kStreamLimit;
  command.error_limit = kStreamLimit;

  auto ran = co_await process::run(std::move(command));
  if (!ran.ok()) {
    const auto *failure = ran.error().find<process::Failure>();
    // An error without a `Failure` payload is handled as a failed wait, which gets the general
    // "run git" context below.
    const process::Stage stage = failure ? failure->stage : process::Stage::wait;
    switch (stage) {
    case process::Stage::time_limit:
      co_return core::make_error(
          "git did not finish within {} seconds.",
          std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
    case process::Stage::start:
      // The lookup above found git, so this covers a file that is gone by the time it is started.
      // A missing worktree does not land here: it is passed by -C, not as the command's folder, so
      // git reports it itself.
      if (failure && failure->code == std::errc::no_such_file_or_directory) {
        co_return core::Error(std::string(kNotInstalled));
      }
      co_return std::move(ran).error().context("run git");
    // `input_may_fail` stays false, so a git that stops reading before its input is all written
    // fails the run.
    case process::Stage::input:
      co_return std::move(ran).error().context("give git its input");
    case process::Stage::wait:
      break;
    }
    co_return std::move(ran).error().context("run git");
  }
  // Covers a nonzero exit and death by a signal alike. Whatever was written to standard output is
  // dropped in that case.
  if (!ran->succeeded()) co_return core::Error(what_git_said(ran->errors));
  co_return std::move(ran->output);
}

asio::awaitable<core::Status> git(std::filesystem::path worktree, std::vector<std::string> args,
                                  std::chrono::milliseconds time_limit) {
  auto ran = co_await git_with(std::move(worktree), std::move(args), std::nullopt, time_limit);
  if (!ran.ok()) co_return std::move(ran).error();
  co_return core::ok();
}

// Joins the useful lines with spaces: "Preparing worktree (new branch 'x')" followed by "fatal:
// bad name" gives "bad name". The result is never empty, so a caller can show it as it is.
std::string what_git_said(std::string_view errors) {
  const std::string text = core::lossy_utf8(errors);
  std::string said;
  // Views into `text`, which therefore has to outlive the loop.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // A last line without a newline takes all that is left, which ends the loop.
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string plain = core::shared::ansi::decode(line).text;
    std::string_view kept = trim(plain);
    // Both prefixes are 6 bytes long, and at most one is removed from a line. The second trim
    // takes off the space that follows it.
    if (kept.starts_with("fatal:")) {
      kept.remove_prefix(6);
    } else if (kept.starts_with("error:")) {
      kept.remove_prefix(6);
    }
    kept = trim(kept);
    if (kept.empty() || kept.starts_with("Preparing worktree")) continue;
    if (!said.empty()) said += ' ';
    said += kept;
  }
  if (said.empty()) return "git failed without saying why.";
  return said;
}

core::Status has_commit(git_repository *repo, std::string_view id) {
  git_oid oid;
  // A full id only: an abbreviation would name whichever commit happens to match.
  if (id.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, id.data(), id.size()) < 0) {
    return core::Error("read the commit's id");
  }
  git_odb *raw_odb = nullptr;
  if (const int rc = git_repository_odb(&raw_odb, repo); rc < 0) {
    return repository::library_error(rc).context("read the repository's objects");
  }
  repository::Odb odb(raw_odb);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  // Only the object's header is read, which gives its type without loading its content.
  const int rc = git_odb_read_header(&size, &type, odb.get(), &oid);
  if (rc == GIT_ENOTFOUND) {
    // Absence has its own payload, so a caller can tell a commit that needs fetching from a store
    // that could not be read. The message is made before `missing` is moved away.
    MissingStart missing{std::string(id)};
    std::string message = missing.message();
    return core::Error::with_payload(std::move(missing), std::move(message));
  }
  if (rc < 0) return repository::library_error(rc).context("read the repository's objects");
  // An annotated tag's id is refused too, as the tag is not followed to its commit.
  if (type != GIT_OBJECT_COMMIT) return core::make_error("{} is not a commit.", id);
  return core::ok();
}

} // namespace terminal_host::repository::change
