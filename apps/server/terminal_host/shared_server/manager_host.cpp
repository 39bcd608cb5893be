#include "apps/server/terminal_host/shared_server/manager_host.h"

#include <map>
#include <set>
#include <variant>

#include "apps/server/terminal_host/shared_server/execution_commands.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "core/events/connection_events.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using Events = std::vector<ServerEvent>;
using sessions::SessionManager;

// The registry's questions answered from a copy of the saved workspace.
class WorkspaceCopy final : public clients::Workspace {
public:
  explicit WorkspaceCopy(core::workspace::WorkspaceState state) : state_(std::move(state)) {}
  std::optional<std::uint64_t> session_of(std::uint64_t terminal) const override {
    const auto it = state_.terminals.find(terminal);
    if (it == state_.terminals.end()) return std::nullopt;
    return it->second.group.id;
  }
  bool has_tab(std::uint64_t tab) const override {
    for (const auto &[session_id, session] : state_.sessions) {
      for (const auto &t : session.tabs) {
        if (t.id == tab) return true;
      }
    }
    return false;
  }

private:
  core::workspace::WorkspaceState state_;
};

class Subscribed final : public ConnectionSessions {
public:
  Subscribed(SessionManager manager, std::uint64_t client)
      : manager_(std::move(manager)), client_(client) {}
  // The connection is over: the runs whose standard input it owned read its end.
  ~Subscribed() override {
    if (const auto &runner = manager_.runner()) runner->release_input(client_);
  }

  asio::awaitable<core::Result<Events>> apply(ClientCommand c, const Peer &peer) override;
  void forget(const std::vector<std::uint64_t> &terminals) override {
    for (const auto id : terminals) unsubscribe(id);
  }

private:
  bool subscribed(std::uint64_t id) const { return subscriptions_.contains(id); }
  core::Status subscribe(std::uint64_t id) {
    auto attachment = manager_.attach(id);
    if (!attachment) return std::move(attachment).error();
    subscriptions_.add(id, std::move(*attachment));
    report();
    return core::ok();
  }
  void unsubscribe(std::uint64_t id) {
    if (!subscriptions_.contains(id)) return;
    subscriptions_.remove(id);
    report();
  }
  // Tells the registry which terminals this window shows, for view control.
  void report() { manager_.clients().set_blocks(client_, subscriptions_.ids()); }

  asio::awaitable<core::Result<Events>> create(command::Create c, const Peer &peer);
  asio::awaitable<core::Result<Events>> create_terminal(command::CreateTerminal c,
                                                        const Peer &peer);
  asio::awaitable<core::Result<Events>> created(core::Result<core::shared::SessionInfo> info);

  SessionManager manager_;
  const std::uint64_t client_;
};

asio::awaitable<core::Result<Events>> Subscribed::created(
    core::Result<core::shared::SessionInfo> info) {
  if (!info) co_return std::move(info).error();
  // The creating window sees the new terminal at once; its writer lets the terminal's program
  // start once the window has the Created, the first frames and the workspace.
  if (auto attached = subscribe(info->id); !attached.ok()) {
    manager_.start_command(info->id);
    co_return std::move(attached).error();
  }
  co_return Events{event::Created{std::move(*info)}};
}

asio::awaitable<core::Result<Events>> Subscribed::create(command::Create c, const Peer &peer) {
  CO_TRY(validate_size(c.size));
  if (c.name) CO_TRY(validate_name(*c.name));
  sessions::CreationOptions options;
  options.label = std::move(c.label);
  options.execution = std::move(c.execution);
  options.owner = peer.access.new_session_owner();
  options.shell_integration = c.shell_integration;
  auto info = co_await manager_.create_with_options(std::move(options), std::move(c.name),
                                                    std::move(c.cwd), c.size);
  co_return co_await created(std::move(info));
}

asio::awaitable<core::Result<Events>> Subscribed::create_terminal(command::CreateTerminal c,
                                                                  const Peer &peer) {
  CO_TRY(validate_size(c.size));
  if (c.name) CO_TRY(validate_name(*c.name));
  if (c.split && c.tab) co_return core::Error("a terminal is placed by a split or in a tab, not both");
  std::optional<std::string> folder = std::move(c.cwd);
  if (!folder && c.cwd_from) {
    if (auto from = manager_.terminal_folder(*c.cwd_from)) folder = from->string();
  }
  sessions::CreationOptions options;
  options.tab = c.tab;
  options.split = c.split;
  options.execution = std::move(c.execution);
  options.owner = peer.access.new_session_owner();
  options.shell_integration = c.shell_integration;
  auto info = co_await manager_.create_terminal_with_options(
      std::move(options), std::move(c.name), std::move(c.command), std::move(folder), c.group_id,
      c.size);
  co_return co_await created(std::move(info));
}

asio::awaitable<core::Result<Events>> Subscribed::apply(ClientCommand c, const Peer &peer) {
  auto &v = c.value;
  if (std::holds_alternative<command::List>(v)) co_return Events{event::Catalog{manager_.list()}};
  if (auto *create_session = std::get_if<command::Create>(&v)) {
    co_return co_await create(std::move(*create_session), peer);
  }
  if (auto *create_in_session = std::get_if<command::CreateTerminal>(&v)) {
    co_return co_await create_terminal(std::move(*create_in_session), peer);
  }
  if (const auto *attach = std::get_if<command::Attach>(&v)) {
    CO_TRY(subscribe(attach->session_id));
    co_return Events{};
  }
  if (const auto *resync = std::get_if<command::Resync>(&v)) {
    CO_TRY(subscribe(resync->session_id));
    co_return Events{};
  }
  if (const auto *detach = std::get_if<command::Detach>(&v)) {
    unsubscribe(detach->session_id);
    co_return Events{event::Detached{detach->session_id}};
  }
  if (auto *input = std::get_if<command::Input>(&v)) {
    if (!subscribed(input->session_id)) co_return core::Error("attach to a session before typing");
    CO_TRY(validate_input(input->event));
    CO_TRY(manager_.input_for(input->session_id, client_, std::move(input->event)));
    manager_.note_typing(input->session_id, client_);
    co_return Events{};
  }
  if (const auto *resize = std::get_if<command::Resize>(&v)) {
    if (!subscribed(resize->session_id)) {
      co_return core::Error("attach to a session before resizing");
    }
    CO_TRY(validate_size(resize->size));
    auto resized = co_await manager_.resize_from_view(resize->session_id, client_, resize->size, true);
    if (!resized.ok()) co_return std::move(resized).error();
    co_return Events{};
  }
  if (const auto *view_size = std::get_if<command::ResizeView>(&v)) {
    CO_TRY(validate_size(view_size->size));
    if (!subscribed(view_size->session_id)) co_return Events{};
    auto reported =
        co_await manager_.resize_from_view(view_size->session_id, client_, view_size->size, false);
    if (!reported.ok()) co_return std::move(reported).error();
    co_return Events{};
  }
  if (auto *select = std::get_if<command::Select>(&v)) {
    if (!subscribed(select->session_id)) {
      co_return core::Error("attach to a session before selecting");
    }
    if (!view_key_) co_return core::Error("identify the view before selecting");
    CO_TRY(manager_.select(select->session_id, *view_key_, std::move(select->event)));
    co_return Events{};
  }
  if (const auto *identify = std::get_if<command::IdentifyView>(&v)) {
    CO_TRY(sessions::validate_view_key(identify->key));
    if (view_key_) {
      if (*view_key_ != identify->key) co_return core::Error("view identity already set");
      co_return Events{};
    }
    if (!subscriptions_.empty()) co_return core::Error("identify the view before attaching");
    view_key_ = identify->key;
    co_return Events{};
  }
  if (auto *rename = std::get_if<command::Rename>(&v)) {
    CO_TRY(validate_name(rename->name));
    auto renamed = co_await manager_.rename(rename->session_id, std::move(rename->name));
    if (!renamed.ok()) co_return std::move(renamed).error();
    co_return Events{};
  }
  if (auto *rename_group = std::get_if<command::RenameSession>(&v)) {
    CO_TRY(validate_name(rename_group->name));
    auto renamed =
        co_await manager_.rename_session(rename_group->group_id, std::move(rename_group->name));
    if (!renamed.ok()) co_return std::move(renamed).error();
    co_return Events{event::Catalog{manager_.list()}};
  }
  if (const auto *set_folder = std::get_if<command::SetFolder>(&v)) {
    CO_TRY(validate_target(set_folder->folder, "name the folder in full, from the host's root")
               .context("name the folder in full, from the host's root"));
    auto folder = CO_TRY(manager_.set_folder(set_folder->session_id, set_folder->folder));
    co_return Events{event::FolderSet{set_folder->session_id, core::lossy_utf8(folder.native())}};
  }
  if (auto *default_folder = std::get_if<command::SetDefaultFolder>(&v)) {
    auto set = co_await manager_.set_default_folder(std::move(default_folder->folder));
    if (!set.ok()) co_return std::move(set).error();
    co_return Events{};
  }
  if (auto *save_view = std::get_if<command::SaveView>(&v)) {
    auto saved = co_await manager_.save_view(std::move(save_view->key), std::move(save_view->view));
    if (!saved.ok()) co_return std::move(saved).error();
    co_return Events{};
  }
  if (auto *save_layout = std::get_if<command::SaveLayout>(&v)) {
    auto saved = co_await manager_.save_layout(save_layout->revision, std::move(save_layout->layout),
                                               peer.hello.unknown_blocks, peer.hello.tabs);
    if (!saved.ok()) co_return std::move(saved).error();
    co_return Events{};
  }
  if (const auto *control = std::get_if<command::SetExecutionControl>(&v)) {
    auto controller = CO_TRY(manager_.set_managed_control(control->run_id.text(), client_,
                                                          control->take));
    co_return Events{event::ExecutionControl{control->run_id, controller}};
  }
  if (is_execution_command(c)) {
    auto applied = co_await apply_execution_command(manager_, client_, std::move(c), [this] {
      return std::make_unique<WorkspaceCopy>(manager_.store()->snapshot());
    });
    if (!applied.ok()) co_return std::move(applied).error();
    co_return Events{std::move(*applied)};
  }
  co_return core::make_error("{} is not served by this host yet", c.name());
}

class ManagerHost final : public SessionHost {
public:
  ManagerHost(SessionManager manager, std::uint32_t limit)
      : manager_(std::move(manager)), limit_(limit) {}

  clients::Registry &registry() override { return manager_.clients(); }
  std::vector<core::shared::SessionInfo> list() override { return manager_.list(); }
  std::optional<std::filesystem::path> default_cwd() override {
    auto folder = manager_.default_cwd();
    if (!folder) return std::nullopt;
    return std::filesystem::path(*folder);
  }
  std::optional<std::string> home() override { return manager_.home(); }
  std::uint32_t terminal_limit() override { return limit_; }
  std::unique_ptr<clients::Workspace> workspace() override {
    return std::make_unique<WorkspaceCopy>(manager_.store()->snapshot());
  }
  listening::Shells shells() override {
    listening::Shells shells;
    for (const auto &[pid, id] : manager_.shells()) shells.emplace(static_cast<std::int32_t>(pid), id);
    return shells;
  }
  bool clipboard_belongs_to(std::uint64_t terminal, std::uint64_t client) override {
    return manager_.clipboard_belongs_to(terminal, client);
  }
  void release_client(std::uint64_t client) override {
    manager_.release_size_control(client);
    manager_.release_managed_control(client);
    manager_.release_typing(client);
  }
  std::shared_ptr<const sessions::InputCounts> input_counts(std::uint64_t terminal) override {
    auto task = manager_.find(terminal);
    if (!task) return nullptr;
    const auto &shared = (*task)->shared();
    return std::shared_ptr<const sessions::InputCounts>(shared, &shared->inputs);
  }
  std::shared_ptr<const executions::Executions> runner() override { return manager_.runner(); }
  asio::awaitable<core::Status> claim_unowned(std::string account) override {
    co_return co_await manager_.claim_unowned(std::move(account));
  }
  std::optional<std::filesystem::path> terminal_folder(std::uint64_t terminal) override {
    return manager_.terminal_folder(terminal);
  }
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> terminal_folders() override {
    return manager_.terminal_folders();
  }
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> live_terminal_folders() override {
    return manager_.live_terminal_folders();
  }
  std::vector<std::filesystem::path> recent_folders() override {
    return manager_.folder_places().first;
  }
  void start_command(std::uint64_t terminal) override { manager_.start_command(terminal); }
  asio::awaitable<core::Status> close_terminal(std::uint64_t terminal) override {
    co_return co_await manager_.close(terminal);
  }
  std::shared_ptr<ConnectionSessions> open(std::uint64_t client_id) override {
    return std::make_shared<Subscribed>(manager_, client_id);
  }
  std::shared_ptr<file_writes::FileWrites> file_writes() override { return writes_; }
  // No save is cut in half: admitted saves end, with their answers, before the terminals stop.
  asio::awaitable<core::Status> shutdown() override {
    co_await writes_->close();
    co_return co_await manager_.shutdown();
  }

  core::async::WatchReceiver<workspace::Published> watch_workspace() override {
    return manager_.store()->subscribe();
  }
  core::async::WatchReceiver<sessions::PublishedCatalogRef> watch_catalog() override {
    return manager_.watch_catalog();
  }
  sessions::PublishedCatalogRef settled_catalog() override { return manager_.settled_catalog(); }
  sessions::AttentionReceiver watch_attention() override { return manager_.watch_attention(); }
  std::pair<LifecycleReceiver, core::workspace::WorkspaceState> watch_lifecycle() override {
    return manager_.watch_lifecycle();
  }
  Routed waits_on_terminals(ClientCommand command) override {
    return shared_server::waits_on_terminals(std::move(command), manager_);
  }

private:
  SessionManager manager_;
  const std::uint32_t limit_;
  const std::shared_ptr<file_writes::FileWrites> writes_ = file_writes::FileWrites::make();
};

} // namespace

std::shared_ptr<SessionHost> host_over(sessions::SessionManager manager,
                                       std::uint32_t terminal_limit) {
  return std::make_shared<ManagerHost>(std::move(manager), terminal_limit);
}

} // namespace terminal_host::shared_server
