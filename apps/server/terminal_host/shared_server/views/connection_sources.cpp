#include "apps/server/terminal_host/shared_server/views/connection_sources.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/shared_server/views/view_inputs.h"
#include "apps/server/terminal_host/shared_server/views/view_table.h"
#include "apps/server/terminal_host/workflow_sources/git_bases.h"
#include "apps/server/terminal_host/workflow_sources/log.h"
#include "core/events/workflow_events.h"
#include "core/host/blocking_call.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
namespace sources = workflow_sources;
using SourceInput = ViewInput<SourceRequest>;

// Why an empty listing is empty: the window names the languages it asked for (none named asks
// for Go), and this folder holds none of their sources.
std::string nothing_found(const std::vector<core::workflow_sources::SourceLanguage> &languages) {
  std::vector<std::string_view> names;
  for (const auto language : languages) names.push_back(core::workflow_sources::wire_name(language));
  return fmt::format("No source files of the languages asked for ({}) are in this folder.",
                     fmt::join(names, ", "));
}
using SourceCancel = std::shared_ptr<std::atomic<bool>>;

// At most this many of the unknown names are quoted, each cut to this many bytes.
constexpr std::size_t kUnknownNamed = 8;
constexpr std::size_t kUnknownNameBytes = 64;

// The words of the request that name no language the host reads: the listing of the languages it
// does know says so beside its files, rather than leaving them out without a word.
std::optional<std::string> unknown_languages(const std::vector<std::string> &names) {
  std::vector<std::string> quoted;
  std::set<std::string_view> seen;
  std::size_t more = 0;
  for (const auto &name : names) {
    if (core::workflow_sources::language_named(name) || !seen.insert(name).second) continue;
    if (quoted.size() == kUnknownNamed) {
      ++more;
      continue;
    }
    quoted.push_back(fmt::format("\"{}\"", core::fit_text(name, kUnknownNameBytes)));
  }
  if (quoted.empty()) return std::nullopt;
  std::vector<std::string_view> known;
  for (const auto language : core::workflow_sources::kSourceLanguages) {
    known.push_back(core::workflow_sources::wire_name(language));
  }
  return fmt::format("Left out (not a language this host reads): {}{}. The languages it reads: {}.",
                     fmt::join(quoted, ", "),
                     more == 0 ? std::string() : fmt::format(" and {} more", more),
                     fmt::join(known, ", "));
}

constexpr auto kSourcesQuiet = std::chrono::milliseconds(75);
constexpr auto kSourcesLongest = std::chrono::milliseconds(500);

// What the load gives the serving task: the snapshot and what git says about its folder.
struct LoadedSnapshot {
  std::optional<sources::Snapshot> snapshot;
  std::string error;
  std::optional<core::shared::GitPlace> place;
  std::optional<std::string> commit;
  std::optional<std::vector<sources::SourceBase>> bases;
  // Why the bases are unknown, when something cut them.
  std::optional<std::string> bases_cut;
};

LoadedSnapshot load_snapshot(const sources::Place &place, const std::vector<sources::SourceLanguage> &languages,
                             SessionHost &host, const std::atomic<bool> &cancel) {
  LoadedSnapshot out;
  // A terminal's own folder now: its program's while one runs in the foreground, else its
  // shell's (the catalog names the program's folder only where the two differ).
  auto made = sources::load(
      place, languages, [&host](std::uint64_t terminal) { return host.terminal_folder(terminal); },
      cancel);
  if (!made.ok()) {
    out.error = made.error().joined(": ");
    return out;
  }
  out.snapshot.emplace(std::move(made).value());
  out.place = repository::place(out.snapshot->root);
  return out;
}

ServerEvent source_refusal(std::uint32_t snapshot, std::string message) {
  event::WorkflowSourcesOpened opened;
  opened.snapshot = snapshot;
  opened.error = std::move(message);
  return opened;
}

struct SourceAnswer {
  std::optional<ServerEvent> event;
  bool ends = false; // a failed read: the snapshot is done after its answer
  // A watch: what is then to be compared with the disk.
  std::optional<repository::watch::Heard> heard;
};

SourceAnswer source_answer(sources::Snapshot &snapshot, std::uint32_t number,
                           SourceRequest &request,
                           const std::shared_ptr<repository::watch::FolderSignal> &signal,
                           const std::atomic<bool> &cancel) {
  SourceAnswer out;
  if (auto *read = std::get_if<sources::ReadRequest>(&request)) {
    auto texts = sources::read(snapshot, number, *read, cancel);
    out.ends = texts.error.has_value();
    out.event = ServerEvent(std::move(texts));
  } else {
    out.heard = sources::watch(snapshot, number, std::get<SourceWatch>(request).paths, signal);
  }
  return out;
}

// The changes since the snapshot's revision, as one event; none when nothing the window sees
// changed.
asio::awaitable<std::optional<ServerEvent>>
source_changes(sources::Snapshot &snapshot, std::uint32_t number, repository::watch::Heard heard,
               asio::any_io_executor blocking, repository::worker::Asker asker) {
  auto checking = sources::changed(snapshot, number, std::move(heard), std::move(blocking), asker);
  auto e = co_await std::move(checking);
  if (!e) co_return std::nullopt;
  co_return ServerEvent(std::move(*e));
}

// Hands the serving task one request at a time, the next only once it has answered the one
// before: the others wait in the window's queue of 4, which refuses more at once.
asio::awaitable<void> pace_requests(core::async::QueueReceiver<SourceRequest> requests,
                                    std::shared_ptr<core::async::Notify> taken,
                                    ViewInputSender<SourceRequest> inputs) {
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) {
      SourceInput ended(InputEnded{});
      co_await inputs.send(std::move(ended));
      co_return;
    }
    SourceInput input(std::move(*request));
    if (!co_await inputs.send(std::move(input))) co_return;
    if (!co_await taken->notified() || inputs.is_closed()) co_return;
  }
}

asio::awaitable<void>
serve_snapshot(std::shared_ptr<SessionHost> host, std::uint32_t number, sources::Place place,
               std::vector<sources::SourceLanguage> languages, std::optional<std::string> unknown,
               ViewSender<ServerEvent> events, core::async::QueueReceiver<SourceRequest> requests,
               SourceCancel cancel, asio::any_io_executor blocking,
               core::async::TaskGroup::Member member, repository::worker::Owner owner) {
  // The snapshot's reads of its repository end when it closes.
  const repository::worker::Asker asker{owner, cancel.get()};
  const auto started = std::chrono::steady_clock::now();
  // Whatever ends the task, the window's further requests are refused at once from then on.
  struct CloseRequests {
    core::async::QueueReceiver<SourceRequest> &requests;
    ~CloseRequests() { requests.close(); }
  } close_requests{requests};
  std::optional<LoadedSnapshot> loaded;
  {
    auto permit = co_await source_scans().acquire();
    if (!permit) co_return;
    if (cancel->load() || member.ending()) co_return;
    const std::atomic<bool> &flag = *cancel;
    loaded = co_await core::host::blocking_call(blocking, [&place, &languages, &host, &flag] {
      return load_snapshot(place, languages, *host, flag);
    });
    // What git says of the folder, read by workers once the snapshot is made.
    if (loaded && loaded->snapshot && !cancel->load() && !member.ending()) {
      auto committing = sources::head_commit(loaded->snapshot->root, asker);
      loaded->commit = co_await std::move(committing);
      auto basing = sources::bases(*loaded->snapshot, blocking, asker);
      auto based = co_await std::move(basing);
      loaded->bases = std::move(based.list);
      if (based.cut) loaded->bases_cut = based.diagnostic();
    }
  }
  if (!loaded) {
    auto stopped = source_refusal(number, std::string(kSourcesStopped));
    if (!cancel->load()) co_await events.send(std::move(stopped));
    co_return;
  }
  if (!loaded->snapshot) {
    sources::kLog.info("Source snapshot refused snapshot={} error={}", number, loaded->error);
    auto refused = source_refusal(number, std::move(loaded->error));
    if (!cancel->load()) co_await events.send(std::move(refused));
    co_return;
  }
  sources::Snapshot snapshot = std::move(*loaded->snapshot);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  sources::kLog.info("Source snapshot listed snapshot={} root={} files={} cut={} notes={} uncommitted={} elapsed_ms={}",
            number, snapshot.root, snapshot.contents.entries.size(), snapshot.contents.incomplete,
            snapshot.contents.diagnostics.size(), loaded->bases ? loaded->bases->size() : 0,
            elapsed.count());
  if (cancel->load()) co_return;
  snapshot.live.bases_known = loaded->bases.has_value();
  snapshot.live.sent_bases = loaded->bases.value_or(std::vector<sources::SourceBase>{});
  {
    event::WorkflowSourcesOpened opened;
    opened.snapshot = number;
    opened.root = core::lossy_utf8(snapshot.root);
    opened.revision = snapshot.revision;
    opened.files = snapshot.contents.entries;
    opened.cut = snapshot.contents.incomplete;
    opened.diagnostics = snapshot.contents.diagnostics;
    if (opened.files.empty() && opened.diagnostics.empty()) {
      opened.diagnostics.push_back(nothing_found(snapshot.languages));
    }
    if (unknown) opened.diagnostics.push_back(std::move(*unknown));
    if (loaded->bases_cut) sources::diagnostic(opened.diagnostics, std::move(*loaded->bases_cut));
    opened.place = std::move(loaded->place);
    opened.commit = std::move(loaded->commit);
    opened.bases = snapshot.live.sent_bases;
    loaded.reset();
    ServerEvent listing(std::move(opened));
    if (!co_await events.send(std::move(listing))) co_return;
  }

  const auto executor = co_await asio::this_coro::executor;
  auto signal = repository::watch::FolderSignal::make();
  // Bounded: a folder that keeps changing while the task waits for the window adds no more than
  // this; the forwarders wait for room.
  auto [inputs, input] = core::async::make_bounded<SourceInput>(4);
  auto taken = std::make_shared<core::async::Notify>();
  asio::co_spawn(executor, pace_requests(requests, taken, inputs), asio::detached);
  asio::co_spawn(executor, forward_notices<SourceRequest>(signal, inputs), asio::detached);
  Settle settle(kSourcesQuiet, kSourcesLongest);
  for (;;) {
    auto next = co_await input.recv();
    if (!next || std::holds_alternative<InputEnded>(*next) || cancel->load() || member.ending()) break;
    if (auto *request = std::get_if<SourceRequest>(&*next)) {
      const std::atomic<bool> &flag = *cancel;
      auto done = co_await core::host::blocking_call(
          blocking, [&snapshot, number, request, &signal, &flag] {
            return source_answer(snapshot, number, *request, signal, flag);
          });
      if (cancel->load()) break;
      if (!done) {
        // Closed before the answer goes out: a read the window sends once it has this answer
        // is refused, never left in a queue nobody reads.
        requests.close();
        ServerEvent stopped(sources::text_error(number, "", false, std::string(kSourcesStopped)));
        co_await events.send(std::move(stopped));
        break;
      }
      if (done->heard && !member.ending()) {
        auto checking = source_changes(snapshot, number, std::move(*done->heard), blocking, asker);
        done->event = co_await std::move(checking);
        if (cancel->load()) break;
      }
      if (done->ends) requests.close();
      if (done->event) {
        ServerEvent answered = std::move(*done->event);
        if (!co_await events.send(std::move(answered))) break;
      }
      if (done->ends) break;
      taken->notify_one();
      continue;
    }
    const auto now = InputClock::now();
    const auto *deadline = std::get_if<InputDeadline>(&*next);
    const auto step = deadline ? settle.deadline(deadline->number, now) : settle.notice(now);
    if (step.arm) {
      asio::co_spawn(executor, deadline_after<SourceRequest>(step.arm->first, step.arm->second, inputs),
                     asio::detached);
    }
    if (!step.due) continue;
    if (member.ending()) break;
    auto checking = source_changes(snapshot, number, signal->take(), blocking, asker);
    std::optional<ServerEvent> change = co_await std::move(checking);
    if (cancel->load()) break;
    if (change) {
      ServerEvent notice = std::move(*change);
      if (!co_await events.send(std::move(notice))) break;
    }
  }
  // The notice forwarder waits on the signal, the request pacer on its turn: wake them so they
  // find the queue gone and end.
  input.close();
  signal->notify.notify_one();
  taken->notify_one();
}

std::optional<std::uint32_t> source_snapshot_of(const ServerEvent &e) {
  if (const auto *v = std::get_if<event::WorkflowSourcesOpened>(&e.value)) return v->snapshot;
  if (const auto *v = std::get_if<event::WorkflowSourcesChanged>(&e.value)) return v->snapshot;
  if (const auto *v = std::get_if<event::WorkflowSourceTexts>(&e.value)) return v->snapshot;
  return std::nullopt;
}

} // namespace

core::async::Semaphore &source_scans() {
  static core::async::Semaphore scans(kSourceScans);
  return scans;
}

ConnectionSources::ConnectionSources(SourcesService service,
                                     const std::shared_ptr<core::async::Notify> &wake,
                                     repository::worker::Owner owner)
    : service_(std::move(service)), owner_(owner), events_(kSourceEvents, wake) {}

std::optional<std::uint32_t> ConnectionSources::current() const {
  if (!current_) return std::nullopt;
  return current_->snapshot;
}

void ConnectionSources::open(const command::OpenWorkflowSources &c, std::shared_ptr<SessionHost> host) {
  if (current_) {
    sources::kLog.info("Source snapshot closed by a newer one on the same connection closed={} opened={}",
              current_->snapshot, c.snapshot);
    close_current();
  }
  sources::kLog.info("Source snapshot opening snapshot={} root={} terminal={} languages={}", c.snapshot, c.root,
            c.terminal ? fmt::format("{}", *c.terminal) : std::string("none"), fmt::join(c.languages, ","));
  Open opened;
  opened.snapshot = c.snapshot;
  opened.cancel = std::make_shared<std::atomic<bool>>(false);
  if (!service_.executor || !service_.blocking) {
    events_.sender.try_send(source_refusal(c.snapshot, "This host does not serve workflow sources."));
    current_ = std::move(opened);
    return;
  }
  auto [requests, receiver] = core::async::make_bounded<SourceRequest>(kSourceRequests);
  opened.requests.emplace(std::move(requests));
  sources::Place place = c.terminal ? sources::Place(*c.terminal) : sources::Place(c.root);
  asio::co_spawn(service_.executor,
                 serve_snapshot(std::move(host), c.snapshot, std::move(place),
                                core::workflow_sources::requested_languages(c.languages),
                                unknown_languages(c.languages), events_.sender,
                                std::move(receiver), opened.cancel, service_.blocking,
                                join_view_tasks(), owner_),
                 asio::detached);
  current_ = std::move(opened);
}

std::optional<ServerEvent> ConnectionSources::read(const command::ReadWorkflowSources &c) {
  const auto refuse = [&](std::string_view why) {
    return ServerEvent(sources::text_error(c.snapshot, c.revision, false, std::string(why)));
  };
  if (!current_ || current_->snapshot != c.snapshot) return refuse(kSourcesNotOpen);
  if (!current_->requests) return refuse(kSourcesClosed);
  SourceRequest request(sources::ReadRequest{c.revision, c.paths, c.last});
  switch (current_->requests->try_send(request)) {
  case core::async::SendStatus::Sent: return std::nullopt;
  case core::async::SendStatus::Full: return refuse(kSourcesQueued);
  case core::async::SendStatus::Closed: break;
  }
  return refuse(kSourcesClosed);
}

std::optional<ServerEvent> ConnectionSources::watch(const command::WatchWorkflowSources &c) {
  // A watch of another number or of a snapshot whose task has ended is dropped without a reply:
  // the window's next open or read tells it where it stands.
  if (!current_ || current_->snapshot != c.snapshot || !current_->requests) return std::nullopt;
  SourceRequest request(SourceWatch{c.paths});
  if (current_->requests->try_send(request) == core::async::SendStatus::Full) {
    return ServerEvent(sources::changed_error(c.snapshot, std::string(kSourcesQueued)));
  }
  return std::nullopt;
}

void ConnectionSources::close_current() {
  if (auto open = std::exchange(current_, std::nullopt)) open->cancel->store(true);
  while (events_.receiver.try_recv()) {
  }
}

std::optional<ServerEvent> ConnectionSources::try_next() {
  while (auto e = events_.receiver.try_recv()) {
    if (current_ && !current_->cancel->load() && source_snapshot_of(*e) == current_->snapshot) return e;
  }
  return std::nullopt;
}

} // namespace terminal_host::shared_server
