// Creating terminals inside the saved workspace. A creation checks the request, starts the
// owner and waits for it to run, and only then writes the workspace and registers the terminal
// under the manager lock; a terminal that cannot be registered is stopped again, so a failed
// creation leaves no owner and no workspace change behind.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "apps/server/terminal_host/sessions/log.h"
#include "core/async/notified_for.h"
#include "core/host/blocking_call.h"
#include "core/text/fit_text.h"
#include "core/workspace/moves.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::workspace::TerminalRecord;
using core::workspace::WorkspaceState;

namespace {

constexpr std::size_t kMaxSessions = 64;

std::optional<std::string> path_text(const std::optional<std::filesystem::path> &path) {
  if (!path) return std::nullopt;
  return core::lossy_utf8(path->native());
}

// What registration needs besides the terminal.
struct Registration {
  TerminalRef terminal;
  TerminalRecord record;
  bool restored = false;    // the terminal has a saved record already
  bool joins_group = false; // an existing session was named
  std::optional<std::string> owner;
  std::optional<std::uint64_t> tab;
  std::optional<core::shared::SplitPlacement> split;
};

// Places a new terminal in `state` as its registration will: in a tab of its own unless a tab
// or a split is named. A session that holds as many tabs as it may takes no new one.
core::Status place_record(WorkspaceState &state, const Registration &r) {
  const std::uint64_t session = r.record.group.id;
  if (r.owner && !r.joins_group) state.owners[session] = *r.owner;
  if (r.tab) {
    TRY(state.insert_terminal_in_tab(r.record, *r.tab));
  } else {
    if (auto it = state.sessions.find(session);
        !r.split && it != state.sessions.end() && it->second.tabs.size() >= core::workspace::moves::kMaxTabs) {
      return core::make_error("session {} has {} tabs, as many as a session holds", session,
                              core::workspace::moves::kMaxTabs);
    }
    state.insert_terminal(r.record);
  }
  if (r.split) {
    auto it = state.sessions.find(session);
    if (it == state.sessions.end()) return core::Error("session does not exist");
    if (!it->second.split_terminal(r.split->target, r.record.id, r.split->direction)) {
      return core::Error("split target is not in this session");
    }
  }
  return core::ok();
}

// Whether the new terminal would fit the saved workspace, checked before its program starts: a
// refusal then costs no process. The commit checks again, for creations that raced this one.
core::Status check_placement(const workspace::WorkspaceStore &store, const Registration &r) {
  WorkspaceState copy = store.snapshot();
  TRY(place_record(copy, r));
  return copy.validate();
}

// The workspace write of a new terminal, on a copy under the store's update lock.
core::Status insert_record(workspace::WorkspaceStore &store, const Registration &r) {
  auto lock = store.lock();
  WorkspaceState copy = store.snapshot();
  TRY(place_record(copy, r));
  if (copy == store.published()->state()) return core::ok();
  TRY(store.commit(std::move(copy)));
  return core::ok();
}

// Under the manager lock, on the blocking pool: workspace, table, catalog, Created.
core::Result<core::shared::SessionInfo> register_terminal(ManagerInner &inner, Registration &r) {
  std::lock_guard lock(inner.terminals_mutex);
  if (inner.shutting_down.load()) return shutting_down_error();
  if (inner.upgrading.load()) return upgrading_error();
  const std::uint64_t id = r.record.id;
  if (inner.terminals.contains(id)) return core::Error(fmt::format("terminal {} already exists", id));
  if (r.joins_group && !r.restored) {
    // The session may have been renamed, or deleted, while the owner started.
    auto group = inner.group(inner.terminals, r.record.group.id);
    if (!group) return core::Error("session does not exist");
    r.terminal->set_group_name(group->name);
    r.record.group.name = group->name;
  }
  if (!r.restored) TRY(insert_record(*inner.store, r));

  core::shared::SessionInfo info = r.terminal->info();
  inner.terminals[id] = r.terminal;
  inner.publish_catalog(inner.terminals);
  if (!r.restored) {
    const auto &terminals = inner.store->published()->state().terminals;
    if (auto it = terminals.find(id); it != terminals.end()) {
      inner.lifecycle->send(core::terminal::LifecycleCreated{it->second});
    }
  }
  r.terminal->shared().events_enabled.store(true);
  r.terminal->task->commands().wake();
  kLog.debug("{} terminal session_id={} session=\"{}\" folder=\"{}\"",
             r.restored ? "Restored" : "Created", id,
             core::fit_text(r.record.group.name, kLoggedText),
             core::fit_text(r.record.cwd.value_or(""), kLoggedText));
  return info;
}

asio::awaitable<core::Result<core::shared::SessionInfo>>
register_on_blocking(std::shared_ptr<ManagerInner> inner, Registration registration) {
  asio::any_io_executor blocking = inner->blocking;
  return core::host::blocking_result(
      std::move(blocking),
      [inner = std::move(inner), registration = std::move(registration)]() mutable {
        return register_terminal(*inner, registration);
      },
      "register the new terminal");
}

// A restored record whose program is over: marked interrupted when it holds no completion.
core::Status mark_archived(workspace::WorkspaceStore &store, std::uint64_t id) {
  auto updated = store.update([id](WorkspaceState &state) -> core::Status {
    auto it = state.terminals.find(id);
    if (it == state.terminals.end()) return core::Error("terminal record missing");
    TerminalRecord &record = it->second;
    if (!record.completion) {
      record.completion = core::workspace::TerminalCompletion{
          core::workspace::TerminalCompletionKind::InterruptedUnknown, std::nullopt, std::nullopt};
      record.startup_command.reset();
      record.startup_argv.clear();
    }
    return core::ok();
  });
  if (!updated.ok()) return std::move(updated).error();
  return core::ok();
}

asio::awaitable<core::Status> mark_on_blocking(std::shared_ptr<ManagerInner> inner, std::uint64_t id) {
  asio::any_io_executor blocking = inner->blocking;
  return core::host::blocking_result(
      std::move(blocking), [inner = std::move(inner), id] { return mark_archived(*inner->store, id); },
      "mark the restored terminal finished");
}

asio::awaitable<core::Result<std::unique_ptr<SessionTask>>> start_owner(StartRequest request) {
  return SessionTask::start(std::move(request));
}

// The answer of one git place lookup, shared by the lookup and the creation that may stop
// waiting for it.
struct PlaceAnswer {
  std::mutex mutex;
  std::optional<core::shared::GitPlace> place;
  core::async::Notify done;
};

std::shared_ptr<PlaceAnswer> look_up_place(const asio::any_io_executor &blocking,
                                           std::filesystem::path folder) {
  auto answer = std::make_shared<PlaceAnswer>();
  asio::post(blocking, [answer, folder = std::move(folder)] {
    std::optional<core::shared::GitPlace> place;
    try {
      place = repository::place(folder);
    } catch (const std::exception &) {
      // No place: the sampler looks again.
    }
    {
      std::lock_guard lock(answer->mutex);
      answer->place = std::move(place);
    }
    answer->done.notify_one();
  });
  return answer;
}

// A new terminal's git place, so that its first catalog entry shows the branch: waited for at
// most the budget; a slow lookup runs on and its answer is dropped.
asio::awaitable<std::optional<core::shared::GitPlace>>
initial_place(std::shared_ptr<ManagerInner> inner, std::filesystem::path folder) {
  auto answer = look_up_place(inner->blocking, std::move(folder));
  const bool in_time = co_await core::async::notified_for(answer->done, inner->config.place_budget);
  if (!in_time) co_return std::nullopt;
  std::lock_guard lock(answer->mutex);
  co_return answer->place;
}

} // namespace

OwnerLinks links_for(const std::shared_ptr<ManagerInner> &inner, std::uint64_t id,
                     std::shared_ptr<ClipboardBroadcast> clipboard) {
  std::weak_ptr<ManagerInner> weak = inner;
  OwnerLinks links;
  links.clipboard = std::move(clipboard);
  links.lifecycle = inner->lifecycle;
  links.state_store = inner->state_writes;
  links.folder_visits = inner->folder_visits;
  links.archive = inner->history;
  links.scrollback = inner->scrollback;
  links.request_places = [weak](std::uint64_t session) {
    auto manager = weak.lock();
    if (manager && manager->place_requests) manager->place_requests->try_send(session);
  };
  links.refresh_catalog = [weak, id] {
    if (auto manager = weak.lock()) manager->terminal_changed(id);
  };
  links.publish_catalog_metadata = [weak]() -> std::optional<Instant> {
    if (auto manager = weak.lock()) return manager->publish_catalog_metadata();
    return std::nullopt;
  };
  links.attention = [weak](std::uint64_t session,
                           std::optional<core::terminal::program_status::Attention> attention,
                           Instant raised) {
    // A bell is attention too: an event without program fields.
    if (auto manager = weak.lock()) manager->attention.publish(session, std::move(attention), raised);
  };
  links.close_command_block = [weak](std::uint64_t session) {
    auto manager = weak.lock();
    if (!manager) return;
    // Nothing is asked while the terminals are being handed over or the host stops: the end of a
    // hand-over that is given up wakes the owners, which then ask again.
    if (manager->shutting_down.load() || manager->upgrading.load()) return;
    auto found = manager->find(session);
    if (!found.ok() || (*found)->close_asked.exchange(true)) return;
    asio::any_io_executor executor = manager->blocking;
    auto closing = [](SessionManager handle, TerminalRef terminal) -> asio::awaitable<void> {
      const std::uint64_t id = terminal->task->id();
      auto closed = co_await handle.try_close(id, true);
      if (!closed.ok()) {
        // Asked once only: a close that failed is not tried again and again.
        kLog.warn("close completed command block session_id={} error={}", id,
                  closed.error().joined());
        co_return;
      }
      if (*closed) co_return;
      // Refused while a hand-over runs: the owner is woken to ask again.
      terminal->close_asked = false;
      if (handle.find(id).ok()) terminal->task->commands().wake();
    }(SessionManager(std::move(manager)), std::move(*found));
    asio::co_spawn(std::move(executor), std::move(closing), asio::detached);
  };
  return links;
}

asio::awaitable<core::Result<core::shared::SessionInfo>>
SessionManager::create_with_options(CreationOptions options, std::optional<std::string> name,
                                    std::optional<std::string> folder,
                                    core::terminal::TerminalSize size) {
  CreationRequest request;
  if (folder) request.folder = CO_TRY(SessionManager::folder(std::move(*folder)));
  request.options = std::move(options);
  request.name = std::move(name);
  request.size = size;
  auto creating = create_inner(std::move(request));
  co_return co_await std::move(creating);
}

asio::awaitable<core::Result<core::shared::SessionInfo>>
SessionManager::create_terminal_with_options(CreationOptions options, std::optional<std::string> name,
                                             std::optional<std::string> command,
                                             std::optional<std::string> folder,
                                             std::uint64_t session,
                                             core::terminal::TerminalSize size) {
  CreationRequest request;
  if (folder) request.folder = CO_TRY(SessionManager::folder(std::move(*folder)));
  {
    std::lock_guard lock(inner_->terminals_mutex);
    request.group = inner_->group(inner_->terminals, session);
  }
  if (!request.group) co_return core::Error("session does not exist");
  request.options = std::move(options);
  request.name = std::move(name);
  request.command = std::move(command);
  request.size = size;
  auto creating = create_inner(std::move(request));
  co_return co_await std::move(creating);
}

asio::awaitable<core::Result<core::shared::SessionInfo>>
SessionManager::create_inner(CreationRequest request) {
  auto inner = inner_;
  CreationOptions &options = request.options;
  const bool restored = request.record.has_value();

  if (!core::terminal::valid_terminal_size(request.size)) co_return core::Error("invalid terminal size");
  if (inner->upgrading.load()) co_return upgrading_error();
  if (inner->shutting_down.load()) co_return shutting_down_error();
  if (inner->config.command_capacity == 0 || inner->config.terminal.input_budget == 0) {
    co_return core::Error("session command and input limits must be positive");
  }
  if (!request.group && !restored) {
    const std::size_t sessions = inner->store->read([](const auto &s) { return s.sessions.size(); });
    if (sessions >= kMaxSessions) {
      co_return core::Error(
          fmt::format("This host already has {} sessions. Delete one to start another.", sessions));
    }
  }
  auto slot = TerminalSlot::take(inner->slots_used, inner->config.terminal_limit);
  if (!slot) {
    co_return core::Error("no terminal slot is free").context("maximum session count reached");
  }
  // A failed creation uses its identifier up.
  const std::uint64_t id = restored ? request.record->id : inner->next_terminal_id.fetch_add(1);
  if (inner->find(id).ok()) co_return core::Error(fmt::format("terminal {} already exists", id));

  TerminalOrigin origin = request.origin;
  if (restored && origin != TerminalOrigin::HandedOver) {
    const TerminalRecord &record = *request.record;
    if (record.completion || record.managed_run || inner->archive->exists(id)) {
      // Its program is over: it shows its archived history and never runs again.
      origin = TerminalOrigin::Archived;
      auto marking = mark_on_blocking(inner, id);
      CO_TRY_AWAIT(std::move(marking));
    }
  }

  core::shared::SessionGroup group;
  if (request.group) {
    group = *request.group;
  } else if (restored) {
    group = request.record->group; // a saved terminal stays in its session
  } else {
    group.id = id;
    if (request.name) {
      group.name = *request.name;
    } else {
      group.name = CO_TRY(random_session_name());
    }
  }
  std::string given = options.label ? *options.label : request.name.value_or("~/");
  std::string name = CO_TRY(validate_name(std::move(given)));

  if (options.split || options.tab) {
    const WorkspaceState state = inner->store->snapshot();
    if (options.split) {
      if (options.tab) co_return core::Error("a terminal is placed by a split or in a tab, not both");
      auto it = state.sessions.find(group.id);
      if (it == state.sessions.end() || !it->second.contains(options.split->target)) {
        co_return core::Error("split target is not in this session");
      }
    } else {
      auto place = state.tab(*options.tab);
      if (!place) co_return core::Error("no such tab");
      if (place->session != group.id) co_return core::Error("tab is in another session");
    }
  }

  // The terminal's start settings.
  SessionConfig config = inner->config.terminal;
  config.cwd = start_folder();
  if (!config.login_path) config.login_path = inner->login_path.get();
  if (!options.shell_integration && !restored) config.shell_integration.reset();
  if (restored && origin != TerminalOrigin::New) {
    // Nothing starts: the settings only name the terminal's folder.
    const auto &cwd = request.record->cwd;
    config.cwd = cwd ? std::optional<std::filesystem::path>(*cwd) : std::nullopt;
  } else if (restored) {
    // Looks at the disk (shell, folder, kept scrollback): on the blocking pool.
    auto settling = on_blocking(inner, [self = *this, &config, &record = *request.record] {
      settings_from_record(self, *self.inner_, config, record);
      return core::ok();
    });
    CO_TRY_AWAIT(std::move(settling));
  } else if (request.command) {
    config.startup_command = request.command;
  }
  if (options.execution) {
    CO_TRY(validate_execution(options.execution->argv));
    config.startup_command.reset();
    config.startup_argv = options.execution->argv;
    config.close_on_exit = !options.execution->keep_open;
  }
  if (request.folder) config.cwd = std::filesystem::path(*request.folder);

  TerminalRecord record;
  record.id = id;
  record.group = group;
  record.name = name;
  record.size = request.size;
  record.shell = path_text(config.shell);
  record.cwd = path_text(config.cwd);
  record.startup_command = config.startup_command;
  record.startup_argv = config.startup_argv;
  record.close_on_exit = config.close_on_exit;
  record.managed_run = options.managed_run;
  if (!restored) {
    const Registration planned{nullptr, record, false, request.group.has_value(), options.owner,
                               options.tab, options.split};
    CO_TRY(check_placement(*inner->store, planned));
  }
  // Only a new terminal looks its place up before it is shown; a restored one waits for the
  // sampler, so a restart never waits on every saved folder in turn.
  std::optional<std::filesystem::path> place_folder;
  if (!restored) place_folder = config.cwd;
  std::optional<std::int32_t> archived_exit_code;
  if (restored && request.record->completion) archived_exit_code = request.record->completion->exit_code;

  auto terminal = std::make_shared<Terminal>();
  terminal->slot = std::move(*slot);
  terminal->clipboard = std::make_shared<ClipboardBroadcast>(8);
  terminal->managed_run = options.managed_run;
  terminal->input_limit = config.input_budget;
  terminal->name = name;
  // An archived terminal's history is in the archive already.
  terminal->archived.store(origin == TerminalOrigin::Archived);
  terminal->shows_archive = origin == TerminalOrigin::Archived;

  StartRequest start;
  start.id = id;
  start.size = request.size;
  start.config = std::move(config);
  start.env = inner->config.environment;
  for (auto &[key, value] : options.environment) start.env[key] = value;
  start.links = links_for(inner, id, terminal->clipboard);
  start.command_capacity = inner->config.command_capacity;
  start.origin = origin;
  start.archived_exit_code = archived_exit_code;
  start.handoff = std::move(request.handoff);
  start.gate = std::move(request.gate);
  start.recorder = options.recorder;
  auto starting = start_owner(std::move(start));
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return std::move(started).error();
  terminal->task = std::shared_ptr<SessionTask>(std::move(*started));
  {
    std::lock_guard lock(terminal->shared().group_mutex);
    terminal->shared().group = group;
  }
  if (place_folder) {
    auto looking = initial_place(inner, std::move(*place_folder));
    std::optional<core::shared::GitPlace> place = co_await std::move(looking);
    std::lock_guard lock(terminal->task->git.mutex);
    terminal->task->git.value = std::move(place);
  }

  Registration registration{terminal, std::move(record), restored, request.group.has_value(),
                            options.owner, options.tab, options.split};
  auto registering = register_on_blocking(inner, std::move(registration));
  auto registered = co_await std::move(registering);
  if (!registered.ok()) {
    CO_TRY_AWAIT(terminal->task->stop_and_join());
    co_return std::move(registered).error();
  }
  if (restored) start_command(id);
  // A shell that ended before it was registered is archived now.
  if (terminal->shell_exited()) inner->terminal_changed(id);
  co_return std::move(*registered);
}

} // namespace terminal_host::sessions
