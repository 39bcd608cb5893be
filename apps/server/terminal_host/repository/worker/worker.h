#pragma once
// Reading repositories apart from the host: the git library follows whatever a repository names
// (ignore files, attributes, packs, loose objects, includes, excludes files) and recurses over
// what it finds, so a hostile repository can crash it, or make it wait or spin for ever. Each job
// that reads a repository through the library runs in a worker process started from the host's
// own program in a mode of its own (never a fork of the host with its terminals), and the host
// ends that worker when it stops making progress, when its job used too much processor time in
// all, when it holds more memory than it may, when the asker stops, or when the host stops. A
// crash or hang then costs one answer: "The repository could not be read". The bounds count
// what the worker itself did: a worker kept waiting by others (for a processor, for the host to
// take its answer) is never ended for that.
//
// The host awaits each answer on its event loop: the worker's pipes are read as they become
// readable, and one thread of the pool's own looks at every busy worker's bounds, so a job in
// flight holds no thread of the loop's. Workers are reused: a few idle ones are kept (one that
// dies while idle is reaped at once), and a worker the pool will not keep is reaped by that
// thread once its teardown is over, never by a wait on a loop.
//
// A window's read never waits behind another window's (turns.h): a window's first read starts at
// once in a worker of its own, its further reads run up to `Settings::per_window` at once (and
// one more beside its long reads) with the rest in its own queue, and the further reads of all
// windows together are bounded by `Settings::extra`. Nothing is ended to give way between
// windows: the workers run below the host's priority and the kernel shares the processors among
// them. An asker with too many jobs running or waiting is refused at once.
//
// A worker that makes no progress for `Settings::stall` is ended; a wait for storage counts as
// progress only while the storage brings data in, so a read of a hung network mount is ended
// too. A worker that the kill cannot end (the kernel keeps it waiting on such storage) is left
// behind: its answer, its place and the host's stop never wait for it. The busy workers together
// hold no more memory than a budget of the machine's: past it, reads that answered nothing yet give
// way and take their turn again once the memory they were seen to need is free, so each read that
// fits the budget alone is answered whole; only one that does not fails as too large to read. A
// worker that still holds much after its job ends rather than wait idle outside the budget. Each
// worker offers itself to the kernel's out-of-memory killer before the host.
//
// A job's request and each of its answer lines are JSON texts of one line each; a job sends any
// number of `more` lines and ends with one `done` or `failed` line. Without a program (tests, the
// benchmark's in-process run) the same job runs in the calling thread, through the same JSON
// texts.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/json/json.h"

namespace terminal_host::repository::worker {

// The first argument that starts the host's program as a worker.
inline constexpr char kMode[] = "repository-worker";
// What an answer says when the worker could not give one.
inline constexpr char kUnreadable[] = "The repository could not be read";
// What it says when reading the repository took more memory than a worker may hold.
inline constexpr char kTooLarge[] = "The repository is too large to read";
// What an asker is told when it has as many jobs running or waiting as it may.
inline constexpr char kTooMany[] =
    "This window has too many repository reads under way. Wait for their answers, then ask again.";
// Jobs one owner may have running or waiting, unless configured otherwise.
inline constexpr std::size_t kQueued = 32;

// A line a worker sends before its last one when it ends after this job (its memory bound was
// passed): the host never hands it another.
inline constexpr std::string_view kEndingLine = R"({"ending":true})";
// The status of a worker that ended after its last answer without reading another job: a job
// handed to it meanwhile was never started, and goes to a fresh worker.
inline constexpr int kEndedBetweenJobs = 75;

// Sends one answer line (compact JSON, no newline); false once nobody takes more.
using Send = std::function<bool(std::string_view line)>;
// What a job does in whichever process runs it, from its request (a JSON text). `stop` is set
// when the asker stops a job that runs in its own thread; a worker is killed instead.
using Work = void (*)(std::string_view request, const std::atomic<bool> &stop, const Send &send);

struct Job {
  std::string_view name;
  Work work;
};

// Whose jobs share a part of the workers: a window, or the host itself for its own work.
using Owner = std::uint64_t;
inline constexpr Owner kHost = 0;
// An owner never given out before, for a window.
Owner new_owner();

class Sharers;

// Who asks for a job, and how it says the answer is no longer wanted.
struct Asker {
  Owner owner = kHost;
  // Seen set within a tenth of a second: the job ends (its worker is killed) and fails. It must
  // outlive the wait for the answer.
  const std::atomic<bool> *stop = nullptr;
  // A job that serves several windows at once (sharers.h): counted for whichever of them goes
  // first (for `owner` while none wants it), and ended as stopped once every one of them stopped.
  std::shared_ptr<const Sharers> sharers = nullptr;
};
// Whether the answer is no longer wanted: the asker's stop is set, or every sharer stopped.
bool stopped(const Asker &asker);

// The memory one worker may hold by default.
inline constexpr std::uint64_t kWorkerMemory = std::uint64_t{1} << 30;
// What the busy workers may hold together by default: a quarter of the machine's memory, and
// never less than one worker may hold, so a single large read is always possible.
std::uint64_t machine_budget();

struct Settings {
  // The program started as a worker (the host's own, "/proc/self/exe"); none runs jobs in the
  // calling thread.
  std::optional<std::filesystem::path> program;
  // How long a worker may go without progress (no answer bytes, none of its own processor time,
  // no byte read, no page brought in) while it could have made some (it waits neither for a
  // processor nor for the host to take its answer): past it, it waits on something that may
  // never come (a FIFO, a lock, a stop, storage that stopped answering) and is ended. A worker
  // killed that has not ended this long after is left behind.
  std::chrono::milliseconds stall{5000};
  // The most processor time a job may use in all, however steadily it goes: the time the
  // processors spent on other work while it waited for them is never its own.
  std::chrono::milliseconds whole{120000};
  // Jobs one window runs at once (each in a worker of its own), besides one more while all it
  // runs are long reads.
  std::size_t per_window = 4;
  // Jobs running beyond each window's first, host-wide: every window's first job runs at once.
  std::size_t extra = 16;
  std::size_t idle = 4; // idle workers kept for the next jobs
  // The memory a worker may hold; past it the job fails with kTooLarge.
  std::uint64_t memory = kWorkerMemory;
  // The memory all busy workers may hold together; past it reads give way and wait for memory
  // (turns.h), and one that held more than it alone fails with kTooLarge.
  std::uint64_t budget = machine_budget();
  // Jobs one owner may have running or waiting; more are refused at once with kTooMany. A job
  // several windows share is never refused so; it counts for the window it runs for.
  std::size_t queued = kQueued;
};

// Replaces the settings, ends the idle workers (started with the old ones and the environment
// as it was then) and waits until they are reaped (or left behind, when the kill cannot end
// them), and lets workers start again after `stop_all`. Called before the host's loops run, or
// between tests.
void configure(Settings settings);
Settings settings();

// How a line given to `Lines` was taken.
enum class Taken { more, last, broken };
using Lines = std::function<Taken(std::string_view line)>;

// Runs `job` on `request`, handing each answer line to `lines` until one is the last; `lines`
// is called on the event loop and must not wait. Fails with "The repository could not be read:
// ..." when the worker died, made no progress, used too much processor time, sent a broken line
// or was stopped (the asker's stop, or the host stopping); with kTooLarge past its memory; with
// kTooMany when the owner has too many jobs.
boost::asio::awaitable<core::Status> run(const Job &job, std::string request, Asker asker,
                                         Lines lines);

// While one lives, the jobs of the thread that made it run in that thread, as without a program,
// and the workers stay as they are: how a benchmark measures both sides of the boundary in turn,
// on the same warm workers.
class InThisThread {
public:
  InThisThread();
  ~InThisThread();
  InThisThread(const InThisThread &) = delete;
  InThisThread &operator=(const InThisThread &) = delete;

private:
  bool was_;
};

// Kills every worker, busy or idle, without waiting for any work or any end (the pool's thread
// reaps them); jobs still waiting fail, and later jobs fail at once until `resume_all` (or
// `configure`).
void stop_all();
void resume_all();
// Workers not yet reaped, busy or idle: for diagnostics and tests.
std::size_t workers();
// The process ids of the workers busy with a job now: for diagnostics and tests.
std::vector<pid_t> busy_workers();
// Jobs running now, and jobs waiting for their turn: for diagnostics and tests.
std::size_t running();
std::size_t waiting();
// Jobs whose worker the host ended before their answer was whole (stalled, too long, too large,
// stopped), since the process started: for diagnostics and tests.
std::uint64_t cut_short();
// Jobs that gave way for memory and ran again, since the process started: for diagnostics and
// tests.
std::uint64_t gave_way();

// The worker's side: serves the jobs named in requests on standard input, answers on standard
// output, until standard input ends. Returns the process's exit status.
int serve(std::span<const Job *const> jobs);

// The lists of jobs that areas declare (each its `kWorkerJobs`), one after the other: what the
// worker's program serves.
template <std::size_t... N>
constexpr std::array<const Job *, (N + ...)> join(const std::array<const Job *, N> &...lists) {
  std::array<const Job *, (N + ...)> out{};
  auto at = out.begin();
  ((at = std::copy(lists.begin(), lists.end(), at)), ...);
  return out;
}

// Bytes that need not be UTF-8 (a path, a branch name), carried as unpadded URL-safe base64.
struct Bytes {
  std::string value;
};
bool read_json(core::json::Reader &r, Bytes &out);
void write_json(core::json::Writer &w, const Bytes &v);

// A typed answer line.
template <class Done, class More> struct Line {
  std::optional<More> more;
  std::optional<Done> done;
  std::optional<std::string> failed;
};

template <class Done, class More> bool read_json(core::json::Reader &r, Line<Done, More> &out) {
  return r.read_struct("Line",
                       {core::json::field("more", out.more), core::json::field("done", out.done),
                        core::json::field("failed", out.failed)});
}

// A job's ways to answer.
template <class T> bool send_more(const Send &send, const T &value) {
  std::string line;
  core::json::Writer w(line);
  w.begin_object();
  w.field("more", value);
  w.end_object();
  return w.ok() && send(line);
}
template <class T> void send_done(const Send &send, const T &value) {
  std::string line;
  core::json::Writer w(line);
  w.begin_object();
  w.field("done", value);
  w.end_object();
  send(line);
}
// The error's chain as a person reads it.
void send_failed(const Send &send, const core::Error &error);

// Reads a job's request, or answers that it could not.
template <class T> std::optional<T> request_of(std::string_view text, const Send &send) {
  auto parsed = core::json::parse<T>(text);
  if (parsed) return std::move(*parsed);
  send_failed(send, std::move(parsed).error().context("read the job's request"));
  return std::nullopt;
}

// Runs `job` on `request` and reads its `done` value; each `more` value goes to `more` (false:
// the rest is not wanted, the job is stopped).
template <class Done, class More = Done, class Request>
boost::asio::awaitable<core::Result<Done>> call(const Job &job, Request request, Asker asker,
                                                std::function<bool(More)> more = {}) {
  auto text = core::json::to_string(request);
  if (!text) co_return std::move(text).error().context("write a repository job's request");
  std::optional<core::Result<Done>> answer;
  Lines lines = [&answer, &more](std::string_view line) {
    auto parsed = core::json::parse<Line<Done, More>>(line);
    if (!parsed) {
      answer.emplace(std::move(parsed).error().context("read a repository job's answer"));
      return Taken::broken;
    }
    if (parsed->more) {
      if (more && !more(std::move(*parsed->more))) {
        answer.emplace(core::Error("the answer was no longer wanted"));
        return Taken::broken;
      }
      return Taken::more;
    }
    if (parsed->done)
      answer.emplace(std::move(*parsed->done));
    else if (parsed->failed)
      answer.emplace(core::Error(std::move(*parsed->failed)));
    else
      answer.emplace(core::Error("a repository job's answer said nothing"));
    return Taken::last;
  };
  auto running = run(job, std::move(*text), asker, std::move(lines));
  core::Status status = co_await std::move(running);
  if (!status.ok()) {
    if (answer && !answer->ok()) co_return std::move(*answer).error().context(kUnreadable);
    co_return std::move(status).error();
  }
  if (!answer) co_return core::Error("the job gave no answer").context(kUnreadable);
  co_return std::move(*answer);
}

// An empty record, for jobs whose last line only says they ended.
struct Ended {};
inline bool read_json(core::json::Reader &r, Ended &) { return r.read_struct("Ended", {}); }
inline void write_json(core::json::Writer &w, const Ended &) {
  w.begin_object();
  w.end_object();
}

} // namespace terminal_host::repository::worker
