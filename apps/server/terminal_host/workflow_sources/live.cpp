/*
 * Answers text reads from an open snapshot, keeps a watch on the files a window shows, and folds
 * later disk changes into the snapshot. A change check first runs `look` on the blocking pool,
 * which replaces the contents and the revision, and then brings the git bases up to date, for the
 * affected paths alone where it can and in full otherwise. The `live` part of the snapshot carries
 * state from call to call: the watched paths, the bases last sent and whether they are known.
 * `watch` must come first, as `look` compares just the paths left in `live.watched`.
 */
#include "apps/server/terminal_host/workflow_sources/live.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "apps/server/terminal_host/workflow_sources/git_bases.h"
#include "apps/server/terminal_host/workflow_sources/log.h"
#include "core/host/blocking_call.h"
#include "core/text/fit_text.h"

namespace terminal_host::workflow_sources {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace event = core::shared::event;
namespace rules = core::workflow_sources;

// The bases brought up to date from the HEAD texts of the affected paths only, as a worker read
// them (`heads`); none when that cannot be done and the bases must be worked out in full.
std::optional<std::vector<SourceBase>>
rebased_from(Snapshot &snapshot, const std::vector<std::string> &affected,
             const std::optional<std::vector<std::pair<std::string, std::string>>> &heads) {
  // One path that HEAD lacks makes `head_bytes` answer none for the whole list, so a source that
  // is new since HEAD ends up in the full computation.
  if (!heads) return std::nullopt;
  std::vector<SourceBase> out;
  // Bases of unaffected paths carry over; affected ones are dropped here and come back below only
  // if they still differ. With bases for a and b sent and b edited back to its HEAD text, the
  // result holds a alone.
  for (const auto &base : snapshot.live.sent_bases) {
    if (std::find(affected.begin(), affected.end(), base.path) == affected.end()) out.push_back(base);
  }
  for (const auto &[path, bytes] : *heads) {
    if (!core::is_valid_utf8(bytes)) return std::nullopt;
    auto text = base_text(path, bytes);
    if (!text) return std::nullopt;
    const auto held = snapshot.contents.files.find(path);
    // Text equal to HEAD needs no base. A removed path is no longer in the contents, since `look`
    // erased it, so its HEAD text is kept as the base of a deleted file.
    if (held != snapshot.contents.files.end() && rules::content_hash(*text) == held->second->file.hash) continue;
    out.push_back(SourceBase{path, std::move(*text)});
  }
  // Carried-over bases come before the reread ones until this sort. `changed` compares the lists
  // position by position, so a different order alone would count as a change and be sent.
  std::stable_sort(out.begin(), out.end(),
                   [](const SourceBase &a, const SourceBase &b) { return a.path < b.path; });
  if (!rules::valid_bases(out)) return std::nullopt;
  snapshot.live.bases_known = true;
  return out;
}

// The plain functions below build the awaitables of blocking work, so no closure that owns
// something lives in a coroutine frame.
asio::awaitable<std::optional<std::optional<std::vector<SourceBase>>>>
rebased_on(asio::any_io_executor blocking, Snapshot &snapshot, std::vector<std::string> affected,
           std::optional<std::vector<std::pair<std::string, std::string>>> heads) {
  // The snapshot is captured by reference while the other arguments are moved in, so it must
  // outlive the awaited call and nobody else may change it meanwhile.
  return core::host::blocking_call(
      std::move(blocking), [&snapshot, affected = std::move(affected), heads = std::move(heads)] {
        return rebased_from(snapshot, affected, heads);
      });
}

asio::awaitable<std::optional<std::vector<SourceBase>>>
rebased(Snapshot &snapshot, const std::vector<SourceFile> &changed_files,
        const std::vector<std::string> &removed, asio::any_io_executor blocking,
        repository::worker::Asker asker) {
  std::vector<std::string> affected;
  for (const auto &file : changed_files)
    affected.push_back(file.path);
  affected.insert(affected.end(), removed.begin(), removed.end());
  // `affected` is copied here because `rebased_on` still needs it after the worker has answered.
  auto reading = head_bytes(snapshot.root, affected, asker);
  auto heads = co_await std::move(reading);
  auto making = rebased_on(std::move(blocking), snapshot, std::move(affected), std::move(heads));
  auto made = co_await std::move(making);
  // Two layers of none: the outer means the blocking call gave no result, the inner that the bases
  // could not be patched. Both reach the caller as none and lead to `recomputed`.
  if (!made) co_return std::nullopt;
  co_return std::move(*made);
}

asio::awaitable<std::vector<SourceBase>>
recomputed(Snapshot &snapshot, asio::any_io_executor blocking, repository::worker::Asker asker) {
  auto finding = bases(snapshot, std::move(blocking), asker);
  auto found = co_await std::move(finding);
  // Unknown bases go out as an empty list, so this flag is what tells them from "nothing differs".
  // While it is false, the next applied change to a Temporal snapshot computes in full instead of
  // patching an incomplete list.
  snapshot.live.bases_known = found.list.has_value();
  co_return found.list ? std::move(*found.list) : std::vector<SourceBase>{};
}

// What a change check found on disk before the bases are brought up to date.
struct Looked {
  // Set when the check must end in an error event; the snapshot's contents and revision are then
  // still the old ones.
  std::optional<event::WorkflowSourcesChanged> failed;
  // The revision before this check, which is what the sent changes are relative to.
  std::string since;
  std::vector<std::string> removed;
  std::vector<SourceFile> changed_files;
  // True when a watched text was removed or differs from the held one.
  bool applied = false;
};

Looked look(Snapshot &snapshot, std::uint32_t number, const repository::watch::Heard &heard);

asio::awaitable<std::optional<Looked>> look_on(asio::any_io_executor blocking, Snapshot &snapshot,
                                               std::uint32_t number,
                                               repository::watch::Heard heard) {
  return core::host::blocking_call(
      std::move(blocking),
      [&snapshot, number, heard = std::move(heard)] { return look(snapshot, number, heard); });
}

} // namespace

event::WorkflowSourceTexts text_error(std::uint32_t snapshot, std::string revision, bool stale,
                                      std::string message) {
  event::WorkflowSourceTexts texts;
  texts.snapshot = snapshot;
  texts.revision = std::move(revision);
  texts.stale = stale;
  texts.error = std::move(message);
  return texts;
}

event::WorkflowSourcesChanged changed_error(std::uint32_t snapshot, std::string message) {
  event::WorkflowSourcesChanged e;
  e.snapshot = snapshot;
  e.error = std::move(message);
  return e;
}

event::WorkflowSourceTexts read(const Snapshot &snapshot, std::uint32_t number,
                                const ReadRequest &request, const std::atomic<bool> &cancel) {
  const auto fail = [&](std::string message) {
    return text_error(number, snapshot.revision, true, std::move(message));
  };
  if (request.revision != snapshot.revision) return fail(std::string(kSourcesOutOfDate));
  // The held sizes are summed before the disk is touched, so an oversized request costs no file
  // reads. Exactly 2 MiB passes and one byte more fails; a path listed twice counts twice. Paths
  // outside the snapshot add nothing here and are refused in the loop below.
  std::uint64_t bytes = 0;
  for (const auto &path : request.paths) {
    if (auto held = snapshot.contents.files.find(path); held != snapshot.contents.files.end()) {
      bytes += held->second->file.text.size();
    }
  }
  if (bytes > kMaxReadBytes) return fail("This source read exceeds its byte limit. Read fewer files.");
  event::WorkflowSourceTexts answer;
  for (const auto &path : request.paths) {
    if (cancel.load()) return fail("Source read cancelled.");
    const auto held = snapshot.contents.files.find(path);
    if (held == snapshot.contents.files.end()) {
      return fail("The requested file is outside this source snapshot.");
    }
    // The disk is read again just to compare hashes; the answer carries the held copy. One changed
    // file fails the whole request, so no answer mixes texts of two revisions.
    auto again = read_file(snapshot.root_fd.get(), path);
    if (!again.ok()) return fail(again.error().joined(": "));
    if (again->hash != held->second->file.hash) return fail(std::string(kSourcesChanged));
    answer.files.push_back(held->second->file);
  }
  // Hashes of the requested paths cannot show files that appeared or vanished elsewhere. The full
  // rescan is left to the last request of a series because it reads the whole folder again.
  if (request.last) {
    if (auto checked = snapshot.check(cancel); !checked.ok()) return fail(checked.error().joined(": "));
  }
  answer.snapshot = number;
  answer.revision = request.revision;
  answer.complete = request.last;
  return answer;
}

std::optional<repository::watch::Heard>
watch(Snapshot &snapshot, std::uint32_t number, const std::vector<std::string> &paths,
      const std::shared_ptr<repository::watch::FolderSignal> &signal) {
  std::vector<std::string> kept;
  // Paths the snapshot does not hold are dropped without an error. If none remain, the watch is
  // released below.
  for (const auto &path : paths) {
    if (snapshot.contents.files.contains(path)) kept.push_back(path);
  }
  kLog.info("Source watch snapshot={} sources={}", number, kept.size());
  auto &live = snapshot.live;
  if (kept.empty()) {
    live.folder_watch.reset();
    live.git_folder.reset();
    live.watched.clear();
    return std::nullopt;
  }
  bool started = false;
  // A running watch is kept and just gets a new file list, so `signal` matters only for the call
  // that starts one.
  if (!live.folder_watch) {
    const auto git_folder = repository::head_folder(snapshot.root);
    live.folder_watch.emplace(repository::watch::FolderWatch::start(signal));
    live.git_folder.reset();
    // The git folder is remembered only if watching it succeeded, as `changed` looks for this very
    // path among the folders heard.
    if (git_folder && live.folder_watch->add(*git_folder)) live.git_folder = *git_folder;
    started = true;
  }
  std::vector<fs::path> files;
  for (const auto &path : kept) files.push_back(fs::path(snapshot.root) / path);
  live.folder_watch->set_files(files);
  live.watched = std::move(kept);
  repository::watch::Heard heard;
  // Files may have changed between the scan and the start of the watch, so the caller is told to
  // compare them at once. A new watch also reports an overflow, which makes `changed` recompute
  // all bases, since a commit made before the watch began went unheard.
  heard.files_changed = true;
  heard.overflowed = started;
  return heard;
}

namespace {

Looked look(Snapshot &snapshot, std::uint32_t number, const repository::watch::Heard &heard) {
  auto &live = snapshot.live;
  Looked out;
  out.since = snapshot.revision;
  std::vector<std::string> &removed = out.removed;
  std::vector<SourceFile> &changed_files = out.changed_files;
  // A notice from the git folder alone skips the disk comparison, and `applied` stays false.
  if (heard.files_changed || heard.overflowed) {
    for (const auto &path : live.watched) {
      struct stat meta {};
      const fs::path absolute = fs::path(snapshot.root) / path;
      // Only a missing file counts as removed. Other failures, such as a denied folder, fall
      // through to `read_file`, which reports them as an error. `lstat` does not follow links, so
      // a dangling link is not taken for a removal.
      if (::lstat(absolute.c_str(), &meta) != 0 && errno == ENOENT) {
        removed.push_back(path);
        continue;
      }
      auto again = read_file(snapshot.root_fd.get(), path);
      if (!again.ok()) {
        out.failed =
            changed_error(number, "Read " + path + " again: " + again.error().joined(": "));
        return out;
      }
      // A watched source that has become generated ends the check with an error rather than
      // leaving the snapshot, and changes found earlier in the loop are not applied.
      if (rules::is_generated(again->text)) {
        out.failed = changed_error(number, path + " is generated source now.");
        return out;
      }
      const auto held = snapshot.contents.files.find(path);
      // A notice can come without new content, for example when a file is saved unchanged; equal
      // hashes drop it.
      if (held != snapshot.contents.files.end() && held->second->file.hash == again->hash) continue;
      changed_files.push_back(std::move(again).value());
    }
  }
  out.applied = !removed.empty() || !changed_files.empty();
  if (out.applied) {
    // Worked on a copy: a change that outgrows the limit leaves the snapshot's texts and revision
    // as they were, so no read ever answers new texts under an old revision.
    auto files = snapshot.contents.files;
    for (const auto &path : removed) files.erase(path);
    for (const auto &file : changed_files) files[file.path] = held(file);
    std::uint64_t total = 0;
    for (const auto &[path, file] : files) total += file->file.text.size();
    if (total > kMaxSnapshotBytes) {
      out.failed = changed_error(number, "The sources outgrew the snapshot's byte limit.");
      return out;
    }
    snapshot.contents.files = std::move(files);
    // A removed path left in the list would be reported as removed again by each later check.
    std::erase_if(live.watched, [&](const std::string &path) {
      return std::find(removed.begin(), removed.end(), path) != removed.end();
    });
    // `finish` rebuilds the entries from the files, and the revision is computed from the entries.
    // In the other order the new texts would keep the old revision.
    snapshot.contents = finish(std::move(snapshot.contents));
    snapshot.revision = rules::snapshot_revision(snapshot.contents.entries);
  }
  return out;
}

} // namespace

asio::awaitable<std::optional<event::WorkflowSourcesChanged>>
changed(Snapshot &snapshot, std::uint32_t number, repository::watch::Heard heard,
        asio::any_io_executor blocking, repository::worker::Asker asker) {
  auto looking = look_on(blocking, snapshot, number, heard);
  std::optional<Looked> looked = co_await std::move(looking);
  if (!looked) co_return changed_error(number, "The sources could not be read again.");
  if (looked->failed) co_return std::move(looked->failed);
  auto &live = snapshot.live;
  const bool applied = looked->applied;
  std::vector<std::string> &removed = looked->removed;
  std::vector<SourceFile> &changed_files = looked->changed_files;

  std::optional<std::vector<SourceBase>> fresh;
  // The order of the cases matters. Lost notices or a touched git folder may mean that HEAD moved,
  // which puts the bases of unchanged files in doubt too, so this case comes before the test for
  // applied changes.
  if (heard.overflowed || (live.git_folder && heard.folders.contains(*live.git_folder))) {
    fresh = co_await recomputed(snapshot, blocking, asker);
  } else if (!applied) {
    // The bases stand.
  } else if (!temporal_request(snapshot.languages)) {
    // A snapshot without a Temporal language has an empty list of bases by definition, so no
    // worker is asked.
    fresh = std::vector<SourceBase>{};
    live.bases_known = true;
  } else if (!live.bases_known) {
    fresh = co_await recomputed(snapshot, blocking, asker);
  } else {
    fresh = co_await rebased(snapshot, changed_files, removed, blocking, asker);
    if (!fresh) fresh = co_await recomputed(snapshot, blocking, asker);
  }
  std::optional<std::vector<SourceBase>> sent;
  // Bases travel only when they differ from the last ones sent. Known bases that turn unknown
  // become an empty list here, which clears those the window holds.
  if (fresh && *fresh != live.sent_bases) {
    live.sent_bases = *fresh;
    sent = std::move(fresh);
  }
  if (!applied && !sent) co_return std::nullopt;
  event::WorkflowSourcesChanged e;
  e.snapshot = number;
  // With an edited file this leads from the old revision to the new one. When only the bases
  // moved, `since` and `revision` are equal.
  e.since = std::move(looked->since);
  e.revision = snapshot.revision;
  e.files = std::move(changed_files);
  e.removed = std::move(removed);
  e.bases = std::move(sent);
  co_return e;
}

} // namespace terminal_host::workflow_sources
