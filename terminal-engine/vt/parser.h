#pragma once
// The DEC/ANSI escape-sequence state machine (after the VT500 state diagram), driven by one
// constexpr transition table, with UTF-8 decoding in the ground state. All of its state lives in
// the object, so input may be split at any byte: a sequence split over two writes arrives whole.
//
// The handler is a template parameter so that the hot calls inline:
//   print(char32_t), print_ascii(const uint8_t*, size_t), execute(uint8_t),
//   esc_dispatch(const Sequence&), csi_dispatch(const Sequence&),
//   osc_dispatch(std::string_view, bool bel_terminated),
//   dcs_hook(const Sequence&), dcs_put(uint8_t), dcs_unhook(),
//   apc_start(), apc_put(uint8_t), apc_end().
// and, optionally, sgr(const SgrBytes&) for a whole "CSI params m" read in one piece (see below).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vt {

enum class ParserState : uint8_t {
  ground,
  escape,
  escape_intermediate,
  csi_entry,
  csi_param,
  csi_intermediate,
  csi_ignore,
  dcs_entry,
  dcs_param,
  dcs_intermediate,
  dcs_passthrough,
  dcs_ignore,
  osc_string,
  sos_pm_string,
  apc_string,
  count
};

// An unfinished sequence too long to carry over whole, named by the end its rest is read up to:
// a control sequence's final byte, an OSC string's BEL or ST, the ST of any other string (DCS,
// SOS, PM, APC). A parser resumed inside one drops it: nothing of it is dispatched or printed.
enum class DroppedSequence : uint8_t { control, osc, string };

// Parameters of one CSI or DCS sequence. A parameter introduced by ':' is a sub-parameter of the
// one before it (SGR 38:2::r:g:b, 4:3).
struct Params {
  static constexpr size_t kMax = 32;
  std::array<uint16_t, kMax> values{};
  uint32_t colon = 0;  // bit i: parameter i was introduced by ':'
  uint8_t count = 0;

  uint16_t operator[](size_t i) const { return i < count ? values[i] : 0; }
  // The parameter, or `def` when absent or zero.
  uint16_t get(size_t i, uint16_t def) const {
    uint16_t v = (*this)[i];
    return v == 0 ? def : v;
  }
  bool is_sub(size_t i) const { return i < count && ((colon >> i) & 1); }
};

struct Sequence {
  Params params;
  uint8_t prefix = 0;  // private marker: '?', '>', '<', '=' or 0
  std::array<uint8_t, 2> intermediates{};
  uint8_t intermediate_count = 0;
  uint8_t final = 0;

  uint8_t intermediate() const { return intermediate_count ? intermediates[0] : 0; }
};

// The parameter bytes of a "CSI params m" sequence (no private marker, no intermediates) that
// lay whole in one write, zero-padded: programs that colour every cell send a few such
// sequences over and over, and a handler may keep what one did under its bytes instead of
// reading its parameters again. Longer sequences take the usual way.
struct SgrBytes {
  static constexpr size_t kMax = 31;
  alignas(16) std::array<uint8_t, 32> bytes;  // zero from `len` on
  uint8_t len = 0;
};

// Reads parameter bytes ('0'-'9', ';', ':') from p as the state machine does: values saturate
// at 65535, parameters past Params::kMax are read and dropped. Returns the first other byte.
// Nothing is read when p holds no parameter byte (params.count is then 0).
inline const uint8_t* read_params(const uint8_t* p, const uint8_t* end, Params& params) {
  params.count = 0;
  params.colon = 0;
  if (p == end || *p < 0x30 || *p > 0x3B) return p;
  uint32_t count = 1, colon = 0, v = 0;
  for (; p < end; ++p) {
    const uint32_t digit = static_cast<uint32_t>(*p) - '0';
    if (digit <= 9) {
      // The saturation is a branch, not a select: it stays off the chain of digits.
      v = v * 10 + digit;
      if (v > 65535) [[unlikely]]
        v = 65535;
      continue;
    }
    const uint8_t b = *p;
    if (b != ';' && b != ':') break;
    if (count == Params::kMax) {
      // Parameters past the last one kept are read and dropped.
      while (p < end && (static_cast<unsigned>(*p - '0') <= 9 || *p == ';' || *p == ':')) ++p;
      break;
    }
    params.values[count - 1] = static_cast<uint16_t>(v);
    v = 0;
    if (b == ':') colon |= 1u << count;
    ++count;
  }
  params.values[count - 1] = static_cast<uint16_t>(v);
  params.count = static_cast<uint8_t>(count);
  params.colon = colon;
  return p;
}

// read_params() for n bytes that are all parameter bytes ('0'-'9', ';', ':'), as found by a
// scan for their extent: nothing else needs to be looked for.
inline void read_param_bytes(const uint8_t* p, size_t n, Params& params) {
  if (n == 0) {
    params.count = 0;
    params.colon = 0;
    return;
  }
  uint32_t count = 0, colon = 0, v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t digit = static_cast<uint32_t>(p[i]) - '0';
    if (digit <= 9) {
      v = v * 10 + digit;
      if (v > 65535) [[unlikely]]
        v = 65535;
      continue;
    }
    if (count + 1 == Params::kMax) break;  // parameters past the last one kept are dropped
    params.values[count++] = static_cast<uint16_t>(v);
    v = 0;
    colon |= static_cast<uint32_t>(digit == ':' - '0') << count;
  }
  params.values[count] = static_cast<uint16_t>(v);
  params.count = static_cast<uint8_t>(count + 1);
  params.colon = colon;
}

namespace parser_detail {

enum class Action : uint8_t {
  none,
  ignore,
  print,
  execute,
  collect,
  param,
  esc_dispatch,
  csi_dispatch,
  hook,
  put,
  osc_put,
  apc_put,
};

struct Transition {
  Action action = Action::none;
  ParserState next = ParserState::ground;
};

using Table = std::array<std::array<Transition, 256>, static_cast<size_t>(ParserState::count)>;

constexpr Table build_table() {
  Table t{};
  using S = ParserState;
  using A = Action;
  auto set = [&](S s, int lo, int hi, A a, S next) {
    for (int b = lo; b <= hi; ++b) t[static_cast<size_t>(s)][b] = {a, next};
  };
  auto stay = [&](S s, int lo, int hi, A a) { set(s, lo, hi, a, s); };
  auto c0 = [&](S s, A a) {
    stay(s, 0x00, 0x17, a);
    stay(s, 0x19, 0x19, a);
    stay(s, 0x1C, 0x1F, a);
  };
  for (size_t si = 0; si < static_cast<size_t>(S::count); ++si) {
    auto s = static_cast<S>(si);
    stay(s, 0x00, 0xFF, A::ignore);
  }

  stay(S::ground, 0x20, 0x7E, A::print);
  c0(S::ground, A::execute);
  stay(S::ground, 0x80, 0xFF, A::print);

  c0(S::escape, A::execute);
  set(S::escape, 0x20, 0x2F, A::collect, S::escape_intermediate);
  set(S::escape, 0x30, 0x7E, A::esc_dispatch, S::ground);
  set(S::escape, '[', '[', A::none, S::csi_entry);
  set(S::escape, ']', ']', A::none, S::osc_string);
  set(S::escape, 'P', 'P', A::none, S::dcs_entry);
  set(S::escape, 'X', 'X', A::none, S::sos_pm_string);
  set(S::escape, '^', '^', A::none, S::sos_pm_string);
  set(S::escape, '_', '_', A::none, S::apc_string);

  c0(S::escape_intermediate, A::execute);
  stay(S::escape_intermediate, 0x20, 0x2F, A::collect);
  set(S::escape_intermediate, 0x30, 0x7E, A::esc_dispatch, S::ground);

  c0(S::csi_entry, A::execute);
  set(S::csi_entry, 0x20, 0x2F, A::collect, S::csi_intermediate);
  set(S::csi_entry, 0x30, 0x3B, A::param, S::csi_param);
  set(S::csi_entry, 0x3C, 0x3F, A::collect, S::csi_param);
  set(S::csi_entry, 0x40, 0x7E, A::csi_dispatch, S::ground);

  c0(S::csi_param, A::execute);
  stay(S::csi_param, 0x30, 0x3B, A::param);
  set(S::csi_param, 0x3C, 0x3F, A::none, S::csi_ignore);
  set(S::csi_param, 0x20, 0x2F, A::collect, S::csi_intermediate);
  set(S::csi_param, 0x40, 0x7E, A::csi_dispatch, S::ground);

  c0(S::csi_intermediate, A::execute);
  stay(S::csi_intermediate, 0x20, 0x2F, A::collect);
  set(S::csi_intermediate, 0x30, 0x3F, A::none, S::csi_ignore);
  set(S::csi_intermediate, 0x40, 0x7E, A::csi_dispatch, S::ground);

  c0(S::csi_ignore, A::execute);
  set(S::csi_ignore, 0x40, 0x7E, A::none, S::ground);

  set(S::dcs_entry, 0x20, 0x2F, A::collect, S::dcs_intermediate);
  set(S::dcs_entry, 0x30, 0x3B, A::param, S::dcs_param);
  set(S::dcs_entry, 0x3C, 0x3F, A::collect, S::dcs_param);
  set(S::dcs_entry, 0x40, 0x7E, A::hook, S::dcs_passthrough);

  stay(S::dcs_param, 0x30, 0x3B, A::param);
  set(S::dcs_param, 0x3C, 0x3F, A::none, S::dcs_ignore);
  set(S::dcs_param, 0x20, 0x2F, A::collect, S::dcs_intermediate);
  set(S::dcs_param, 0x40, 0x7E, A::hook, S::dcs_passthrough);

  stay(S::dcs_intermediate, 0x20, 0x2F, A::collect);
  set(S::dcs_intermediate, 0x30, 0x3F, A::none, S::dcs_ignore);
  set(S::dcs_intermediate, 0x40, 0x7E, A::hook, S::dcs_passthrough);

  c0(S::dcs_passthrough, A::put);
  stay(S::dcs_passthrough, 0x20, 0x7E, A::put);
  stay(S::dcs_passthrough, 0x80, 0xFF, A::put);

  stay(S::osc_string, 0x20, 0xFF, A::osc_put);

  stay(S::apc_string, 0x20, 0xFF, A::apc_put);

  // Anywhere: CAN and SUB abort, ESC starts a new sequence.
  for (size_t si = 0; si < static_cast<size_t>(S::count); ++si) {
    auto s = static_cast<S>(si);
    set(s, 0x18, 0x18, A::execute, S::ground);
    set(s, 0x1A, 0x1A, A::execute, S::ground);
    set(s, 0x1B, 0x1B, A::none, S::escape);
  }
  // A string's own terminator: BEL ends OSC (xterm); the others end with ST (ESC \).
  set(S::osc_string, 0x07, 0x07, A::none, S::ground);
  return t;
}

inline constexpr Table kTable = build_table();

}  // namespace parser_detail

class Parser {
 public:
  static constexpr size_t kMaxOscBytes = 1 << 20;

  ParserState state() const { return state_; }
  bool in_ground() const { return state_ == ParserState::ground; }
  // A UTF-8 character has been started but not finished.
  bool utf8_pending() const { return utf8_need_ != 0; }
  // What the buffer for a string's payload (titles, links, clipboard writes) holds now.
  size_t string_capacity() const { return osc_.capacity(); }
  void reset() {
    state_ = ParserState::ground;
    utf8_need_ = 0;
    release_osc();
  }

  // The sequence under way as a parser resumed inside it would drop its rest; none in the
  // ground state, nor after a bare ESC or its intermediates (the next byte may end them).
  std::optional<DroppedSequence> dropped_kind() const {
    switch (state_) {
      case ParserState::csi_entry:
      case ParserState::csi_param:
      case ParserState::csi_intermediate:
      case ParserState::csi_ignore:
        return DroppedSequence::control;
      case ParserState::osc_string:
        return DroppedSequence::osc;
      case ParserState::dcs_entry:
      case ParserState::dcs_param:
      case ParserState::dcs_intermediate:
      case ParserState::dcs_passthrough:
      case ParserState::dcs_ignore:
      case ParserState::sos_pm_string:
      case ParserState::apc_string:
        return DroppedSequence::string;
      default:
        return std::nullopt;
    }
  }

  // Goes on inside a sequence whose beginning this parser never read: its rest is read up to
  // its end and dropped. From the ground state; the handler hears nothing of it.
  void resume_dropped(DroppedSequence kind) {
    reset();
    switch (kind) {
      case DroppedSequence::control:
        state_ = ParserState::csi_ignore;
        break;
      case DroppedSequence::osc:
        state_ = ParserState::osc_string;
        osc_overflow_ = true;  // taken as one that outgrew its cap: never dispatched
        break;
      case DroppedSequence::string:
        state_ = ParserState::sos_pm_string;  // read to its ST, like a DCS nobody hooked
        break;
    }
  }

  template <class H>
  void feed(const uint8_t* p, size_t n, H& h) {
    const uint8_t* end = p + n;
    while (p < end) {
      if (state_ == ParserState::ground && utf8_need_ == 0) {
        p = ground_run(p, end, h);
        if (p == end) break;
      } else if (state_ == ParserState::osc_string) [[unlikely]] {
        p = osc_run(p, end);
        if (p == end) break;
      }
      step(*p++, h);
    }
  }

  // One byte through the state machine. Returns whether the byte produced any action of the
  // handler (a print, execute, dispatch or string event).
  template <class H>
  bool step(uint8_t b, H& h) {
    using parser_detail::Action;
    if (state_ == ParserState::ground) {
      if (b >= 0x80 || utf8_need_ != 0) return decode_utf8(b, h);
    }
    const auto& tr = parser_detail::kTable[static_cast<size_t>(state_)][b];
    ParserState next = tr.next;
    bool acted = false;
    if (next != state_) acted |= leave(b, next, h);
    switch (tr.action) {
      case Action::none:
      case Action::ignore:
        break;
      case Action::print:
        h.print(static_cast<char32_t>(b));
        acted = true;
        break;
      case Action::execute:
        h.execute(b);
        acted = true;
        break;
      case Action::collect:
        if (b >= 0x3C && b <= 0x3F) {
          seq_.prefix = b;
        } else if (seq_.intermediate_count < seq_.intermediates.size()) {
          seq_.intermediates[seq_.intermediate_count++] = b;
        }
        break;
      case Action::param:
        add_param(b);
        break;
      case Action::esc_dispatch:
        seq_.final = b;
        h.esc_dispatch(seq_);
        acted = true;
        break;
      case Action::csi_dispatch:
        seq_.final = b;
        h.csi_dispatch(seq_);
        acted = true;
        break;
      case Action::hook:
        seq_.final = b;
        h.dcs_hook(seq_);
        acted = true;
        break;
      case Action::put:
        h.dcs_put(b);
        acted = true;
        break;
      case Action::osc_put:
        put_osc(&b, 1);
        break;
      case Action::apc_put:
        h.apc_put(b);
        acted = true;
        break;
    }
    if (next != state_) acted |= enter(b, next, h);
    return acted;
  }

 private:
  // The string helpers below stay out of line: inlined, they grow feed, step and leave past
  // what the compiler inlines into the ground state's loop, and ordinary output pays for it.

  // The body of an OSC string (a link, a title) is taken a run at a time, not byte by byte
  // through the state machine: every byte from 0x20 on is part of it. Returns the first byte
  // that is not (or `end`).
  [[gnu::noinline]] const uint8_t* osc_run(const uint8_t* p, const uint8_t* end) {
    const uint8_t* run = p;
    while (p < end && *p >= 0x20) ++p;
    put_osc(run, static_cast<size_t>(p - run));
    return p;
  }

  // What osc_put does for each of n bytes: kept up to the cap, past it the string is dropped.
  [[gnu::noinline]] void put_osc(const uint8_t* p, size_t n) {
    if (osc_overflow_) return;  // a string being dropped keeps nothing more
    const size_t take = std::min(n, kMaxOscBytes - std::min(osc_.size(), kMaxOscBytes));
    osc_.append(reinterpret_cast<const char*>(p), take);
    if (take < n) osc_overflow_ = true;
  }

  // Empties the string buffer; one that a long string grew is given back, not kept for good.
  [[gnu::noinline]] void release_osc() {
    if (osc_.capacity() > kKeptOscBytes) {
      std::string().swap(osc_);  // assigning an empty string would keep the capacity
    } else {
      osc_.clear();
    }
    osc_overflow_ = false;
  }
  // Enough for the longest link taken (8 KiB of URI, its id and parameters): a screen of them
  // reuses one buffer instead of growing and freeing one for each.
  static constexpr size_t kKeptOscBytes = 16384;

  // Leaving an OSC string: hands it over (unless it overflowed) and empties the buffer.
  template <class H>
  [[gnu::noinline]] void finish_osc(uint8_t b, H& h) {
    if (!osc_overflow_) h.osc_dispatch(std::string_view(osc_), b == 0x07);
    release_osc();
  }

  template <class H>
  bool leave(uint8_t b, ParserState next, H& h) {
    switch (state_) {
      case ParserState::osc_string:
        finish_osc(b, h);
        return true;
      case ParserState::dcs_passthrough:
        h.dcs_unhook();
        return true;
      case ParserState::apc_string:
        h.apc_end();
        return true;
      default:
        return false;
    }
  }

  template <class H>
  bool enter(uint8_t, ParserState next, H& h) {
    state_ = next;
    switch (next) {
      case ParserState::escape:
      case ParserState::csi_entry:
      case ParserState::dcs_entry:
        seq_.params.count = 0;
        seq_.params.colon = 0;
        seq_.prefix = 0;
        seq_.intermediate_count = 0;
        param_started_ = false;
        overflow_params_ = false;
        return false;
      case ParserState::apc_string:
        h.apc_start();
        return true;
      default:
        return false;
    }
  }

  // The ground state's common input, read without the state machine: runs of printable ASCII go
  // to the handler in one call, C0 controls other than the three that change state execute
  // directly, whole CSI sequences are dispatched. Returns where the state machine must take over
  // (or `end`); the parser is still in the ground state there.
  template <class H>
  const uint8_t* ground_run(const uint8_t* p, const uint8_t* end, H& h) {
    while (p < end) {
      const uint8_t* run = p;
      while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
      if (p != run) {
        h.print_ascii(run, static_cast<size_t>(p - run));
        if (p == end) break;
      }
      const uint8_t b = *p;
      // C0 controls but ESC, CAN and SUB.
      constexpr uint32_t kExecuted = ~((1u << 0x1B) | (1u << 0x18) | (1u << 0x1A));
      if (b < 0x20 && ((kExecuted >> b) & 1)) {
        if constexpr (requires { h.line_run(p, end); }) {
          if (b == '\n' || b == '\r') {
            p = h.line_run(p, end);  // reads at least this byte and stays in the ground state
            continue;
          }
        }
        h.execute(b);
        ++p;
        continue;
      }
      if (b == 0x1B && end - p > 2 && p[1] == '[') {
        if (const uint8_t* next = whole_csi(p + 2, end, h)) {
          p = next;
          continue;
        }
      }
      if (b >= 0xC2) {
        if (const uint8_t* next = whole_utf8(p, end, h)) {
          p = next;
          continue;
        }
      }
      break;
    }
    return p;
  }

  // A well-formed UTF-8 character that lies whole in [p, end), printed; nullptr (nothing
  // printed) for anything else, which decode_utf8() then reads byte by byte.
  template <class H>
  const uint8_t* whole_utf8(const uint8_t* p, const uint8_t* end, H& h) {
    const uint8_t b = p[0];
    auto cont = [](uint8_t c) { return (c & 0xC0) == 0x80; };
    if (b <= 0xDF) {
      if (end - p < 2 || !cont(p[1])) return nullptr;
      h.print(static_cast<char32_t>(((b & 0x1F) << 6) | (p[1] & 0x3F)));
      return p + 2;
    }
    if (b <= 0xEF) {
      if (end - p < 3 || !cont(p[1]) || !cont(p[2])) return nullptr;
      if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] > 0x9F)) return nullptr;
      h.print(static_cast<char32_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)));
      return p + 3;
    }
    if (b <= 0xF4) {
      if (end - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return nullptr;
      if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F)) return nullptr;
      h.print(static_cast<char32_t>(((b & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                    ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)));
      return p + 4;
    }
    return nullptr;
  }

  // A CSI sequence of the usual shape (private marker, parameters, intermediates, final) that
  // lies whole in [p, end), read in one loop and dispatched exactly as the state machine would.
  // Returns where the sequence ends, or nullptr (nothing dispatched) for anything else: a split
  // sequence, a control inside it, an ignored form. The state machine then reads it from its ESC.
  template <class H>
  const uint8_t* whole_csi(const uint8_t* p, const uint8_t* end, H& h) {
    if constexpr (requires { h.cursor_position(uint16_t{}, uint16_t{}); }) {
      // "row;col H" of up to three digits each comes before every cell of programs that paint
      // the screen at random: read by hand, without finding the parameters' extent first.
      // Tried only when an 'H' is among the next eight bytes (one test of all of them at once):
      // other sequences, SGR above all, pass on at the cost of a few instructions.
      constexpr uint64_t kOnes = 0x0101010101010101ull;
      auto has_final_h = [p] {
        uint64_t w;
        std::memcpy(&w, p, 8);
        w ^= kOnes * 'H';
        return ((w - kOnes) & ~w & (kOnes << 7)) != 0;
      };
      if (end - p >= 8 && has_final_h()) {
        const uint8_t* q = p;
        auto number = [&q] {
          uint32_t v = 0;
          for (int i = 0; i < 3; ++i) {
            const uint32_t d = static_cast<uint32_t>(*q) - '0';
            if (d > 9) break;
            v = v * 10 + d;
            ++q;
          }
          return static_cast<uint16_t>(v);
        };
        const uint16_t row = number();
        if (*q == ';') {
          ++q;
          const uint16_t col = number();
          if (*q == 'H') {
            h.cursor_position(row, col);
            return q + 1;
          }
        }
      }
    }
    Sequence& s = seq_;
    s.prefix = 0;
    s.intermediate_count = 0;
#if defined(__SSE2__)
    if (end - p >= 32) {
      // Two loads find the end of the parameters: the usual sequence (parameters and a final
      // byte) is then read without looking for its end byte by byte.
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      const __m128i zero_char = _mm_set1_epi8(0x30), last = _mm_set1_epi8(0x3B - 0x30);
      auto params = [&](__m128i v) {
        const __m128i t = _mm_sub_epi8(v, zero_char);
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, last), t)));
      };
      const uint32_t in = params(a) | (params(b) << 16);
      if (in != ~0u) {
        const auto n = static_cast<size_t>(__builtin_ctz(~in));
        const uint8_t final = p[n];
        if constexpr (requires(const SgrBytes& k) { h.sgr(k); }) {
          if (final == 'm') {
            SgrBytes key;
            const __m128i len = _mm_set1_epi8(static_cast<char>(n));
            const __m128i lo = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i hi = _mm_add_epi8(lo, _mm_set1_epi8(16));
            a = _mm_and_si128(a, _mm_cmpgt_epi8(len, lo));
            b = _mm_and_si128(b, _mm_cmpgt_epi8(len, hi));
            _mm_store_si128(reinterpret_cast<__m128i*>(key.bytes.data()), a);
            _mm_store_si128(reinterpret_cast<__m128i*>(key.bytes.data() + 16), b);
            key.len = static_cast<uint8_t>(n);
            h.sgr(key);
            return p + n + 1;
          }
        }
        if (final >= 0x40 && final <= 0x7E) {
          read_param_bytes(p, n, s.params);
          s.final = final;
          h.csi_dispatch(s);
          return p + n + 1;
        }
      }
    } else if constexpr (requires(const SgrBytes& k) { h.sgr(k); }) {
      if (const uint8_t* next = whole_sgr(p, end, h)) return next;
    }
#else
    if constexpr (requires(const SgrBytes& k) { h.sgr(k); }) {
      if (const uint8_t* next = whole_sgr(p, end, h)) return next;
    }
#endif
    if (p < end && *p >= 0x3C && *p <= 0x3F) s.prefix = *p++;
    p = read_params(p, end, s.params);
    for (; p < end && *p >= 0x20 && *p <= 0x2F; ++p)
      if (s.intermediate_count < s.intermediates.size()) s.intermediates[s.intermediate_count++] = *p;
    if (p == end || *p < 0x40 || *p > 0x7E) return nullptr;
    s.final = *p;
    h.csi_dispatch(s);
    return p + 1;
  }

  // A "CSI params m" of at most SgrBytes::kMax parameter bytes lying whole in [p, end), handed
  // over as its bytes; nullptr (nothing dispatched) for anything else.
  template <class H>
  const uint8_t* whole_sgr(const uint8_t* p, const uint8_t* end, H& h) {
    size_t n = 0;
    while (p + n < end && n <= SgrBytes::kMax && p[n] >= 0x30 && p[n] <= 0x3B) ++n;
    if (p + n == end || n > SgrBytes::kMax || p[n] != 'm') return nullptr;
    SgrBytes key;
    key.bytes.fill(0);
    std::copy(p, p + n, key.bytes.begin());
    key.len = static_cast<uint8_t>(n);
    h.sgr(key);
    return p + n + 1;
  }

  void add_param(uint8_t b) {
    auto& p = seq_.params;
    if (!param_started_) {
      param_started_ = true;
      p.count = 1;
      p.values[0] = 0;
    }
    if (b == ';' || b == ':') {
      if (p.count < Params::kMax) {
        p.values[p.count] = 0;
        if (b == ':') p.colon |= 1u << p.count;
        ++p.count;
      } else {
        overflow_params_ = true;
      }
      return;
    }
    if (overflow_params_ && p.count == Params::kMax) return;
    uint32_t v = p.values[p.count - 1] * 10u + (b - '0');
    p.values[p.count - 1] = static_cast<uint16_t>(v > 65535 ? 65535 : v);
  }

  template <class H>
  bool decode_utf8(uint8_t b, H& h) {
    if (utf8_need_ == 0) {
      if (b < 0x80) {  // only reached through step() with a pending character
        return false;
      }
      if (b >= 0xC2 && b <= 0xDF) {
        utf8_need_ = 1;
        utf8_cp_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) utf8_lower_ = 0xA0;
        if (b == 0xED) utf8_upper_ = 0x9F;
        utf8_need_ = 2;
        utf8_cp_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) utf8_lower_ = 0x90;
        if (b == 0xF4) utf8_upper_ = 0x8F;
        utf8_need_ = 3;
        utf8_cp_ = b & 0x07;
      } else {
        h.print(0xFFFD);
      }
      return true;
    }
    if (b < utf8_lower_ || b > utf8_upper_) {
      // A broken character: replace what was read and read this byte afresh.
      utf8_need_ = 0;
      utf8_lower_ = 0x80;
      utf8_upper_ = 0xBF;
      h.print(0xFFFD);
      step(b, h);
      return true;
    }
    utf8_lower_ = 0x80;
    utf8_upper_ = 0xBF;
    utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
    if (--utf8_need_ == 0) h.print(static_cast<char32_t>(utf8_cp_));
    return true;
  }

  ParserState state_ = ParserState::ground;
  Sequence seq_;
  bool param_started_ = false;
  bool overflow_params_ = false;
  std::string osc_;
  bool osc_overflow_ = false;
  uint32_t utf8_cp_ = 0;
  uint8_t utf8_need_ = 0;
  uint8_t utf8_lower_ = 0x80;
  uint8_t utf8_upper_ = 0xBF;
};

}  // namespace vt
