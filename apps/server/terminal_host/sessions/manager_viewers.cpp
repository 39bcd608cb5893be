// Windows that show a terminal: attaching, selection gestures, input with its byte budget, who
// typed last (clipboard writes follow the typist) and who controls a terminal's size.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "terminal-engine/emulator.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::terminal::InputEvent;

namespace {

// Beyond its own bytes every queued input holds this much of the budget.
constexpr std::uint64_t kInputOverhead = 1024;

std::uint64_t input_bytes(const InputEvent &event) {
  if (const auto *key = std::get_if<core::terminal::KeyInput>(&event)) {
    return key->key.size() + (key->text ? key->text->size() : 0);
  }
  if (const auto *text = std::get_if<core::terminal::TextInput>(&event)) return text->text.size();
  if (const auto *paste = std::get_if<core::terminal::PasteInput>(&event)) return paste->text.size();
  return 0;
}

bool owner_gone(const core::Error &error) { return error.message() == "session owner has exited"; }

// Quick, with nothing to wait for: the size goes to the owner, whose queue keeps only the
// latest one, and to the workspace through the coalescing writer.
core::Status resize_now(const std::shared_ptr<ManagerInner> &inner, std::uint64_t id,
                        std::uint64_t client, core::terminal::TerminalSize size,
                        bool explicit_resize) {
  {
    std::lock_guard control(inner->size_control_mutex);
    if (auto it = inner->size_control.find(id);
        !explicit_resize && it != inner->size_control.end() && it->second != client) {
      return core::ok(); // another window holds the size
    }
    auto found = inner->find(id);
    if (!found.ok()) return explicit_resize ? core::Status(std::move(found).error()) : core::ok();
    const TerminalRef &terminal = *found;
    if (explicit_resize) {
      TRY(terminal->task->check_running());
    } else if (terminal->closing() || terminal->shell_exited()) {
      return core::ok();
    }
    if (auto sent = terminal->task->commands().try_send({SessionCommand::Resize{size}});
        !sent.ok()) {
      if (!explicit_resize && owner_gone(sent.error())) return core::ok();
      return sent;
    }
    inner->size_control[id] = client;
  }
  record_size(inner, id, size);
  return core::ok();
}

// Sizes are written at most this often while windows keep resizing: a flood of resizes costs
// the workspace (and every window, which is sent each new workspace) a few writes a second.
constexpr auto kSizeWriteSpacing = std::chrono::milliseconds(250);

// Writes the queued sizes, then again after a pause while more keep coming. A size that cannot
// be written is logged: the terminal has it already, and the workspace gets the next one.
void write_sizes(const std::shared_ptr<ManagerInner> &inner) {
  std::map<std::uint64_t, core::terminal::TerminalSize> sizes;
  {
    std::lock_guard lock(inner->sizes_mutex);
    sizes.swap(inner->sizes_to_record);
  }
  // A stopped host or one handing its workspace over writes nothing more.
  if (!inner->shutting_down.load() && !inner->store->frozen()) {
    auto lock = inner->store->lock();
    core::workspace::WorkspaceState copy = inner->store->snapshot();
    for (const auto &[id, size] : sizes) {
      if (auto record = copy.terminals.find(id); record != copy.terminals.end()) {
        record->second.size = size;
      }
    }
    if (!(copy == inner->store->published()->state())) {
      if (auto committed = inner->store->commit(std::move(copy)); !committed.ok()) {
        kLog.warn("could not record a terminal's size in the workspace error={}",
                  committed.error().report());
      }
    }
  }
  {
    std::lock_guard lock(inner->sizes_mutex);
    if (inner->sizes_to_record.empty()) {
      inner->recording_sizes = false;
      return;
    }
  }
  auto pause = std::make_shared<asio::steady_timer>(inner->blocking, kSizeWriteSpacing);
  pause->async_wait([pause, weak = std::weak_ptr<ManagerInner>(inner)](boost::system::error_code) {
    if (auto alive = weak.lock()) write_sizes(alive);
  });
}

} // namespace

void record_size(const std::shared_ptr<ManagerInner> &inner, std::uint64_t id,
                 core::terminal::TerminalSize size) {
  {
    std::lock_guard lock(inner->sizes_mutex);
    inner->sizes_to_record[id] = size;
    if (inner->recording_sizes) return; // the writer at work takes it
    inner->recording_sizes = true;
  }
  asio::post(inner->blocking, [inner] { write_sizes(inner); });
}

core::Result<SessionAttachment> SessionManager::attach(std::uint64_t id) const {
  TerminalRef terminal = TRY(inner_->find(id));
  core::shared::SessionInfo info = terminal->info();
  // Attaching wakes the owner, which now publishes checkpoints for its viewer.
  Viewer viewing = terminal->task->attach();
  return SessionAttachment{std::move(info), std::move(viewing), terminal->clipboard->subscribe()};
}

core::Status SessionManager::select(std::uint64_t id, const std::string &view,
                                    core::terminal::SelectionEvent event) const {
  TRY(validate_view_key(view));
  TRY(core::terminal::check_selection_event(event));
  TerminalRef terminal = TRY(inner_->find(id));
  if (terminal->closing()) return core::Error("terminal is closing");
  return terminal->task->commands().try_send({SessionCommand::Select{view, std::move(event)}});
}

core::Status SessionManager::input_for(std::uint64_t id, std::uint64_t client,
                                       InputEvent event) const {
  TerminalRef terminal = TRY(inner_->find(id));
  TRY(terminal->task->check_running());
  if (terminal->managed_run) {
    std::lock_guard lock(terminal->control_mutex);
    if (terminal->controller != client) {
      return core::Error("managed terminal input needs an interactive controller");
    }
  }
  // Checked here so that a refusal answers the sender; the owner does not check it again.
  auto checked = TRY(terminal_engine::emulator::check_input(std::move(event)));

  const std::uint64_t amount = input_bytes(checked.event()) + kInputOverhead;
  std::atomic<std::uint64_t> &reserved = *terminal->input_reserved;
  std::uint64_t now = reserved.load();
  do {
    if (now > terminal->input_limit || amount > terminal->input_limit - now) {
      return core::Error("session input buffer is full");
    }
  } while (!reserved.compare_exchange_weak(now, now + amount));

  // A refused command is dropped with its reservation, which gives the bytes back.
  TRY(terminal->task->commands().try_send({SessionCommand::Input{
      std::move(checked), InputReservation(terminal->input_reserved, amount), std::nullopt}}));
  terminal->shared().inputs.accepted.fetch_add(1);
  return core::ok();
}

void SessionManager::note_typing(std::uint64_t id, std::uint64_t client) const {
  std::lock_guard lock(inner_->typing_mutex);
  inner_->typing[id] = client;
}

void SessionManager::release_typing(std::uint64_t client) const {
  std::lock_guard lock(inner_->typing_mutex);
  std::erase_if(inner_->typing, [client](const auto &entry) { return entry.second == client; });
}

bool SessionManager::clipboard_belongs_to(std::uint64_t id, std::uint64_t client) const {
  std::lock_guard lock(inner_->typing_mutex);
  auto it = inner_->typing.find(id);
  return it == inner_->typing.end() || it->second == client;
}

asio::awaitable<core::Status> SessionManager::resize_from_view(std::uint64_t id, std::uint64_t client,
                                                               core::terminal::TerminalSize size,
                                                               bool explicit_resize) {
  if (!core::terminal::valid_terminal_size(size)) co_return core::Error("invalid terminal size");
  co_return resize_now(inner_, id, client, size, explicit_resize);
}

void SessionManager::release_size_control(std::uint64_t client) const {
  std::lock_guard lock(inner_->size_control_mutex);
  std::erase_if(inner_->size_control, [client](const auto &entry) { return entry.second == client; });
}

} // namespace terminal_host::sessions
