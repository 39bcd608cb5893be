#pragma once
// The stream continuation: the tail of the output that the parser is still holding (an
// unfinished escape sequence or UTF-8 character). Saved beside a checkpoint and fed back after
// its replay, it lets the next live output complete the sequence as if nothing had happened.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "terminal-engine/vt/parser.h"

namespace vt {

class ContinuationTracker {
 public:
  // 0 switches tracking off. Switching it on while a sequence is already under way marks the
  // continuation unusable until the stream returns to the ground state.
  void set_limit(size_t limit, const Parser& parser);
  size_t limit() const { return limit_; }

  // After every write: `parser` has processed `data` whole.
  void after_write(const uint8_t* data, size_t len, const Parser& parser);

  // The bytes to feed back, with controls that were executed in the middle of the sequence
  // left out; nullopt while tracking is off or the sequence outgrew the limit.
  std::optional<std::string> bytes() const;
  // The sequence under way outgrew the limit (or began before tracking did).
  bool overflowed() const { return limit_ != 0 && overflowed_; }
  // The parser was resumed inside a sequence whose beginning is not held.
  void mark_overflowed();

 private:
  void restart(const uint8_t* from, size_t len);
  void append(const uint8_t* data, size_t len);

  size_t limit_ = 0;
  std::string buffer_;
  bool overflowed_ = false;
};

}  // namespace vt
