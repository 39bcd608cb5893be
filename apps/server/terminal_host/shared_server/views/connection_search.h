#pragma once
// A window's folder and path searches. One search runs at a time: every FindFolders, FindPaths,
// OpenPaths and ClosePaths stops the running one (it notices its stop flag between units of work;
// what it already queued is still delivered, marked with its request). OpenPaths opens a path
// list that is walked in the background and, when small, sent whole; FindPaths ranks it, or lists
// a folder for a query that looks like a path. `handle` only resolves the folder of an OpenPaths.
//
// A search waits for its walk and for the window to read its answers, and the path list waits
// for its walk to end and for the window to take its chunks: none of that may hold a thread of
// the host's shared blocking pool, which every window's saves, Files blocks and histories need.
// The searches run one at a time on a thread of the window's own, started when a search comes
// and ending once none is left; the path list is shared by its walk's thread once the walk ends.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "apps/server/terminal_host/folders/file_list.h"
#include "apps/server/terminal_host/shared_server/views/view_sender.h"
#include "core/commands/client_command.h"
#include "core/events/server_event.h"

namespace terminal_host::shared_server {

class SessionHost;

class ConnectionSearch {
public:
  // `results`: where the searches send their `Folders` and `Paths` events.
  ConnectionSearch(std::shared_ptr<SessionHost> host, ViewSender<core::shared::ServerEvent> results,
                   std::shared_ptr<core::async::Notify> wake);
  ConnectionSearch(const ConnectionSearch &) = delete;
  ~ConnectionSearch();

  // Each search command; the event to send at once, if any.
  std::optional<core::shared::ServerEvent> handle(const core::shared::command::FindFolders &find);
  std::optional<core::shared::ServerEvent> handle(const core::shared::command::OpenPaths &open);
  std::optional<core::shared::ServerEvent> handle(const core::shared::command::FindPaths &find);
  std::optional<core::shared::ServerEvent> handle(const core::shared::command::ClosePaths &close);
  // The next `PathList` event of the open path list, without waiting.
  std::optional<core::shared::ServerEvent> try_next();

private:
  struct OpenList {
    folders::Within scope;
    folders::FileSession session;
    ViewQueue<core::shared::ServerEvent> events; // capacity 2: the sender waits for the window
  };
  using StopFlag = std::shared_ptr<std::atomic<bool>>;

  // The window's search thread: runs the latest search after the running one. A search still
  // waiting when a newer one comes is dropped (it was stopped already, and would answer nothing).
  class Runner {
  public:
    Runner() = default;
    Runner(const Runner &) = delete;
    ~Runner();
    void run(std::function<void()> search);

  private:
    struct State {
      std::mutex mutex;
      std::function<void()> next;
      bool running = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };

  StopFlag restart();
  void stop();
  folders::Emit emit_results() const;

  std::shared_ptr<SessionHost> host_;
  ViewSender<core::shared::ServerEvent> results_;
  std::shared_ptr<core::async::Notify> wake_;
  StopFlag stop_;
  std::optional<OpenList> paths_;
  Runner runner_;
};

} // namespace terminal_host::shared_server
