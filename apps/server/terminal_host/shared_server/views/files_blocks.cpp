/*
 * Serves each open Files block with one coroutine that owns the block until it ends. It first
 * finds the folder on the blocking pool and reports the outcome in a `FilesOpened` event, then
 * starts two forwarders that merge the window's requests and the disk's change notices into one
 * bounded queue. The loop turns each input into a `files::Task`, has the shared `Folder` answer it
 * on the blocking pool, and sends the resulting events. Base texts that an answer still owes are
 * read before the next input is taken. Since one coroutine awaits every step, the `Folder` works
 * on one task at a time.
 */
#include "apps/server/terminal_host/shared_server/views/files_blocks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "apps/server/terminal_host/files/folder.h"
#include "apps/server/terminal_host/files/read.h"
#include "apps/server/terminal_host/shared_server/views/view_inputs.h"
#include "core/commands/files_commands.h"
#include "core/events/files_events.h"
#include "core/host/blocking_call.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
using BlockClock = InputClock;
using BlockSignal = repository::watch::FolderSignal;

constexpr auto kBlockQuiet = std::chrono::milliseconds(75);
// Caps the wait under steady writing: changes every 50 ms never leave 75 ms of quiet, yet are sent
// about 500 ms after the first.
constexpr auto kBlockLongest = std::chrono::milliseconds(500);
// The block's inputs waiting for its task: the forwarders wait for room, so requests stay in the
// window's bounded queue while the task is busy (or waits for the window to read).
constexpr std::size_t kBlockInputs = 4;

using BlockInput = ViewInput<ClientCommand>;

// Takes the command by value so its strings can be moved into the work item. A command of another
// kind gives none, which the loop skips without an answer.
std::optional<files::Work> block_work_of(ClientCommand c) {
  if (auto *e = std::get_if<command::ListFolder>(&c.value)) {
    return files::work::ListFolder{std::move(e->path)};
  }
  if (auto *e = std::get_if<command::ForgetFolder>(&c.value)) {
    return files::work::ForgetFolder{std::move(e->path)};
  }
  if (auto *e = std::get_if<command::ReadFile>(&c.value)) {
    return files::work::ReadFile{std::move(e->path), std::move(e->beside), std::move(e->assets),
                                 e->base};
  }
  return std::nullopt;
}

// Where the block looks: the given folder, or the terminal's own folder now (its program's while
// one runs in the foreground, else its shell's; the catalog names the program's folder only
// where the two differ). Blocking.
std::variant<fs::path, std::string> block_folder_of(const command::OpenFiles &open, SessionHost &host) {
  // Both branches return either a path or a sentence for the window, so the caller tells success
  // from refusal by the variant's alternative.
  if (!open.terminal) return files::find(fs::path(open.folder));
  auto folder = host.terminal_folder(*open.terminal);
  if (!folder) return std::string(kNoTerminalFolder);
  return files::find(*folder);
}

// A refusal carries an empty root and a sentence; a success carries the root and no error.
ServerEvent files_block_opened(std::uint32_t id, std::string root, std::optional<std::string> error) {
  return event::FilesOpened{id, std::move(root), std::move(error)};
}

asio::awaitable<void> serve_files_block(ViewStart start, asio::any_io_executor blocking) {
  const std::uint32_t id = start.id;
  const auto &open = std::get<command::OpenFiles>(start.opening.value);
  const std::shared_ptr<SessionHost> host = start.host;
  // `open` refers into `start`, which lives in this coroutine's frame and stays put while the call
  // is awaited. An empty result means the call gave no answer, and becomes `kFolderStopped` below.
  auto looked = co_await core::host::blocking_call(
      blocking, [&open, host] { return block_folder_of(open, *host); });
  std::variant<fs::path, std::string> found =
      looked ? std::move(*looked) : std::variant<fs::path, std::string>(std::string(kFolderStopped));
  if (auto *why = std::get_if<std::string>(&found)) {
    auto refused = files_block_opened(id, "", core::fit_text(*why, files::kSentenceLimit));
    co_await start.events.send(std::move(refused));
    co_return;
  }
  const fs::path root = std::get<fs::path>(found);
  // The root is sent to the window as text, but a path may hold arbitrary bytes, so this is tested
  // before the folder is recorded or announced.
  if (!core::is_valid_utf8(root.native())) {
    auto refused = files_block_opened(id, "", std::string(kFolderNotUtf8));
    co_await start.events.send(std::move(refused));
    co_return;
  }
  // Recorded before the opened event goes out, so whoever acts on that event finds the folder
  // already set.
  start.found->set(root);

  auto signal = BlockSignal::make();
  std::optional<fs::path> home;
  if (auto configured = start.host->home()) home = fs::path(*configured);
  auto made = co_await core::host::blocking_call(blocking, [&] {
    return std::make_shared<files::Folder>(files::Folder::watched(id, root, home, signal));
  });
  if (!made) {
    // The window learns that this block will not answer, rather than waiting for ever.
    auto stopped = files_block_opened(id, "", std::string(kFolderStopped));
    co_await start.events.send(std::move(stopped));
    co_return;
  }
  std::shared_ptr<files::Folder> folder = std::move(*made);
  // The folder keeps a reference to `start`, so it must not be handed to anything that outlives
  // this coroutine.
  folder->stop_when([&start] { return start.ending(); });
  auto ready = files_block_opened(id, root.native(), std::nullopt);
  // Sent before the loop starts, so no listing or file text can reach the window ahead of it.
  co_await start.events.send(std::move(ready));

  const auto executor = co_await asio::this_coro::executor;
  auto [inputs, input] = core::async::make_bounded<BlockInput>(kBlockInputs);
  asio::co_spawn(executor, forward_requests(std::move(start.work), inputs), asio::detached);
  asio::co_spawn(executor, forward_notices<ClientCommand>(signal, inputs), asio::detached);

  Settle settle(kBlockQuiet, kBlockLongest);
  std::vector<std::string> pending;
  for (;;) {
    files::Task task;
    // Owed bases come before the next input. The list is emptied before the first wait, so each
    // batch is read once, and `ending` is asked again after every wait because the block may close
    // meanwhile.
    if (!pending.empty()) {
      // Base texts owed, read by a repository worker in the window's share.
      const std::vector<std::string> paths = std::exchange(pending, {});
      if (start.ending()) break;
      auto reading = files::read_bases(root, paths, start.asker());
      auto bases = co_await std::move(reading);
      if (start.ending()) break;
      for (auto &e : folder->bases_read(paths, std::move(bases))) {
        if (start.ending()) break;
        co_await start.events.send(std::move(e));
      }
      continue;
    } else {
      auto next = co_await input.recv();
      if (!next || std::holds_alternative<InputEnded>(*next)) break;
      if (auto *c = std::get_if<ClientCommand>(&*next)) {
        auto work = block_work_of(std::move(*c));
        if (!work) continue;
        task = std::move(*work);
      } else {
        // A notice or a passed deadline only moves `settle` on; the disk is looked at once a step
        // is due. Notices at 0 and 50 ms, for example, are due at 125 ms. The deadline's number
        // travels with its timer, so `settle` can tell which one passed.
        const auto now = BlockClock::now();
        const auto *deadline = std::get_if<InputDeadline>(&*next);
        const auto step = deadline ? settle.deadline(deadline->number, now) : settle.notice(now);
        if (step.arm) {
          // The timer runs as its own coroutine and reports through the same queue, so requests
          // are still served while changes settle.
          asio::co_spawn(executor, deadline_after<ClientCommand>(step.arm->first, step.arm->second, inputs),
                         asio::detached);
        }
        if (!step.due) continue;
        // Taken only when due, so a burst of changes becomes one task.
        task = signal->take();
      }
    }
    if (start.ending()) break;
    auto answer = co_await core::host::blocking_call(
        blocking, [&folder, &task] { return folder->answer(std::move(task)); });
    if (!answer) {
      // A second `FilesOpened` for the same id, this time with an error, tells the window that an
      // opened block has stopped answering.
      auto stopped = files_block_opened(id, "", std::string(kFolderStopped));
      if (!start.ending()) co_await start.events.send(std::move(stopped));
      break;
    }
    for (auto &e : answer->events) {
      if (start.ending()) continue;
      co_await start.events.send(std::move(e));
    }
    // Kept for the next pass: the window gets the answer's events first, without waiting for the
    // base texts.
    pending = std::move(answer->bases);
  }
  // The change forwarder waits on the signal: wake it so it finds the queue gone and ends.
  input.close();
  signal->notify.notify_one();
}

} // namespace

// The starter returns at once. The coroutine owns its `ViewStart`, so a folder that cannot be
// opened is reported as an event, not to the caller.
ViewStarter files_blocks(asio::any_io_executor executor, asio::any_io_executor blocking) {
  return [executor, blocking](ViewStart start) {
    asio::co_spawn(executor, serve_files_block(std::move(start), blocking), asio::detached);
  };
}

} // namespace terminal_host::shared_server
