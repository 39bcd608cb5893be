#pragma once
// ReplicatingWriter: the event writer a connection writer sends everything through. Ordinary
// events pass through; terminal replicas become the frame that brings this client from what it
// holds (its CheckpointEncoder's base) to the published snapshot. Frames that would be the same
// for many connections (same replica, same base revision, same trims flag, same framing) are
// encoded once and the same bytes queued by every one of them; a client with its own selection in
// the terminal, or whose base is a history tail, gets a frame of its own. A long history goes out
// in two parts: a small tail first, the rest later (`send_next_rest`) or just before the
// terminal's next frame.
//
//
// A terminal's frame that cannot be sent (its screen's text over the limits of a frame, which
// only what the terminal's program printed makes so) is left out, logged once until one is
// sent again, and the terminal's base forgotten, so that its next frame is a whole one: what one
// terminal prints never ends the connection of a window that shows it.
//
//   ReplicatingWriter writer(native, hello.trims, executor);
//   CO_TRY_AWAIT(writer.send_snapshot(published));   // tail, shared frame or own frame
//   if (writer.has_rests()) CO_TRY_AWAIT(writer.send_next_rest());
//   writer.encoder().forget(id);                      // Attach, Resync: next frame is Full

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "apps/server/terminal_host/sessions/session_shared.h"
#include "apps/server/terminal_host/shared_server/event_writer.h"
#include "terminal-engine/checkpoint_encoder.h"

namespace terminal_host::shared_server {

// Frames above this size leave the shared cache as soon as one connection sent them; from
// kReleaseSoon on they leave it a second later.
inline constexpr std::size_t kForgetAbove = 256u << 10;
inline constexpr std::size_t kReleaseSoon = 16u << 10;

class ReplicatingWriter final : public EventWriter {
public:
  ReplicatingWriter(EventWriter &inner, bool trims, boost::asio::any_io_executor executor);

  // Forgets the terminal of a Detached or Closed event first, so its next frame is Full.
  boost::asio::awaitable<core::Status> send(const core::shared::ServerEvent &event) override;
  boost::asio::awaitable<core::Status> send_shared(const SharedEvent &event) override;
  boost::asio::awaitable<core::Result<std::size_t>> send_framed(FramedOnce &frames,
                                                                const MakeEvent &make) override;
  boost::asio::awaitable<core::Status> poll_write() override { return inner_.poll_write(); }
  void when_ready(std::function<void()> wake) override { inner_.when_ready(std::move(wake)); }
  boost::asio::awaitable<core::Status> drain() override { return inner_.drain(); }
  boost::asio::awaitable<core::Status> finish() override { return inner_.finish(); }
  const Unsent &unsent() const override { return inner_.unsent(); }

  // Brings the client up to date with a replica that holds a snapshot with its checkpoint.
  // Fails only when the transport does.
  boost::asio::awaitable<core::Status> send_snapshot(sessions::PublishedRef published);
  // Sends the oldest deferred history rest (nothing when none is queued).
  boost::asio::awaitable<core::Status> send_next_rest();
  bool has_rests() const { return !rests_.empty(); }

  terminal_engine::CheckpointEncoder &encoder() { return encoder_; }
  // The window's view key (IdentifyView): its own selections travel in frames of its own.
  std::optional<std::string> view_key;

private:
  using Rest = std::pair<sessions::PublishedRef, sessions::published::Tail>;

  boost::asio::awaitable<core::Status> send_frames(const sessions::PublishedRef &published);
  // After a send that failed: an Unsendable failure leaves the terminal's frame out (see above)
  // and is success; any other is the transport's.
  core::Status left_out(std::uint64_t terminal, core::Status sent);

  // The first frame of a terminal with a long history: its tail; whether it was sent.
  boost::asio::awaitable<core::Result<bool>> send_tail(const sessions::PublishedRef &published);
  boost::asio::awaitable<core::Status> send_rest(const Rest &rest);
  // The shared frames of a replica: its history tail, the rest of that history, or the frame
  // from this client's base.
  enum class Shared { Tail, Rest, Frame };
  // The frame from `cell`, made when the cell is empty; its size.
  boost::asio::awaitable<core::Result<std::size_t>>
  send_replica(FramedOnce &cell, const core::terminal::TerminalSnapshot &snapshot, Shared kind,
               const std::shared_ptr<const std::string> &tail);
  std::optional<core::terminal::TerminalSelection>
  own_selection(const core::terminal::TerminalSnapshot &snapshot) const;
  void release_later(const sessions::PublishedRef &published) const;

  EventWriter &inner_;
  std::deque<Rest> rests_;
  // Terminals whose last frame was left out (logged once).
  std::set<std::uint64_t> left_out_;
  terminal_engine::CheckpointEncoder encoder_;
  bool trims_;
  boost::asio::any_io_executor executor_;
};

} // namespace terminal_host::shared_server
