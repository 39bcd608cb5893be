#include "apps/server/terminal_host/shared_server/replicating_writer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "core/events/session_events.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {

namespace asio = boost::asio;
namespace event = core::shared::event;
using core::shared::ServerEvent;
using core::terminal::TerminalSnapshot;

namespace {

const core::log::Target kReplicaLog("terminal_host::shared_server");

// Lets the other tasks of this thread run once after a large frame.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Frames made from the whole checkpoint text, not from a history tail.
const std::shared_ptr<const std::string> kNoTail;

bool is_full(const core::shared::replication::ReplicaFrame &frame) {
  return std::holds_alternative<core::shared::replication::Full>(frame.update);
}

} // namespace

ReplicatingWriter::ReplicatingWriter(EventWriter &inner, bool trims, asio::any_io_executor executor)
    : inner_(inner), encoder_(trims), trims_(trims), executor_(std::move(executor)) {}

asio::awaitable<core::Status> ReplicatingWriter::send(const ServerEvent &e) {
  if (const auto *detached = std::get_if<event::Detached>(&e.value)) {
    encoder_.forget(detached->session_id);
  } else if (const auto *closed = std::get_if<event::Closed>(&e.value)) {
    encoder_.forget(closed->session_id);
  }
  return inner_.send(e);
}

asio::awaitable<core::Status> ReplicatingWriter::send_shared(const SharedEvent &e) {
  return inner_.send_shared(e);
}

asio::awaitable<core::Result<std::size_t>> ReplicatingWriter::send_framed(FramedOnce &frames,
                                                                          const MakeEvent &make) {
  return inner_.send_framed(frames, make);
}

void ReplicatingWriter::release_later(const sessions::PublishedRef &published) const {
  sessions::published::release_later(published, executor_);
}

std::optional<core::terminal::TerminalSelection>
ReplicatingWriter::own_selection(const TerminalSnapshot &snapshot) const {
  if (!view_key) return std::nullopt;
  const auto it = snapshot.view_selections.find(*view_key);
  if (it == snapshot.view_selections.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<core::Result<std::size_t>>
ReplicatingWriter::send_replica(FramedOnce &cell, const TerminalSnapshot &snapshot, Shared kind,
                                const std::shared_ptr<const std::string> &tail) {
  bool built = false;
  const MakeEvent make = [&]() -> core::Result<ServerEvent> {
    built = true;
    core::Result<core::shared::replication::ReplicaFrame> frame = core::Error("");
    if (kind == Shared::Tail) {
      frame = encoder_.encode_tail(snapshot, tail);
    } else if (kind == Shared::Rest) {
      // Made without trims whatever this client accepts: the bytes go to every client of the
      // framing, and one that did not ask for trims must never get one.
      terminal_engine::CheckpointEncoder plain(false);
      plain.sent_tail(snapshot, tail);
      frame = plain.encode(snapshot);
    } else {
      frame = encoder_.encode(snapshot);
    }
    if (!frame) return std::move(frame).error();
    // A shared frame carries no window's selection.
    frame->metadata.selection.reset();
    return ServerEvent(event::Replica{std::move(*frame)});
  };
  auto size = co_await inner_.send_framed(cell, make);
  if (!size) co_return std::move(size).error();
  // Another connection may have filled the cell: this client records the same base its own
  // encoder would have.
  if (kind == Shared::Tail && !built) encoder_.sent_tail(snapshot, tail);
  if (kind == Shared::Rest || (kind == Shared::Frame && !built)) {
    if (auto recorded = encoder_.sent(snapshot); !recorded.ok())
      co_return unsendable(recorded.error());
  }
  co_return *size;
}

asio::awaitable<core::Result<bool>>
ReplicatingWriter::send_tail(const sessions::PublishedRef &published) {
  const TerminalSnapshot &snapshot = *published->snapshot;
  if (own_selection(snapshot) || encoder_.base(snapshot.session_id)) co_return false;
  auto tail = published->caches.tail(snapshot);
  if (!tail) co_return false;
  if (auto status = co_await send_replica(*tail->frames[0], snapshot, Shared::Tail, tail->text);
      !status.ok())
    co_return std::move(status).error();
  release_later(published);
  // One rest per terminal: a newer tail (after a Resync) replaces the one still queued.
  const std::uint64_t id = snapshot.session_id;
  std::erase_if(rests_, [id](const Rest &rest) { return rest.first->snapshot->session_id == id; });
  rests_.emplace_back(published, std::move(*tail));
  co_await yield();
  co_return true;
}

asio::awaitable<core::Status> ReplicatingWriter::send_rest(const Rest &rest) {
  const auto &[published, tail] = rest;
  const TerminalSnapshot &snapshot = *published->snapshot;
  const auto *base = encoder_.base(snapshot.session_id);
  // The client has moved on since (a newer base, or the terminal forgotten): nothing applies.
  if (!encoder_.tail_base(snapshot.session_id) || !base || base->revision != snapshot.revision) {
    co_return core::ok();
  }
  auto size = co_await send_replica(*tail.frames[1], snapshot, Shared::Rest, tail.text);
  if (!size) co_return std::move(size).error();
  if (*size > kForgetAbove)
    published->caches.forget_tail();
  else if (*size >= kReleaseSoon)
    release_later(published);
  co_return core::ok();
}

asio::awaitable<core::Status> ReplicatingWriter::send_next_rest() {
  if (rests_.empty()) co_return core::ok();
  const Rest rest = std::move(rests_.front());
  rests_.pop_front();
  const std::uint64_t id = rest.first->snapshot->session_id;
  auto sent = co_await send_rest(rest);
  co_return left_out(id, std::move(sent));
}

asio::awaitable<core::Status> ReplicatingWriter::send_snapshot(sessions::PublishedRef published) {
  const std::uint64_t id = published->snapshot->session_id;
  auto sent = co_await send_frames(published);
  co_return left_out(id, std::move(sent));
}

core::Status ReplicatingWriter::left_out(std::uint64_t terminal, core::Status sent) {
  if (sent.ok()) {
    left_out_.erase(terminal);
    return sent;
  }
  if (!is_unsendable(sent.error())) return sent;
  // What the client holds is what it was sent last; the next frame starts it afresh.
  encoder_.forget(terminal);
  std::erase_if(rests_, [terminal](const Rest &rest) {
    return rest.first->snapshot->session_id == terminal;
  });
  if (left_out_.insert(terminal).second) {
    kReplicaLog.info(
        "A terminal's screen could not be sent to a window; the window keeps what it has "
        "session_id={} error=\"{}\"",
        terminal, core::fit_text(sent.error().message(), 1024));
  }
  return core::ok();
}

asio::awaitable<core::Status>
ReplicatingWriter::send_frames(const sessions::PublishedRef &published) {
  auto tail_sent = co_await send_tail(published);
  if (!tail_sent) co_return std::move(tail_sent).error();
  if (*tail_sent) co_return core::ok();
  const TerminalSnapshot &snapshot = *published->snapshot;
  const std::uint64_t id = snapshot.session_id;
  if (encoder_.tail_base(id)) {
    // The rest owed goes out first, so the new frame is a change from the whole checkpoint.
    for (auto it = rests_.begin(); it != rests_.end(); ++it) {
      if (it->first->snapshot->session_id != id) continue;
      const Rest rest = std::move(*it);
      rests_.erase(it);
      CO_TRY_AWAIT(send_rest(rest));
      break;
    }
  }
  auto selection = own_selection(snapshot);
  std::optional<std::uint64_t> base;
  if (const auto *held = encoder_.base(id)) base = held->revision;

  if (!selection && !encoder_.tail_base(id)) {
    if (auto cell = published->caches.frame_for(base, trims_)) {
      auto size = co_await send_replica(*cell, snapshot, Shared::Frame, kNoTail);
      if (!size) co_return std::move(size).error();
      if (*size > kForgetAbove)
        published->caches.forget_frame(base, trims_);
      else if (*size >= kReleaseSoon)
        release_later(published);
      if (!base) co_await yield();
      co_return core::ok();
    }
  }
  // A frame of its own: this client's selection (or none), or a base no shared cell matches.
  auto encoded = encoder_.encode(snapshot);
  if (!encoded) co_return unsendable(encoded.error());
  auto frame = std::move(*encoded);
  frame.metadata.selection = std::move(selection);
  const bool full = is_full(frame);
  // Named: GCC 12 destroys a temporary inside a co_await expression twice.
  const ServerEvent replica(event::Replica{std::move(frame)});
  CO_TRY_AWAIT(inner_.send(replica));
  if (full) co_await yield();
  co_return core::ok();
}

} // namespace terminal_host::shared_server
