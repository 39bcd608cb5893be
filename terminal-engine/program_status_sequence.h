#pragma once
// OSC 7501, the sequence with which a program reports its state to the terminal:
//   ESC ] 7501 ; state=working:id=build/tests:app=make:title=<base64>:msg=<base64>:progress=40 BEL
// or asks with the payload "?" whether the terminal understands it. The payload is a list of
// key=value items separated by ":"; a value counts only when it is made of letters, digits and
// "_.+-,/=". Titles and messages are canonical standard base64 of UTF-8 without control
// characters. An invalid sequence is dropped whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/terminal/program_status.h"

namespace terminal_engine::program_status {

using core::terminal::program_status::Kind;

// The payload is refused from this length on.
inline constexpr std::size_t kMaxPayload = 4088;

enum class ReportState : std::uint8_t { Idle, Working, Done, Blocked, Error, Clear };

// Why a payload was refused.
enum class SequenceError : std::uint8_t { TooLong, InvalidId, InvalidText, InvalidState };

struct Query {
  bool bel = false; // the query ended with BEL (else ST); the reply ends the same way
};

// One valid report as the store receives it. Absent texts are empty; the views point into the
// payload and live as long as it.
struct Report {
  ReportState state = ReportState::Idle;
  std::optional<Kind> kind;             // only with Blocked
  std::optional<std::uint8_t> progress; // 0 to 100, only with Working and Blocked
  std::string_view id;
  std::string_view app; // empty when it held a byte that is no name character
  std::string title;
  std::string message;
};

using Sequence = std::variant<Query, Report, SequenceError>;

// Parses the payload that followed "7501;"; `bel`: BEL ended the sequence (else ST).
Sequence parse_sequence(std::string_view payload, bool bel);

// The answer to a query: ESC ]7501;?:states=…:kinds=… then BEL or ST.
std::string query_reply(bool bel);

std::string_view error_name(SequenceError error);

} // namespace terminal_engine::program_status
