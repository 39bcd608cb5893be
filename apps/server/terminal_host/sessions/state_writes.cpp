/*
 * Queues the saves of a terminal's state as jobs for the write thread, so that the caller does not
 * wait for the disk. Each job owns what it needs through its captures and so does not depend on
 * the caller's own references. Folder and program saves hand back the queue's WriteDone, saves of
 * a finished terminal answer through a oneshot, and scrollback saves tell the caller nothing. A
 * failed store, archive or scrollback save is logged inside the job.
 */
#include "apps/server/terminal_host/sessions/state_writes.h"

#include "apps/server/terminal_host/sessions/log.h"

namespace terminal_host::sessions {

// The store must not be null, since the job calls it unchecked; visits may be.
terminal_threads::WriteDone save_working_folder(std::shared_ptr<TerminalStateStore> store,
                                                std::shared_ptr<FolderVisits> visits,
                                                std::uint64_t id, std::filesystem::path folder) {
  return terminal_threads::write([store = std::move(store), visits = std::move(visits), id,
                                  folder = std::move(folder)] {
    if (auto saved = store->update_terminal_cwd(id, folder); !saved.ok()) {
      kLog.error("save terminal working directory session_id={} error={}", id,
                 saved.error().report());
    }
    if (visits) visits->visit_at(folder, std::chrono::system_clock::now());
  });
}

terminal_threads::WriteDone save_program(std::shared_ptr<TerminalStateStore> store,
                                         std::uint64_t id,
                                         std::optional<std::vector<std::string>> argv) {
  return terminal_threads::write([store = std::move(store), id, argv = std::move(argv)] {
    if (auto saved = store->update_terminal_program(id, argv); !saved.ok()) {
      kLog.error("save terminal program session_id={} error={}", id, saved.error().report());
    }
  });
}

core::async::OneshotReceiver<CompletionSaved>
retain_completed_terminal(std::shared_ptr<TerminalStateStore> store,
                          std::shared_ptr<HistoryArchive> archive, std::uint64_t id,
                          core::terminal::TerminalSnapshot snapshot,
                          core::workspace::TerminalCompletion completion) {
  auto [report, outcome] = core::async::make_oneshot<CompletionSaved>();
  terminal_threads::write_later([store = std::move(store), archive = std::move(archive), id,
                                 snapshot = std::move(snapshot), completion,
                                 report = std::move(report)]() mutable {
    CompletionSaved saved;
    // Without an archive the step counts as done, so archived is true though nothing was written;
    // the store below is treated the same way. The two results are independent: a failed archive
    // save with a good store gives archived false and committed true.
    if (auto archived = archive ? archive->save(snapshot) : core::ok(); archived.ok()) {
      saved.archived = true;
    } else {
      kLog.error("save finished terminal history session_id={} error={}", id,
                 archived.error().report());
    }
    if (auto kept = store ? store->retain_terminal_completion(id, completion) : core::ok();
        kept.ok()) {
      saved.committed = true;
    } else {
      kLog.error("save finished terminal completion session_id={} error={}", id,
                 kept.error().report());
    }
    report.send(saved);
  });
  // A structured binding is not moved implicitly by a return, hence the explicit move.
  return std::move(outcome);
}

core::async::OneshotReceiver<bool>
save_history(std::shared_ptr<HistoryArchive> archive, std::uint64_t id,
             std::shared_ptr<const core::terminal::TerminalSnapshot> snapshot) {
  auto [report, outcome] = core::async::make_oneshot<bool>();
  terminal_threads::write_later([archive = std::move(archive), id, snapshot = std::move(snapshot),
                                 report = std::move(report)]() mutable {
    // A missing archive or snapshot reports true without saving anything.
    auto saved = archive && snapshot ? archive->save(*snapshot) : core::ok();
    if (!saved.ok()) {
      kLog.error("save finished terminal history session_id={} error={}", id,
                 saved.error().report());
    }
    report.send(saved.ok());
  });
  return std::move(outcome);
}

void keep_scrollback(std::shared_ptr<const SavedScrollback> kept, std::uint64_t id,
                     std::shared_ptr<const std::string> checkpoint) {
  // Checked before queueing, so that no job is made when there is nothing to keep. The job shares
  // the checkpoint text instead of copying it.
  if (!kept || !kept->keeps() || !checkpoint) return;
  terminal_threads::write_later([kept = std::move(kept), id, text = std::move(checkpoint)] {
    if (auto saved = kept->save(id, *text); !saved.ok()) {
      kLog.warn("keep a terminal's scrollback session_id={} error={}", id, saved.error().report());
    }
  });
}

void keep_all_scrollbacks(std::shared_ptr<const SavedScrollback> kept,
                          std::vector<SavedScrollback::Kept> checkpoints) {
  if (!kept || !kept->keeps() || checkpoints.empty()) return;
  terminal_threads::write_later([kept = std::move(kept), checkpoints = std::move(checkpoints)] {
    const std::vector<core::Status> saved = kept->save_all(checkpoints);
    // Results are matched to terminals by position, so save_all must return them in the order of
    // checkpoints and no more than it was given. One failure is logged under its own session id
    // and the loop goes on.
    for (std::size_t i = 0; i < saved.size(); ++i) {
      if (saved[i].ok()) continue;
      kLog.warn("keep a terminal's scrollback session_id={} error={}", checkpoints[i].first,
                saved[i].error().report());
    }
  });
}

} // namespace terminal_host::sessions
