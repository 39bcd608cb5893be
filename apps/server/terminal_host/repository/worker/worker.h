#pragma once
// Reading repositories apart from the host: the git library follows whatever a repository names
// (ignore files, attributes, packs, loose objects, includes, excludes files) and recurses over
// what it finds, so a hostile repository can crash it, or make it wait or spin for ever. Each job
// that reads a repository through the library runs in a worker process started from the host's
// own program in a mode of its own (never a fork of the host with its terminals), and the host
// kills that worker when an answer is later than the deadline, when the asker stops, or when the
// host stops. A crash or hang then costs one answer: "The repository could not be read".
//
// Workers are reused: a few idle ones are kept, at most `Settings::most` run at once, and one that
// died is replaced by a fresh one for the next job. A job's request and each of its answer lines
// are JSON texts of one line each; a job sends any number of `more` lines and ends with one `done`
// or `failed` line. Without a program (tests, the benchmark's in-process run) the same job runs in
// the calling thread, through the same JSON texts.
//
// The calls block, with the deadline as their bound: run them on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/result.h"
#include "core/json/json.h"

namespace terminal_host::repository::worker {

// The first argument that starts the host's program as a worker.
inline constexpr char kMode[] = "repository-worker";
// What an answer says when the worker could not give one.
inline constexpr char kUnreadable[] = "The repository could not be read";

// Sends one answer line (compact JSON, no newline); false once nobody takes more.
using Send = std::function<bool(std::string_view line)>;
// What a job does in whichever process runs it, from its request (a JSON text). `stop` is set
// when the asker stops a job that runs in its own thread; a worker is killed instead.
using Work = void (*)(std::string_view request, const std::atomic<bool> &stop, const Send &send);

struct Job {
  std::string_view name;
  Work work;
};

struct Settings {
  // The program started as a worker (the host's own, "/proc/self/exe"); none runs jobs in the
  // calling thread.
  std::optional<std::filesystem::path> program;
  // How long the host waits for each answer line (the first one counted from the request).
  std::chrono::milliseconds deadline{15000};
  // The longest a job may take in all, however steadily its lines come.
  std::chrono::milliseconds whole{120000};
  std::size_t most = 16; // workers at once, busy or idle
  std::size_t idle = 4;  // idle workers kept for the next jobs
};

// Replaces the settings, ends the idle workers (started with the old ones and the environment
// as it was then), and lets workers start again after `stop_all`.
void configure(Settings settings);
Settings settings();

// How a line given to `Lines` was taken.
enum class Taken { more, last, broken };
using Lines = std::function<Taken(std::string_view line)>;

// Runs `job` on `request`, handing each answer line to `lines` until one is the last. Fails with
// "The repository could not be read: ..." when the worker died, was late, sent a broken line or
// was stopped (`stop` set, or the host stopping).
core::Status run(const Job &job, std::string_view request, const std::atomic<bool> &stop,
                 const Lines &lines);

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

// Kills every worker, busy or idle, without waiting for any work; jobs still waiting fail, and
// later jobs fail at once until `resume_all` (or `configure`).
void stop_all();
void resume_all();
// Workers running now, busy or idle: for diagnostics and tests.
std::size_t workers();

// The worker's side: serves the jobs named in requests on standard input, answers on standard
// output, until standard input ends. Returns the process's exit status.
int serve(std::span<const Job *const> jobs);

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
core::Result<Done> call(const Job &job, const Request &request, const std::atomic<bool> &stop,
                        const std::function<bool(More)> &more = {}) {
  auto text = core::json::to_string(request);
  if (!text) return std::move(text).error().context("write a repository job's request");
  std::optional<core::Result<Done>> answer;
  const auto status = run(job, *text, stop, [&](std::string_view line) {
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
  });
  if (!status.ok()) {
    if (answer && !answer->ok()) return std::move(*answer).error().context(kUnreadable);
    return std::move(status).error();
  }
  if (!answer) return core::Error("the job gave no answer").context(kUnreadable);
  return std::move(*answer);
}

// An empty record, for jobs whose last line only says they ended.
struct Ended {};
inline bool read_json(core::json::Reader &r, Ended &) { return r.read_struct("Ended", {}); }
inline void write_json(core::json::Writer &w, const Ended &) {
  w.begin_object();
  w.end_object();
}

} // namespace terminal_host::repository::worker
