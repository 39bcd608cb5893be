#define FUSE_USE_VERSION 34

#include "apps/server/tests/support/stalling_storage.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace terminal_host::test {

namespace stalling_storage {

using Clock = std::chrono::steady_clock;

// One page a request, so that a file of a few pages takes as many answers.
constexpr unsigned kPage = 4096;
// How long the kernel may keep what it was told of a name or a file.
constexpr double kKept = 3600;

} // namespace stalling_storage

struct StallingStorage::State {
  std::vector<std::string> names;    // inode i + 2 (1 is the root)
  std::vector<std::string> contents; // the same
  Reads reads;
  Waits waits;
  std::chrono::milliseconds pause;
  fuse_session *session = nullptr;
  int wake = -1; // an eventfd: look again
  std::thread loop;
  std::string why;

  struct Request {
    fuse_req_t req;
    fuse_ino_t ino;
    std::size_t size;
    off_t off;
  };
  mutable std::mutex mutex;
  std::deque<Request> waiting; // taken, not answered
  stalling_storage::Clock::time_point next_answer = stalling_storage::Clock::now();
  bool released = false;
  bool stopping = false;

  void poke() const {
    const std::uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }
};

namespace stalling_storage {

using State = StallingStorage::State;

State &state_of(fuse_req_t req) { return *static_cast<State *>(fuse_req_userdata(req)); }

struct stat attributes(const State &s, fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(s.contents[ino - 2].size());
  }
  return st;
}

bool known(const State &s, fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID || (ino >= 2 && ino - 2 < s.contents.size());
}

void on_init(void *userdata, fuse_conn_info *conn) {
  const State &s = *static_cast<State *>(userdata);
  // Without reading ahead in the background, each page is asked by its reader itself, which
  // then waits for the answer in a wait that a kill cannot end once the request was taken.
  if (s.waits == StallingStorage::Waits::unkillable) conn->want &= ~FUSE_CAP_ASYNC_READ;
  conn->max_readahead = kPage;
  conn->max_read = kPage;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  const State &s = state_of(req);
  const auto it = std::find(s.names.begin(), s.names.end(), name);
  if (parent != FUSE_ROOT_ID || it == s.names.end()) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = static_cast<fuse_ino_t>(it - s.names.begin()) + 2;
  entry.attr = attributes(s, entry.ino);
  entry.attr_timeout = kKept;
  entry.entry_timeout = kKept;
  fuse_reply_entry(req, &entry);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
  const State &s = state_of(req);
  if (!known(s, ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat st = attributes(s, ino);
  fuse_reply_attr(req, &st, kKept);
}

void on_read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info *) {
  State &s = state_of(req);
  if (!known(s, ino) || ino == FUSE_ROOT_ID) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    if (!s.released) {
      if (s.waiting.empty()) s.next_answer = std::max(s.next_answer, Clock::now() + s.pause);
      s.waiting.push_back(State::Request{req, ino, size, off});
      return;
    }
  }
  fuse_reply_err(req, EIO);
}

// Answers the requests due now (all of them, with an error, once released); how long until the
// next is due (-1: none is).
int answer_due(State &s) {
  std::vector<State::Request> failed;
  std::optional<State::Request> answered;
  int timeout = -1;
  {
    std::lock_guard lock(s.mutex);
    if (s.released) {
      failed.assign(s.waiting.begin(), s.waiting.end());
      s.waiting.clear();
    } else if (s.reads == StallingStorage::Reads::slowly && !s.waiting.empty()) {
      const auto now = Clock::now();
      if (now >= s.next_answer) {
        answered = s.waiting.front();
        s.waiting.pop_front();
        s.next_answer = now + s.pause;
      }
      if (!s.waiting.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(s.next_answer - now);
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
    }
  }
  for (const State::Request &r : failed)
    fuse_reply_err(r.req, EIO);
  if (answered) {
    const std::string &bytes = s.contents[answered->ino - 2];
    const std::size_t from = std::min(bytes.size(), static_cast<std::size_t>(answered->off));
    fuse_reply_buf(answered->req, bytes.data() + from,
                   std::min(answered->size, bytes.size() - from));
    if (timeout < 0) timeout = 0; // another may have come meanwhile
  }
  return timeout;
}

void serve(State &s) {
  fuse_buf buf{};
  pollfd fds[2] = {{fuse_session_fd(s.session), POLLIN, 0}, {s.wake, POLLIN, 0}};
  for (;;) {
    const int timeout = answer_due(s);
    {
      std::lock_guard lock(s.mutex);
      if (s.stopping && s.waiting.empty()) break;
    }
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(s.wake, &count, sizeof count);
    }
    if (fds[0].revents == 0) continue;
    const int got = fuse_session_receive_buf(s.session, &buf);
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got <= 0) break; // unmounted
    fuse_session_process_buf(s.session, &buf);
  }
  std::free(buf.mem);
}

} // namespace stalling_storage

StallingStorage::StallingStorage(std::filesystem::path folder,
                                 std::map<std::string, std::string> files, Reads reads, Waits waits,
                                 std::chrono::milliseconds pause)
    : folder_(std::move(folder)), state_(std::make_unique<State>()) {
  State &s = *state_;
  for (auto &[name, bytes] : files) {
    s.names.push_back(name);
    s.contents.push_back(std::move(bytes));
  }
  s.reads = reads;
  s.waits = waits;
  s.pause = pause;
  std::filesystem::create_directories(folder_);
  if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
    s.why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return;
  } else {
    ::close(fd);
  }
  fuse_lowlevel_ops ops{};
  ops.init = stalling_storage::on_init;
  ops.lookup = stalling_storage::on_lookup;
  ops.getattr = stalling_storage::on_getattr;
  ops.read = stalling_storage::on_read;
  // A request of one page at most (the kernel takes the mount's word for it).
  const char *arguments[] = {"stalling-storage", "-o", "max_read=4096"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(arguments));
  s.session = fuse_session_new(&args, &ops, sizeof ops, &s);
  fuse_opt_free_args(&args);
  if (s.session == nullptr) {
    s.why = "libfuse made no session (it said why on standard error)";
    return;
  }
  if (fuse_session_mount(s.session, folder_.c_str()) != 0) {
    fuse_session_destroy(s.session);
    s.session = nullptr;
    s.why = "the FUSE mount on " + folder_.string() +
            " was refused (libfuse said why on standard error)";
    return;
  }
  // Never blocked in a read: a request whose reader was killed before it was taken is gone.
  const int device = fuse_session_fd(s.session);
  ::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK);
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.loop = std::thread([&s] { stalling_storage::serve(s); });
}

StallingStorage::~StallingStorage() {
  State &s = *state_;
  if (s.session == nullptr) return;
  {
    std::lock_guard lock(s.mutex);
    s.released = true;
    s.stopping = true;
  }
  s.poke();
  s.loop.join();
  // Closes its end first, which ends every request still on its way, then unmounts lazily.
  fuse_session_unmount(s.session);
  fuse_session_destroy(s.session);
  ::close(s.wake);
}

bool StallingStorage::mounted() const { return state_->session != nullptr; }

const std::string &StallingStorage::why() const { return state_->why; }

std::filesystem::path StallingStorage::path(const std::string &name) const {
  return folder_ / name;
}

std::size_t StallingStorage::unanswered() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

void StallingStorage::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->poke();
}

} // namespace terminal_host::test
