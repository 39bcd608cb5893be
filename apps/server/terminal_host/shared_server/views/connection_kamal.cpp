/*
 * Carries out a window's Kamal commands as coroutines that report through one event queue. Opening
 * a block reads its project on the blocking executor; watching starts one forwarder per server;
 * logs and runs start a child process whose output goes through a `LineFeed` into batches.
 * `ConnectionKamal` keeps a cancellation token for each open, forwarder and log stream, and
 * replacing or closing an entry cancels its token. The consumer of the queue must put each event
 * through `passes`, because that call both drops stale probes and frees the slot of an ended log
 * stream. Runs are held by a host-wide permit instead of a token.
 */
#include "apps/server/terminal_host/shared_server/views/connection_kamal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "apps/server/terminal_host/files/read.h"
#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/kamal/config_files.h"
#include "apps/server/terminal_host/kamal/lines.h"
#include "apps/server/terminal_host/kamal/project.h"
#include "apps/server/terminal_host/kamal/ssh.h"
#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "apps/server/terminal_host/shared_server/views/files_blocks.h"
#include "core/events/kamal_events.h"
#include "core/host/blocking_call.h"
#include "core/kamal/rules.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace event = core::shared::event;
using namespace asio::experimental::awaitable_operators;
using core::kamal::KamalServer;

// Makes an operation return its error code as a value instead of throwing, so the end of a pipe is
// handled as an ordinary result in the read loops.
constexpr auto kKamalTuple = asio::as_tuple(asio::use_awaitable);

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The `true` marks the stream's last event, which is what `passes` looks for to free the log's
// slot.
ServerEvent logs_ended(std::uint32_t logs, std::optional<std::string> error) {
  return event::KamalLogLines{logs, "", true, std::move(error)};
}

// Both `code` and `error` may be empty: that is how a program ended by a signal is reported.
ServerEvent run_ended(std::uint32_t run, std::optional<std::int32_t> code,
                      std::optional<std::string> error) {
  return event::KamalRunEnded{run, code, std::move(error)};
}

asio::awaitable<bool> send_event(const KamalSender &events, std::uint64_t generation, ServerEvent e) {
  KamalEvent item{generation, std::move(e)};
  const bool sent = co_await events.send(std::move(item));
  co_return sent;
}

// The arguments are taken by value because the coroutine outlives the `open` call that starts it.
// `origin` holds either the folder to read or the reason there is none, so that a failure found
// early still reaches the client as an ordinary `KamalOpened`.
asio::awaitable<void> read_configs(std::uint32_t block, std::variant<fs::path, std::string> origin,
                                   KamalSender events, asio::any_io_executor blocking) {
  event::KamalOpened opened;
  opened.kamal = block;
  if (const auto *why = std::get_if<std::string>(&origin)) {
    opened.error = *why;
  } else {
    const fs::path folder = std::get<fs::path>(origin);
    auto read = co_await core::host::blocking_call(blocking, [&folder] { return read_project(folder); });
    // An empty result means the blocking call gave no answer at all, as distinct from a read that
    // finished with a reason.
    if (!read) {
      opened.error = std::string(kReadStopped);
    } else if (const auto *why = std::get_if<std::string>(&*read)) {
      opened.error = *why;
    } else {
      auto &project = std::get<ProjectRead>(*read);
      opened.root = core::lossy_utf8(project.root.native());
      opened.place = std::move(project.place);
      opened.files = std::move(project.files);
      opened.diagnostics = std::move(project.diagnostics);
    }
  }
  // Tag 0 belongs to no watch; `passes` compares tags for probes only, so this event is let
  // through.
  co_await send_event(events, 0, std::move(opened));
}

// Passes one server's samples on to the queue. `lease` is never read: it lives in the coroutine's
// frame, so it is given up exactly when the forwarder ends or is cancelled.
asio::awaitable<void> forward(core::async::WatchReceiver<kamal::poller::SampleRef> samples,
                              std::shared_ptr<void> lease, KamalSender events,
                              std::uint64_t generation, std::uint32_t block, std::uint32_t index) {
  (void)lease;
  for (;;) {
    // Null until there is a first sample; the loop then simply waits for a change. Only the latest
    // value is taken, so a slow queue skips intermediate samples instead of collecting them.
    if (const auto sample = samples.get_and_update()) {
      event::KamalProbe probe{block, index, sample->at, sample->output, sample->error, sample->keys};
      if (!co_await send_event(events, generation, std::move(probe))) co_return;
    }
    const bool changed = co_await samples.changed();
    // A false from `changed()` ends the loop only when no unread value remains, so a last sample
    // is still sent.
    if (!changed && !samples.has_changed()) co_return;
  }
}

// Sends the feed's batches. Once the connection is gone, a run's output is still drained to its
// end (the program must not block on a full pipe); a log stream stops (`gone` is cancelled).
// False when the connection went.
asio::awaitable<bool> send_batches(kamal::LineFeed &feed, const KamalSender &events,
                                   std::chrono::milliseconds window,
                                   std::function<ServerEvent(std::string)> make,
                                   std::optional<core::async::CancellationToken> gone) {
  bool open = true;
  while (auto batch = co_await feed.batch(window)) {
    // Once `open` turns false it stays so: later batches are taken from the feed and discarded,
    // which is what keeps a run's pipes moving.
    if (open) open = co_await send_event(events, 0, make(std::move(*batch)));
    if (!open && gone) {
      gone->cancel();
      co_return false;
    }
  }
  co_return open;
}

// Reads at most `limit` bytes of a stream and drains the rest.
asio::awaitable<void> keep_errors(asio::posix::stream_descriptor stream, std::string &kept,
                                  std::size_t limit) {
  std::string chunk(kamal::kReadBuffer, '\0');
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kKamalTuple);
    // The inner `min` keeps the subtraction from wrapping below zero. With a limit of 100, 90
    // bytes kept and 30 read, 10 are appended; after that the room is 0 and further chunks are
    // read and thrown away. Appending comes before the error test, so bytes delivered together
    // with an error are not lost.
    kept.append(chunk.data(), std::min(n, limit - std::min(limit, kept.size())));
    if (ec) co_return;
  }
}

// Waits for a started program through its process descriptor and reaps it; its wait status, or
// the system's error.
asio::awaitable<std::variant<int, int>> wait_for(asio::posix::stream_descriptor &exited, int pid) {
  // Waiting for the descriptor first keeps `waitpid` from blocking the executor's thread while the
  // program is still running.
  auto [ec] = co_await exited.async_wait(asio::posix::descriptor_base::wait_read, kKamalTuple);
  (void)ec;
  int status = 0;
  // A signal can interrupt the call before the child is reaped, so EINTR is retried and any other
  // error is returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) co_return std::variant<int, int>(std::in_place_index<1>, errno);
  }
  // Both alternatives are `int`, so they are told apart by index alone: 0 is the wait status, 1
  // the errno value.
  co_return std::variant<int, int>(std::in_place_index<0>, status);
}

} // namespace

// The function-local static gives every service in the process the same semaphore, so the run
// slots are shared by all windows and not counted per connection.
std::shared_ptr<core::async::Semaphore> KamalService::host_runs() {
  static const auto runs = std::make_shared<core::async::Semaphore>(kRunSlots);
  return runs;
}

std::variant<ProjectRead, std::string> read_project(const fs::path &given) {
  auto found = files::find(given);
  if (auto *why = std::get_if<std::string>(&found)) return std::move(*why);
  // The root found here, not the folder given, is what gets listed, returned and used for the git
  // place.
  const auto root = kamal::project(std::get<fs::path>(found));
  if (!root) return std::string(kNoProject);
  const fs::path config = *root / "config";
  DIR *listing = ::opendir(config.c_str());
  if (listing == nullptr) {
    return fmt::format("Could not read {}: {}", core::lossy_utf8(config.native()), system_text(errno));
  }
  ProjectRead read;
  auto configs = kamal::read_config_files(listing);
  read.files = std::move(configs.files);
  read.diagnostics = std::move(configs.diagnostics);
  ::closedir(listing);
  read.root = *root;
  read.place = repository::place(*root);
  return read;
}

ConnectionKamal::ConnectionKamal(std::shared_ptr<const KamalService> service, KamalSender events)
    : service_(std::move(service)), events_(std::move(events)) {}

ConnectionKamal::~ConnectionKamal() {
  // Runs have no entry in these maps, so nothing here reaches them.
  for (auto &[block, task] : opens_) task.cancel();
  for (auto &[block, watching] : watches_) {
    for (auto &task : watching.forwarders) task.cancel();
  }
  for (auto &[logs, task] : logs_) task.cancel();
}

// Starts `work` so that it ends when it finishes or when the returned token is cancelled,
// whichever comes first. It dereferences `service_`, so callers must have ruled out a null
// service.
core::async::CancellationToken ConnectionKamal::spawn(asio::awaitable<void> work) {
  core::async::CancellationToken stop;
  // The lambda captures nothing and receives its state as parameters: those are moved into the
  // coroutine's frame, whereas captures would die with the lambda object while the task still
  // runs.
  auto task = [](asio::awaitable<void> work, core::async::CancellationToken stop) -> asio::awaitable<void> {
    co_await (std::move(work) || stop.cancelled());
  };
  asio::co_spawn(service_->executor, task(std::move(work), stop), asio::detached);
  return stop;
}

std::optional<ServerEvent> ConnectionKamal::open(const core::shared::command::OpenKamal &open,
                                                 std::shared_ptr<SessionHost> host) {
  // An empty server list only stops the block's old watch. Its generation goes with it, so probes
  // already queued for the earlier project no longer pass.
  watch(open.kamal, {});
  // A read still under way for the same block is cancelled, so that its answer does not compete
  // with the new one.
  if (auto old = opens_.extract(open.kamal)) old.mapped().cancel();
  if (!service_) {
    event::KamalOpened opened;
    opened.kamal = open.kamal;
    opened.error = "This host does not serve Kamal deployments.";
    return opened;
  }
  std::variant<fs::path, std::string> origin = fs::path(open.root);
  // A terminal takes precedence over `root`, and `host` is used only in this case. A terminal
  // without a known folder is not refused here; the reason travels through `read_configs`.
  if (open.terminal) {
    auto folder = host->terminal_folder(*open.terminal);
    origin = folder ? std::variant<fs::path, std::string>(std::move(*folder))
                    : std::variant<fs::path, std::string>(std::string(kNoTerminalFolder));
  }
  opens_[open.kamal] = spawn(read_configs(open.kamal, std::move(origin), events_, service_->blocking));
  return std::nullopt;
}

void ConnectionKamal::watch(std::uint32_t block, const std::vector<KamalServer> &servers) {
  if (auto old = watches_.extract(block)) {
    for (auto &task : old.mapped().forwarders) task.cancel();
  }
  if (servers.empty() || !service_) return;
  Watching watching;
  // The counter is shared by all blocks and is raised before use, so the first watch gets 1 and 0
  // stays free for other events. If block 7 goes from generation 3 to 4, a probe still queued with
  // tag 3 is dropped by `passes`.
  watching.generation = ++generation_;
  for (std::uint32_t i = 0; i < servers.size(); ++i) {
    auto joined = service_->pollers->watch(servers[i], service_->settings, service_->executor);
    // The forwarder takes over the lease, so cancelling its token is enough to leave the shared
    // sampler. `i` becomes the probe's index, which ties each probe to the server's position in
    // the list given.
    watching.forwarders.push_back(spawn(forward(std::move(joined.samples), std::move(joined.lease),
                                                events_, watching.generation, block, i)));
  }
  watches_[block] = std::move(watching);
}

std::optional<ServerEvent> ConnectionKamal::open_logs(core::shared::command::OpenKamalLogs open) {
  // Closing first means that reopening an id does not count twice: with 8 streams open, reopening
  // one leaves 7 and is accepted, while a ninth id is refused.
  close_logs(open.logs);
  if (logs_.size() >= kMaxLogs) return logs_ended(open.logs, std::string(kTooManyLogs));
  if (!service_) {
    // Not followed, yet it counts against the window's limit until its last event passes.
    logs_[open.logs] = core::async::CancellationToken();
    return logs_ended(open.logs, "This host does not follow Kamal logs.");
  }
  // The entry outlives the stream itself: it is removed when the ended event goes through
  // `passes`, or by `close_logs`.
  logs_[open.logs] = spawn(follow_logs(std::move(open.server), std::move(open.containers), open.tail,
                                       open.logs, events_, service_->settings));
  return std::nullopt;
}

void ConnectionKamal::close_logs(std::uint32_t logs) {
  // The slot is free at once, without waiting for an ended event; cancelling the task also stops
  // its ssh.
  if (auto old = logs_.extract(logs)) old.mapped().cancel();
}

std::optional<ServerEvent> ConnectionKamal::run(const core::shared::command::RunKamal &run) {
  if (!service_) return run_ended(run.run, std::nullopt, "This host does not run kamal commands.");
  auto built = core::kamal::args(run.action);
  if (auto *why = std::get_if<std::string>(&built)) return run_ended(run.run, std::nullopt, *why);
  const fs::path root(run.root);
  // An empty config name means the main file: root `/srv/app` gives `/srv/app/config/deploy.yml`.
  const fs::path config = root / (run.action.config.empty() ? "config/deploy.yml" : run.action.config);
  struct stat st {};
  // `stat` follows links, so a link to a regular file is accepted; a directory or a missing file
  // is refused.
  if (::stat(config.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return run_ended(run.run, std::nullopt, std::string(kNoConfig));
  }
  // Taken last, so a request refused for its arguments or config never occupies a slot.
  // `try_acquire` does not wait: a full host is answered with a refusal. The permit then moves
  // into the run and is released when its coroutine ends.
  auto permit = service_->runs->try_acquire();
  if (!permit) return run_ended(run.run, std::nullopt, std::string(kTooManyRuns));
  // A run belongs to no block: nothing keeps it, nothing stops it.
  asio::co_spawn(service_->executor,
                 run_kamal(root, std::move(std::get<std::vector<std::string>>(built)), events_,
                           std::move(*permit), run.run, service_->settings),
                 asio::detached);
  return std::nullopt;
}

// Has a side effect besides its answer, so it should be asked when an event really leaves the
// queue.
bool ConnectionKamal::passes(std::uint64_t generation, const ServerEvent &e) {
  if (const auto *probe = std::get_if<event::KamalProbe>(&e.value)) {
    const auto watching = watches_.find(probe->kamal);
    // A block with no watch at all fails as well, which covers probes queued before the watch was
    // stopped.
    return watching != watches_.end() && watching->second.generation == generation;
  }
  if (const auto *lines = std::get_if<event::KamalLogLines>(&e.value); lines && lines->ended) {
    // The ended event frees the slot and is still sent on. Erasing an id that has no entry, as
    // after a refusal for too many logs, does nothing.
    logs_.erase(lines->logs);
  }
  return true;
}

asio::awaitable<void> run_kamal(fs::path root, std::vector<std::string> args, KamalSender events,
                                core::async::Semaphore::Permit permit, std::uint32_t run,
                                kamal::Settings settings) {
  (void)permit; // held until the run's end was offered
  auto executor = co_await asio::this_coro::executor;
  process::Command command;
  // The project's own program is preferred, and the one from the settings is the fallback.
  command.program = kamal::project_program(root).value_or(settings.programs.find(settings.programs.kamal));
  command.args = std::move(args);
  command.folder = root;
  command.environment = process::environment_without({});
  // By convention this variable asks programs to leave out colour codes, which would otherwise end
  // up in the text sent to the client.
  process::set_variable(command.environment, "NO_COLOR", "1");
  auto started = process::start(command, false);
  if (!started.ok()) {
    const auto *failure = started.error().find<process::Failure>();
    // Only a missing program gets the install message; other failures to start carry the system's
    // text.
    std::string error = failure && failure->code == std::errc::no_such_file_or_directory
                            ? std::string(kNotInstalled)
                            : fmt::format("Could not start kamal: {}", started.error().message());
    co_await send_event(events, 0, run_ended(run, std::nullopt, std::move(error)));
    co_return;
  }
  const int pid = started->pid;
  // `release()` hands the descriptor to Asio's object, which closes it from then on.
  asio::posix::stream_descriptor exited(executor, started->process.release());
  // Two sinks, one for standard output and one for standard error, feed the same `LineFeed`, which
  // is how the two become one stream of batches.
  auto [feed, sinks] = kamal::LineFeed::make(2);
  const auto make = [run](std::string text) -> ServerEvent { return event::KamalRunOutput{run, std::move(text)}; };
  asio::posix::stream_descriptor out(executor, started->output.release());
  asio::posix::stream_descriptor err(executor, started->errors.release());
  auto read_out = kamal::read_lines(std::move(out), std::move(sinks[0]));
  auto read_err = kamal::read_lines(std::move(err), std::move(sinks[1]));
  // No token is passed, so a lost connection does not cut the output short.
  auto batches = send_batches(*feed, events, settings.timing.batch_window, make, std::nullopt);
  // The three must run together: if the pipes were not read while batches are sent, or one were
  // read after the other, kamal could block on a full pipe and never finish.
  co_await (std::move(read_out) && std::move(read_err) && std::move(batches));
  auto waited = co_await wait_for(exited, pid);
  std::optional<std::int32_t> code;
  std::optional<std::string> error;
  if (const auto *status = std::get_if<0>(&waited)) {
    // Only a normal exit has a code. After a signal `code` and `error` both stay empty, and the
    // ended event is sent all the same.
    if (WIFEXITED(*status)) code = WEXITSTATUS(*status);
  } else {
    error = fmt::format("kamal did not finish: {}", system_text(std::get<1>(waited)));
  }
  co_await send_event(events, 0, run_ended(run, code, std::move(error)));
}

asio::awaitable<void> follow_logs(KamalServer server, std::vector<std::string> containers,
                                  std::uint32_t tail, std::uint32_t logs, KamalSender events,
                                  kamal::Settings settings) {
  auto executor = co_await asio::this_coro::executor;
  std::string names;
  // Joins the names with single spaces. Containers `web` and `db` with a tail of 100 give `sh -s
  // -- 100 web db`: the shell reads its script from standard input and sees 100 as `$1` and the
  // names after it.
  for (const auto &name : containers) names += (names.empty() ? "" : " ") + name;
  auto command = kamal::ssh::command(settings.programs, server, fmt::format("sh -s -- {} {}", tail, names));
  auto started = process::start(command, true);
  if (!started.ok()) {
    co_await send_event(events, 0, logs_ended(logs, fmt::format("Could not start ssh: {}", started.error().message())));
    co_return;
  }
  // Stopping the stream (its task dropped) kills ssh.
  process::Child child(started->pid);
  asio::posix::stream_descriptor exited(executor, started->process.release());
  {
    // The script is far smaller than a socket's buffer: one write that never waits. A write
    // error (ssh gone already) shows in how ssh ended.
    const std::string_view script = kamal::log_script();
    const int in = started->input->get();
    (void)::send(in, script.data(), script.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Closing our end tells the remote shell that the script is complete; with it left open, the
    // shell would go on waiting for more input.
    started->input.reset();
  }
  auto [feed, sinks] = kamal::LineFeed::make(1);
  std::string errors;
  const auto make = [logs](std::string text) -> ServerEvent { return event::KamalLogLines{logs, std::move(text), false, std::nullopt}; };
  // Links the sending side to the reading side: `send_batches` cancels its copy when the client
  // has gone, and that ends the readers below.
  core::async::CancellationToken gone;
  // ssh's standard error is read beside its output, so a chatty ssh never blocks the stream.
  asio::posix::stream_descriptor out(executor, started->output.release());
  asio::posix::stream_descriptor err(executor, started->errors.release());
  auto read_out = kamal::read_lines(std::move(out), std::move(sinks[0]));
  auto read_err = keep_errors(std::move(err), errors, kamal::ssh::kErrorsKept);
  auto stopped = gone.cancelled();
  auto batches = send_batches(*feed, events, settings.timing.batch_window, make, gone);
  // Without `stopped`, a quiet ssh would keep both readers waiting after the client left, and the
  // `&&` would never complete. The result is a pair whose second part is what `send_batches`
  // returned.
  auto ended = co_await (((std::move(read_out) && std::move(read_err)) || std::move(stopped)) &&
                         std::move(batches));
  // Nobody is left to receive an ended event. `child` has not been told to forget the process, so
  // leaving here kills ssh.
  if (!std::get<1>(ended)) co_return;
  auto waited = co_await wait_for(exited, started->pid);
  // The process has been reaped and its pid may be given to another one, so `child` must no longer
  // act on it.
  child.forget();
  std::optional<std::string> error;
  const auto *status = std::get_if<0>(&waited);
  // A failed wait, a death by signal and a non-zero exit all count as failure, explained from the
  // error text kept. Exit code 0 ends the stream without an error.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) error = kamal::ssh::reason(errors);
  co_await send_event(events, 0, logs_ended(logs, std::move(error)));
}

} // namespace terminal_host::shared_server
