// The worker's side: one job at a time from standard input, its answer lines on standard output.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/text/base64.h"

namespace terminal_host::repository::worker {

namespace {

// A request's header or body longer than this ends the worker.
constexpr std::size_t kRequestLimit = 16 * 1024 * 1024;

struct Header {
  std::string job;
};

bool read_json(core::json::Reader &r, Header &out) {
  return r.read_struct("Header", {core::json::field("job", out.job)});
}

// Lines from standard input; none once it ends or a line is too long.
class Requests {
public:
  std::optional<std::string> next() {
    for (;;) {
      if (const auto newline = unread_.find('\n', looked_); newline != std::string::npos) {
        std::string line = unread_.substr(0, newline);
        unread_.erase(0, newline + 1);
        looked_ = 0;
        return line;
      }
      looked_ = unread_.size();
      if (unread_.size() > kRequestLimit) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      unread_.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  std::string unread_;
  std::size_t looked_ = 0;
};

bool write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(1, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Its memory is bounded by the host, which sets its data limit once it has started it.
void bound_self() {
  // A worker outlives no host: it ends with the thread that started it, which the host keeps for
  // its whole life.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // When the machine runs out of memory, the kernel ends a worker (one answer) before the host
  // that keeps every shell.
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::write(fd, "1000", 4);
    ::close(fd);
  }
}

} // namespace

bool read_json(core::json::Reader &r, Bytes &out) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  auto decoded = core::text::base64_decode(text, core::text::Base64Alphabet::Url,
                                           core::text::Base64Padding::Forbidden);
  if (auto *bytes = std::get_if<std::string>(&decoded)) {
    out.value = std::move(*bytes);
    return true;
  }
  return r.fail("bytes must be unpadded URL-safe base64");
}

void write_json(core::json::Writer &w, const Bytes &v) {
  w.string(core::text::base64_encode(
      std::span(reinterpret_cast<const unsigned char *>(v.value.data()), v.value.size()),
      core::text::Base64Alphabet::Url));
}

void send_failed(const Send &send, const core::Error &error) {
  std::string line;
  core::json::Writer w(line);
  w.begin_object();
  w.field("failed", for_a_person(error));
  w.end_object();
  send(line);
}

int serve(std::span<const Job *const> jobs) {
  bound_self();
  Requests requests;
  const std::atomic<bool> never{false};
  for (;;) {
    auto header_text = requests.next();
    if (!header_text) return 0;
    auto body = requests.next();
    if (!body) return 0;
    bool written = true;
    bool answered = false; // the job's last line went out (a `more` line is never the last)
    const Send write = [&](std::string_view line) {
      answered = !line.starts_with("{\"more\"");
      return written = written && write_line(line);
    };
    auto header = core::json::parse<Header>(*header_text);
    const Job *job = nullptr;
    if (header) {
      for (const Job *known : jobs)
        if (known->name == header->job) job = known;
    }
    // Past its memory bound a job fails, saying so, whatever its own answer would have made of
    // the failure; the worker then ends, as what failed to allocate may have left its heap or
    // the library's caches half made. It says so before its last line, so the host hands it no
    // other job; when the bound was passed after the last line, its status says that it read no
    // other job.
    const std::uint64_t ran_out = out_of_memory_count();
    const auto exhausted = [&] { return out_of_memory_count() != ran_out; };
    const auto too_large = [&] {
      if (answered) return;
      written = written && write_line(kEndingLine);
      send_failed(write, core::Error("its reader ran out of memory").context(kTooLarge));
    };
    const Send send = [&](std::string_view line) {
      if (answered) return false;
      if (exhausted()) {
        too_large();
        return false;
      }
      return write(line);
    };
    if (job == nullptr) {
      send_failed(send, core::Error("no such repository job"));
    } else {
      try {
        job->work(*body, never, send);
      } catch (const std::bad_alloc &) {
        too_large();
        return kEndedBetweenJobs;
      } catch (...) {
        send_failed(send, core::Error("the repository's reading failed"));
      }
    }
    if (exhausted()) {
      too_large();
      return kEndedBetweenJobs;
    }
    if (!written) return 1;
  }
}

} // namespace terminal_host::repository::worker
