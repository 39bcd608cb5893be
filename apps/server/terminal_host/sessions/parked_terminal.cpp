/*
 * Turns a live emulator into a compressed checkpoint with some state kept beside it, and builds a
 * new emulator from the two. Separately, TrimRequest limits malloc_trim calls: ask sets a
 * deadline, honour trims once it has passed, and the shared trim_pending mark lets one request at
 * a time hold such a deadline. give_back_unused_stack returns stack pages below the calling
 * thread's frames to the kernel.
 */
#include "apps/server/terminal_host/sessions/parked_terminal.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zstd.h>

namespace terminal_host::sessions {

using terminal_engine::Emulator;

namespace {

// The host-wide mark of a pending trim.
std::atomic<bool> trim_pending{false};

} // namespace

core::Result<ParkedTerminal> ParkedTerminal::park(Emulator &emulator) {
  auto snapshot = emulator.snapshot_inner(true, false);
  if (!snapshot.ok()) return std::move(snapshot).error().context("checkpoint a quiet terminal");
  if (!snapshot->checkpoint) return core::Error("a quiet terminal gave no checkpoint");
  const std::string &text = *snapshot->checkpoint;
  ParkedTerminal parked;
  parked.compressed_.resize(ZSTD_compressBound(text.size()));
  // The buffer has zstd's worst-case size, so compression cannot run out of room; the length
  // written then cuts it down. text_bytes_ is kept because checkpoint() sizes its buffer by it and
  // checks the result against it.
  const std::size_t written =
      ZSTD_compress(parked.compressed_.data(), parked.compressed_.size(), text.data(), text.size(), 1);
  if (ZSTD_isError(written)) {
    return core::make_error("compress a parked checkpoint: {}", ZSTD_getErrorName(written));
  }
  parked.compressed_.resize(written);
  parked.compressed_.shrink_to_fit();
  parked.text_bytes_ = text.size();
  parked.size_ = emulator.size();
  parked.title_ = snapshot->title;
  parked.program_status_ = emulator.program_status();
  parked.color_origins_ = snapshot->color_origins;
  parked.continuation_ = emulator.continuation();
  return parked;
}

core::Result<std::shared_ptr<const std::string>> ParkedTerminal::checkpoint() const {
  std::string text(text_bytes_, '\0');
  const std::size_t read =
      ZSTD_decompress(text.data(), text.size(), compressed_.data(), compressed_.size());
  if (ZSTD_isError(read) || read != text_bytes_) {
    return core::Error("a parked checkpoint is damaged");
  }
  return std::make_shared<const std::string>(std::move(text));
}

core::Result<Emulator> ParkedTerminal::restore() const {
  auto text = TRY(checkpoint());
  auto emulator = TRY(Emulator::new_with_scrollback(size_, terminal_engine::kScrollbackBytes));
  TRY(emulator.restore_checkpoint(*text, size_));
  // Fed as an OSC 2 title sequence, and just when the restored checkpoint has not brought the same
  // title back.
  if (!title_.empty() && emulator.terminal().title() != title_) {
    emulator.feed("\x1b]2;" + title_ + "\x07");
  }
  if (program_status_) TRY(emulator.restore_program_status(program_status_));
  if (color_origins_) TRY(emulator.restore_color_origins(*color_origins_));
  if (!continuation_.empty()) TRY(emulator.restore_continuation(continuation_));
  return emulator;
}

TrimRequest &TrimRequest::operator=(TrimRequest &&other) noexcept {
  if (this != &other) {
    if (deadline_) trim_now();
    deadline_ = std::exchange(other.deadline_, {});
  }
  return *this;
}

TrimRequest::~TrimRequest() {
  // A pending trim is run, not dropped: otherwise trim_pending would stay set and ask would refuse
  // all later requests.
  if (deadline_) trim_now();
}

TrimRequest TrimRequest::asked() {
  TrimRequest request;
  request.ask();
  return request;
}

void TrimRequest::ask() {
  // The exchange is reached only without a deadline of its own; if it gives true, another request
  // holds the mark and this one stays without.
  if (deadline_ || trim_pending.exchange(true)) return;
  deadline_ = std::chrono::steady_clock::now() + kDelay;
}

bool TrimRequest::honour(Instant now) {
  if (!deadline_ || now < *deadline_) return false;
  trim_now();
  return true;
}

void TrimRequest::trim_now() {
  deadline_.reset();
  // Cleared before the trim, so an ask made while it runs can schedule another.
  trim_pending.store(false);
  ::malloc_trim(0);
}

void give_back_unused_stack() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void *base = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attributes, &base, &size) == 0 && base;
  ::pthread_attr_destroy(&attributes);
  if (!known) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const char marker = 0;
  const auto here = reinterpret_cast<std::uintptr_t>(&marker);
  const auto low = (reinterpret_cast<std::uintptr_t>(base) + page - 1) & ~(page - 1);
  // The stack grows down, and discarded pages read back as zeros, so 8192 bytes below `marker` are
  // spared for the calls still to come. With 4096-byte pages, `low` 0x10000 and `here` 0x18a40,
  // `high` is 0x16000 and 0x6000 bytes go back. This check also keeps the subtraction from passing
  // below `low`.
  if (here < low + 8192) return;
  const auto high = (here - 8192) & ~(page - 1);
  if (high > low) ::madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTNEED);
}

} // namespace terminal_host::sessions
