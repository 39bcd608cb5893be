/*
 * Checks one payload and turns it into a query, a report or the reason for its refusal.
 * parse_sequence() runs check_report() over the whole payload first, so lengths and ids are
 * settled before a text is decoded. The fields are then fetched by separate last_value() scans, so
 * the order of items matters only between items of the same key. No state is kept between calls,
 * and id and app stay views into the caller's payload.
 */
#include "terminal-engine/program_status_sequence.h"

#include <algorithm>
#include <array>

#include "core/terminal/program_status_checks.h"
#include "core/text/base64.h"
#include "core/text/controls.h"

namespace terminal_engine::program_status {

namespace {

using core::terminal::program_status::is_name_char;

constexpr std::size_t kMaxKey = 16;
constexpr std::size_t kMaxId = 128;
constexpr std::size_t kMaxSegments = 8;
constexpr std::size_t kMaxSegment = 32;
constexpr std::size_t kMaxApp = 32;
constexpr std::size_t kMaxTitleValue = 256;
// 2048 bytes fill 683 groups of three, and 683 * 4 = 2732 characters. That many characters without
// padding can still decode to 2049 bytes, so kMaxDecoded is checked as well.
constexpr std::size_t kMaxMessageValue = 2732;
constexpr std::size_t kMaxDecoded = 2048;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

bool is_value_char(char c) { return is_name_char(c) || c == ',' || c == '/' || c == '='; }

struct Item {
  std::string_view key;
  std::string_view value;
  bool counts; // the value is made of value characters only
};

// Calls f for every key=value item, in order.
template <class F> void for_each_item(std::string_view payload, F&& f) {
  while (true) {
    const std::size_t colon = payload.find(':');
    const std::string_view item = payload.substr(0, colon);
    // The first "=" splits the item, so "title=YQ==" keeps its padding in the value. An item
    // without "=" is passed over. An empty value counts, as all_of() holds for no characters.
    if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
      const std::string_view value = trim(item.substr(eq + 1));
      f(Item{trim(item.substr(0, eq)), value,
             std::all_of(value.begin(), value.end(), is_value_char)});
    }
    if (colon == std::string_view::npos) return;
    payload.remove_prefix(colon + 1);
  }
}

// The last value of `key` that counts.
std::optional<std::string_view> last_value(std::string_view payload, std::string_view key) {
  // "state=done:state=b@d" gives "done": a later value that does not count leaves the earlier one
  // in place.
  std::optional<std::string_view> found;
  for_each_item(payload, [&](const Item& item) {
    if (item.counts && item.key == key) found = item.value;
  });
  return found;
}

// An empty id, or an empty segment as in "a//b", is invalid. Eight segments of 32 with seven
// slashes would make 263 characters, so kMaxId is a limit of its own.
std::optional<SequenceError> check_id(std::string_view id) {
  if (id.size() > kMaxId) return SequenceError::TooLong;
  std::size_t segments = 0;
  while (true) {
    const std::size_t slash = id.find('/');
    const std::string_view segment = id.substr(0, slash);
    if (++segments > kMaxSegments || segment.size() > kMaxSegment) return SequenceError::TooLong;
    if (segment.empty() || !std::all_of(segment.begin(), segment.end(), is_name_char))
      return SequenceError::InvalidId;
    if (slash == std::string_view::npos) return std::nullopt;
    id.remove_prefix(slash + 1);
  }
}

// Canonical standard base64, padded when the value ends with "=", else unpadded. The length is
// bounded before anything is decoded.
std::variant<std::string, SequenceError> decode_text(std::string_view value) {
  using namespace core::text;
  const auto length = base64_decoded_length(value, Base64Padding::Optional);
  if (!std::holds_alternative<std::size_t>(length)) return SequenceError::InvalidText;
  if (std::get<std::size_t>(length) > kMaxDecoded) return SequenceError::TooLong;
  auto decoded = base64_decode(value, Base64Alphabet::Standard, Base64Padding::Optional);
  auto *out = std::get_if<std::string>(&decoded);
  if (out == nullptr || core::has_control(*out)) return SequenceError::InvalidText;
  return std::move(*out);
}

std::optional<ReportState> parse_state(std::string_view word) {
  constexpr std::array<std::string_view, 6> kWords = {"idle",    "working", "done",
                                                      "blocked", "error",   "clear"};
  // The index becomes the enum value, so kWords must keep the order of ReportState: "done" at
  // index 2 is Done.
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (word == kWords[i]) return static_cast<ReportState>(i);
  return std::nullopt;
}

std::optional<Kind> parse_kind(std::string_view word) {
  if (word == "permission") return Kind::Permission;
  if (word == "question") return Kind::Question;
  if (word == "auth") return Kind::Auth;
  return std::nullopt;
}

std::optional<std::uint8_t> parse_progress(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking the limit after every digit keeps value at 100 * 10 + 9 = 1009 at most, so a long
    // run of digits cannot overflow. "007" gives 7.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 100) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Makes one pass over the payload per rule, so the error returned follows the order of the rules,
// not of the items: key lengths, then ids, then app, title and msg.
std::optional<SequenceError> check_report(std::string_view payload) {
  std::optional<SequenceError> error;
  const auto each = [&](auto&& check) {
    for_each_item(payload, [&](const Item& item) {
      if (!error) error = check(item);
    });
    return error.has_value();
  };
  if (each([](const Item& item) -> std::optional<SequenceError> {
        if (item.key.size() > kMaxKey) return SequenceError::TooLong;
        return std::nullopt;
      }))
    return error;
  if (each([](const Item& item) -> std::optional<SequenceError> {
        // Every id that counts is checked, so "id=a//b:id=ok" is refused although last_value()
        // would pick "ok".
        if (item.counts && item.key == "id") return check_id(item.value);
        return std::nullopt;
      }))
    return error;
  struct Limit {
    std::string_view key;
    std::size_t max;
  };
  for (const Limit limit :
       {Limit{"app", kMaxApp}, Limit{"title", kMaxTitleValue}, Limit{"msg", kMaxMessageValue}}) {
    if (each([&](const Item& item) -> std::optional<SequenceError> {
          if (item.counts && item.key == limit.key && item.value.size() > limit.max)
            return SequenceError::TooLong;
          return std::nullopt;
        }))
      return error;
  }
  return std::nullopt;
}

} // namespace

Sequence parse_sequence(std::string_view payload, bool bel) {
  if (payload.size() >= kMaxPayload) return SequenceError::TooLong;
  if (payload == "?") return Query{bel};
  if (auto error = check_report(payload)) return *error;
  Report report;
  // Only the text that last_value() picks is decoded. One that fails refuses the whole report,
  // even ahead of a missing state.
  for (const char* key : {"title", "msg"}) {
    const auto value = last_value(payload, key);
    if (!value) continue;
    auto decoded = decode_text(*value);
    if (auto* error = std::get_if<SequenceError>(&decoded)) return *error;
    (key[0] == 't' ? report.title : report.message) = std::move(std::get<std::string>(decoded));
  }
  const auto state_word = last_value(payload, "state");
  const auto state = state_word ? parse_state(*state_word) : std::nullopt;
  if (!state) return SequenceError::InvalidState;
  report.state = *state;
  if (report.state == ReportState::Blocked) {
    // An unknown kind or an unreadable progress leaves its field unset and the report still
    // stands, unlike an unknown state.
    if (const auto kind = last_value(payload, "kind")) report.kind = parse_kind(*kind);
  }
  if (report.state == ReportState::Working || report.state == ReportState::Blocked) {
    if (const auto progress = last_value(payload, "progress"))
      report.progress = parse_progress(*progress);
  }
  report.id = last_value(payload, "id").value_or(std::string_view());
  const std::string_view app = last_value(payload, "app").value_or(std::string_view());
  // A value with "," or "/" in it still counts, so app is tested again for name characters and
  // left empty when one fails.
  if (std::all_of(app.begin(), app.end(), is_name_char)) report.app = app;
  return report;
}

std::string query_reply(bool bel) {
  std::string reply =
      "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth";
  reply += bel ? "\x07" : "\x1b\\";
  return reply;
}

std::string_view error_name(SequenceError error) {
  // Indexed by the enum's value, so a new SequenceError needs its name here at the same position.
  constexpr std::string_view kNames[] = {"TooLong", "InvalidId", "InvalidText", "InvalidState"};
  return kNames[static_cast<int>(error)];
}

} // namespace terminal_engine::program_status
