/*
 * Takes a file save in pieces and writes it once complete, one staged save per window. `begin`
 * reserves room and stages the target, `chunk` appends text in strict order, and `commit` hands it
 * all to a detached task that writes the file and sends the answer. Each accepted step renews a
 * deadline. A watcher task only wakes the window when that passes; the window then drops the save
 * itself through `expired`, so the staged text is never touched from the watcher.
 */
#include "apps/server/terminal_host/shared_server/views/file_saves.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/files/read.h"
#include "core/host/blocking_call.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace event = core::shared::event;
namespace command = core::shared::command;
namespace write = files::write;

constexpr std::string_view kAnotherSave =
    "Another file of this window is being saved. Save again in a moment.";
constexpr std::string_view kBlockClosed = "This Files block is closed. Open it again to save.";
constexpr std::string_view kTooMuchAtOnce =
    "This host is saving too much at once. Save again in a moment.";
constexpr std::string_view kNotThisSave = "This save is not the one on its way. Save again.";
constexpr std::string_view kSaveMissing = "Part of this save went missing on the way. Save again.";
constexpr std::string_view kTooMuchText =
    "This save carried more text than it said it would. Save again.";
constexpr std::string_view kSaveIncomplete = "This save was not complete. Save again.";
constexpr std::string_view kSaveRestarting = "This host is restarting. Save again once it is back.";
constexpr std::string_view kWaitedTooLong =
    "This save waited too long for its text and was dropped. Save again.";

// The reason is cut to the sentence limit, as some reasons come from the file layer and not from
// the constants above.
event::FileWrite save_refusal(std::uint32_t request, std::string_view why) {
  event::FileWrite e;
  e.request = request;
  e.error = core::fit_text(why, files::kSentenceLimit);
  return e;
}

event::FileWrite save_progress(std::uint32_t request, std::uint64_t received) {
  event::FileWrite e;
  e.request = request;
  e.received = received;
  return e;
}

// All that the commit task needs, owned by the task so that it can outlive the window's
// `ConnectionWrites`. Members are destroyed in reverse order, so the reservation goes before the
// admission also when the task is destroyed early.
struct SaveCommitInputs {
  write::Target target;
  std::string text;
  std::string expected;
  std::uint32_t request;
  std::optional<file_writes::Admitted> admitted;
  std::optional<file_writes::Reservation> reservation;
  std::shared_ptr<file_writes::FileWrites> writes;
  ViewSender<core::shared::ServerEvent> events;
  asio::any_io_executor blocking;
};

asio::awaitable<void> run_save_commit(std::shared_ptr<SaveCommitInputs> in) {
  auto committing = write::commit_locked(in->writes, in->target, std::move(in->text),
                                         std::move(in->expected), in->blocking);
  write::LockedCommit committed = co_await std::move(committing);
  // Moved to a local so that the file stays locked until the answer has been handed over.
  std::optional<file_writes::FileLock> lock = std::move(committed.lock);
  const std::optional<write::Outcome<write::Written>> &done = committed.done;
  event::FileWrite answer;
  answer.request = in->request;
  // No outcome at all means that the work was stopped, which is told apart from a write that was
  // refused.
  if (!done) {
    answer.error = core::fit_text(files::cannot("save this file", core::Error("stopped")),
                                  files::kSentenceLimit);
  } else if (auto *written = std::get_if<write::Written>(&*done)) {
    answer.received = written->received;
    answer.revision = written->revision;
    answer.uncertain = written->uncertain;
  } else {
    const auto &refused = std::get<write::Refused>(*done);
    answer.error = core::fit_text(refused.message, files::kSentenceLimit);
    answer.conflict = refused.conflict;
  }
  core::shared::ServerEvent answered(std::move(answer));
  // The lock, the reservation and the admission are all still held while this send is awaited.
  co_await in->events.send(std::move(answered));
  // Only now: the file's lock, the bytes, the admission, in that order.
  lock.reset();
  in->reservation.reset();
  in->admitted.reset();
}

} // namespace

// Shared by the window and its watcher, which may run on different threads, hence the atomics.
// `due` is a point in time as clock ticks since the epoch, not the time left. `ended` is notified
// for a renewal as well as for the end; `over` tells the two apart.
struct ConnectionWrites::Deadline {
  std::atomic<SaveClock::rep> due;
  std::atomic<bool> over{false};
  core::async::Notify ended;
};

namespace {

// Wakes the window once the deadline has passed (again after each renewal); ends at once when the
// save leaves.
asio::awaitable<void> watch_save_deadline(std::shared_ptr<ConnectionWrites::Deadline> deadline,
                                          std::function<SaveClock::time_point()> now,
                                          std::shared_ptr<core::async::Notify> wake) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The deadline the window was last woken for. It keeps a second notification with the same `due`
  // from waking the window twice.
  std::optional<SaveClock::time_point> told;
  while (!deadline->over.load()) {
    const auto due = SaveClock::time_point(SaveClock::duration(deadline->due.load()));
    const auto at = now();
    if (at >= due) {
      if (told != due) wake->notify_one();
      told = due;
      co_await deadline->ended.notified(); // a renewal or the save's end
      continue;
    }
    // Whichever comes first ends the wait, and the loop reads `due` afresh. If a chunk arrives
    // with 3 seconds left, the notification wins, the timer wait is cancelled and the next pass
    // sleeps until the new deadline.
    timer.expires_after(due - at);
    boost::system::error_code ignored;
    co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)) ||
              deadline->ended.notified());
  }
}

} // namespace

// `text.size()` is the offset the next chunk must have, and `length` is the total announced at the
// start. The reservation lives as long as the staged text and is released with it.
struct ConnectionWrites::Staged {
  write::Target target;
  std::string expected;
  std::string text;
  file_writes::Reservation reservation;
  std::uint64_t length;
  std::uint32_t request;
};

ConnectionWrites::ConnectionWrites(SaveService service, ViewSender<core::shared::ServerEvent> events,
                                   std::shared_ptr<core::async::Notify> wake)
    : service_(std::move(service)), events_(std::move(events)), wake_(std::move(wake)) {}

ConnectionWrites::~ConnectionWrites() { drop(); }

// Ends the staged save, if any, and its watcher. `over` is set before the notification, so that
// the woken watcher sees it and leaves its loop.
void ConnectionWrites::drop() {
  staged_.reset();
  if (!deadline_) return;
  deadline_->over.store(true);
  deadline_->ended.notify_one();
  deadline_.reset();
}

void ConnectionWrites::arm() {
  const auto due = (service_.now() + kSaveWait).time_since_epoch().count();
  // A renewal moves the deadline of the running watcher, so a save has one watcher however many
  // chunks it takes.
  if (deadline_) {
    deadline_->due.store(due);
    deadline_->ended.notify_one();
    return;
  }
  deadline_ = std::make_shared<Deadline>();
  deadline_->due.store(due);
  // Without an executor nothing wakes the window at the deadline, but `expired` still finds it at
  // the next look.
  if (service_.executor) {
    asio::co_spawn(service_.executor, watch_save_deadline(deadline_, service_.now, wake_),
                   asio::detached);
  }
}

event::FileWrite ConnectionWrites::begin(const command::BeginFileWrite &c,
                                         std::optional<std::filesystem::path> folder) {
  if (staged_) return save_refusal(c.request, kAnotherSave);
  if (!folder || !service_.writes) return save_refusal(c.request, kBlockClosed);
  if (c.length > write::kSaveLimit) return save_refusal(c.request, write::kTooLarge);
  auto target = write::resolve(*folder, c.path);
  if (auto *refused = std::get_if<write::Refused>(&target)) return save_refusal(c.request, refused->message);
  // Room is reserved before the text's memory is allocated, so a refused save allocates none.
  // Every refusal up to here leaves nothing staged.
  auto reservation = service_.writes->reserve(c.length);
  if (!reservation) return save_refusal(c.request, kTooMuchAtOnce);
  std::string text;
  text.reserve(c.length);
  staged_ = std::make_unique<Staged>(Staged{std::move(std::get<write::Target>(target)), c.expected,
                                            std::move(text), std::move(*reservation), c.length,
                                            c.request});
  arm();
  return save_progress(c.request, 0);
}

event::FileWrite ConnectionWrites::chunk(command::FileWriteChunk c) {
  // A chunk of another request is refused without harm to the staged save, while the failures
  // below drop it.
  if (!staged_ || staged_->request != c.request) return save_refusal(c.request, kNotThisSave);
  // After chunks of 100 and 50 bytes the next offset must be 150: both a repeat at 100 and a gap
  // to 200 end the save.
  if (c.offset != staged_->text.size()) {
    drop();
    return save_refusal(c.request, kSaveMissing);
  }
  // `offset` equals the size held by now, so the sum stays small. With an announced length of 150
  // and 100 bytes held, 50 more fit and 60 do not.
  if (c.text.size() > kChunkLimit || c.offset + c.text.size() > staged_->length) {
    drop();
    return save_refusal(c.request, kTooMuchText);
  }
  staged_->text += c.text;
  arm();
  return save_progress(c.request, staged_->text.size());
}

std::optional<event::FileWrite> ConnectionWrites::commit(const command::CommitFileWrite &c) {
  if (!staged_ || staged_->request != c.request) return save_refusal(c.request, kNotThisSave);
  // Taken out before `drop`, which would destroy it. From here the window can begin another save
  // while this one is being written.
  auto save = std::move(staged_);
  drop();
  // Returning here or below destroys `save` and so gives its reservation back; the client must
  // start again from `begin`.
  if (save->text.size() != save->length) return save_refusal(c.request, kSaveIncomplete);
  auto admitted = service_.writes->admit();
  if (!admitted) return save_refusal(c.request, kSaveRestarting);
  auto inputs = std::make_shared<SaveCommitInputs>(SaveCommitInputs{
      std::move(save->target), std::move(save->text), std::move(save->expected), save->request,
      std::move(admitted), std::move(save->reservation), service_.writes, events_,
      service_.blocking});
  // The task holds its inputs and no pointer to this object. Nothing is returned, because its
  // answer comes through `events_`.
  asio::co_spawn(service_.executor, run_save_commit(std::move(inputs)), asio::detached);
  return std::nullopt;
}

std::optional<event::FileWrite> ConnectionWrites::expired() {
  // `deadline_` is set whenever `staged_` is: `begin` arms right after staging, and `drop` clears
  // both. A time equal to `due` counts as passed, as in the watcher, so its wake finds the save
  // expired.
  if (!staged_ || service_.now().time_since_epoch().count() < deadline_->due.load()) {
    return std::nullopt;
  }
  // Read before `drop` destroys the staged save.
  const auto request = staged_->request;
  drop();
  return save_refusal(request, kWaitedTooLong);
}

} // namespace terminal_host::shared_server
