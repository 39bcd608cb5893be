/*
 * Turns raw terminal output into shell-command and progress signals with a four-state byte
 * machine. scan() walks each chunk, gathers the body between ESC ] and its terminator (BEL or ESC
 * \), then has end() parse it and push() queue what it recognises until take() drains the queue.
 * State, body and overflow flag outlive a call, so chunks must arrive in output order for a
 * sequence split between them to be put together again.
 */
#include "terminal-engine/signals.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

#include "core/text/fit_text.h"

namespace terminal_engine {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;

// A decimal number: an optional sign and at least one digit, nothing else, within T.
template <class T> std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars stops quietly at the first non-digit, so "12a" must be refused here; a bare sign or
  // "+-5" fails too.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t magnitude = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), magnitude).ec != std::errc())
    return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<T>(magnitude);
  }
  // The lowest value's magnitude is one above kMax: for int32_t, "-2147483648" passes and
  // "-2147483649" does not.
  if constexpr (std::is_signed_v<T>) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<T>(-static_cast<std::int64_t>(magnitude));
  }
  // An unsigned T takes no minus sign, not even in "-0".
  return std::nullopt;
}

// Empty fields are kept and the result has at least one: "9;4;" gives "9", "4" and "". The views
// point into body's storage.
std::vector<std::string_view> split_fields(std::string_view body) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t semi = body.find(';');
    fields.push_back(body.substr(0, semi));
    if (semi == std::string_view::npos) return fields;
    body.remove_prefix(semi + 1);
  }
}

} // namespace

std::optional<signals::Signal> signals::progress(std::string_view state,
                                                 std::optional<std::string_view> percent_field) {
  std::optional<std::uint8_t> percent;
  if (percent_field) {
    // An unreadable percent counts as absent. The clamp comes before the narrowing, as 300 would
    // otherwise wrap to 44 instead of giving 100.
    if (const auto value = parse_decimal<std::uint32_t>(*percent_field))
      percent = static_cast<std::uint8_t>(std::min<std::uint32_t>(*value, 100));
  }
  if (state.empty()) state = "0";
  if (state.size() != 1) return std::nullopt;
  using core::terminal::TerminalProgress;
  // Only state 1 turns a missing percent into 0; states 2 and 4 pass it on as missing, and 3 drops
  // even a given one.
  switch (state.front()) {
  case '0':
    return Progress{};
  case '1':
    return Progress{TerminalProgress{percent.value_or(0), false}};
  case '2':
    return Progress{TerminalProgress{percent, true}};
  case '3':
    return Progress{TerminalProgress{std::nullopt, false}};
  case '4':
    return Progress{TerminalProgress{percent, false}};
  default:
    return std::nullopt;
  }
}

void SignalScanner::start_body() {
  body_.clear();
  body_overflowed_ = false;
  state_ = State::Body;
}

void SignalScanner::append_body(std::string_view bytes) {
  // body_ never grows past kMaxBody, so this cannot wrap. Exactly 64 bytes still fit; the 65th
  // sets the overflow flag.
  const std::size_t room = kMaxBody - body_.size();
  if (bytes.size() > room) body_overflowed_ = true;
  body_.append(bytes.substr(0, std::min(room, bytes.size())));
}

void SignalScanner::scan(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
    case State::Ground: {
      const std::size_t at = bytes.find("\x1b]");
      if (at == std::string_view::npos) {
        // A last ESC may be the first half of a split ESC ], so it is remembered for the next
        // chunk.
        if (bytes.back() == kEsc) state_ = State::Escape;
        return;
      }
      start_body();
      bytes.remove_prefix(at + 2);
      break;
    }
    case State::Escape:
    // Only an ESC inside a body can end it with a backslash. Any other byte abandons the body,
    // though ] opens a new one and a further ESC may still lead to one.
    case State::BodyEscape: {
      const char c = bytes.front();
      bytes.remove_prefix(1);
      if (state_ == State::BodyEscape && c == '\\') {
        end();
        state_ = State::Ground;
      } else if (c == kEsc) {
        state_ = State::Escape;
      } else if (c == ']') {
        start_body();
      } else {
        state_ = State::Ground;
      }
      break;
    }
    case State::Body: {
      const std::size_t at = bytes.find_first_of("\x07\x1b");
      append_body(bytes.substr(0, at));
      // No terminator yet: the state stays Body and the next chunk is appended.
      if (at == std::string_view::npos) return;
      if (bytes[at] == kBel) {
        end();
        state_ = State::Ground;
      } else {
        state_ = State::BodyEscape;
      }
      bytes.remove_prefix(at + 1);
      break;
    }
    }
  }
}

void SignalScanner::end() {
  // An overflowed body is dropped whole, since its cut fields could read as different values. Four
  // bytes is the shorter prefix's length.
  if (body_overflowed_ || body_.size() < 4) return;
  const std::string_view body = body_;
  // Both prefixes hold a semicolon, which guarantees that fields[1] exists below.
  if (!body.starts_with("9;4;") && !body.starts_with("133;")) return;
  if (!core::is_valid_utf8(body)) return;
  const std::vector<std::string_view> fields = split_fields(body);
  if (fields[0] == "133") {
    if (fields[1].size() != 1) return;
    if (fields[1] == "C") {
      push(signals::CommandStarted{});
    } else if (fields[1] == "D") {
      std::optional<std::int32_t> code;
      // "133;D;1" gives code 1; "133;D" and "133;D;x" still report the end, without a code.
      if (fields.size() > 2) code = parse_decimal<std::int32_t>(fields[2]);
      push(signals::CommandEnded{code});
    }
    return;
  }
  const std::string_view state = fields.size() > 2 ? fields[2] : std::string_view("0");
  std::optional<std::string_view> percent;
  if (fields.size() > 3) percent = fields[3];
  if (auto signal = signals::progress(state, percent)) push(*signal);
}

void SignalScanner::push(signals::Signal signal) {
  // A full queue loses its oldest signal, so the latest state survives when take() is late.
  if (queue_.size() >= kMaxQueue) queue_.pop_front();
  queue_.push_back(signal);
}

std::vector<signals::Signal> SignalScanner::take() {
  std::vector<signals::Signal> out(queue_.begin(), queue_.end());
  queue_.clear();
  return out;
}

} // namespace terminal_engine
