/*
 * Decides whether program-status records are well formed and derives attention notices and log
 * text from them. is_valid walks a whole Status and hands each record's fields to valid_fields,
 * which relies on valid_id and the name and text helpers. attention_for_record looks a record up
 * by id, finds its app through inherited_app and shortens its message with cut. Ids form a tree by
 * their "/" segments, with the empty id as root.
 */
#include "core/terminal/program_status_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "core/host/unicode_space.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace core::terminal::program_status {

namespace {

bool is_name(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), is_name_char);
}

// At most `max` bytes of UTF-8 without control characters.
bool is_plain_text(std::string_view text, std::size_t max) {
  return text.size() <= max && !has_control(text);
}

// The result points into the caller's records and lasts only as long as they do. The empty id is
// looked up like any other.
const Record* find_record(std::span<const Record> records, std::string_view id) {
  for (const Record& record : records)
    if (record.id == id) return &record;
  return nullptr;
}

template <class T> std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>)
    return fmt::format("Some({:?})", *value);
  else if constexpr (std::is_same_v<T, Kind>) {
    // Indexed by the enumerator's value, so the order must match Kind.
    constexpr std::string_view kNames[] = {"Permission", "Question", "Auth", "Unknown"};
    return fmt::format("Some({})", kNames[static_cast<int>(*value)]);
  } else
    return fmt::format("Some({})", *value);
}

} // namespace

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

bool valid_id(std::string_view id) {
  if (id.empty()) return true;
  if (id.size() > 128) return false;
  std::size_t segments = 0;
  while (true) {
    const std::size_t slash = id.find('/');
    // For "a/b" the first turn checks "a" and the second "b", where no slash is left and substr
    // takes the rest. "a/" fails because its last segment is empty, and a ninth segment fails on
    // the count.
    if (++segments > 8 || !is_name(id.substr(0, slash), 32)) return false;
    if (slash == std::string_view::npos) return true;
    id.remove_prefix(slash + 1);
  }
}

bool valid_fields(State state, std::string_view id, const std::optional<Kind>& kind,
                  const std::optional<std::string>& app, const std::optional<std::string>& title,
                  const std::optional<std::string>& message, std::size_t message_limit) {
  if (!valid_id(id)) return false;
  // A kind says what a blocked record waits for, so it may not come with another state.
  if (kind && (state != State::Blocked || *kind == Kind::Unknown)) return false;
  if (app && !is_name(*app, 32)) return false;
  if (title && !is_plain_text(*title, 192)) return false;
  if (message && !is_plain_text(*message, message_limit)) return false;
  return true;
}

bool is_valid(const Status& status) {
  if (status.records.size() > kMaxOutsideRecords) return false;
  const Record* previous = nullptr;
  for (const Record& r : status.records) {
    if (r.state == State::Unknown) return false;
    // Progress is a percentage and belongs only to records still under way.
    if (r.progress &&
        (*r.progress > 100 || (r.state != State::Working && r.state != State::Blocked)))
      return false;
    if (!valid_fields(r.state, r.id, r.kind, r.app, r.title, r.message, kMessageLimit))
      return false;
    if (r.revision > status.revision || r.command > status.command) return false;
    // Strict order also rules out duplicate ids, so a lookup by id has at most one match.
    if (previous && !(previous->id < r.id)) return false;
    previous = &r;
  }
  return true;
}

// For "a/b/c" the ids tried are "a/b", "a" and then the empty root, after which the loop ends.
// Ancestors without a record or an app are passed over.
std::optional<std::string> inherited_app(std::span<const Record> records, const Record& record) {
  if (record.app) return record.app;
  std::string_view id = record.id;
  while (!id.empty()) {
    const std::size_t slash = id.rfind('/');
    id = slash == std::string_view::npos ? std::string_view() : id.substr(0, slash);
    if (const Record* ancestor = find_record(records, id); ancestor && ancestor->app)
      return ancestor->app;
  }
  return std::nullopt;
}

std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Leaves room for the three UTF-8 bytes of the ellipsis: with limit 240 the text gets 237.
  std::string out = fit_text(text, limit < 3 ? 0 : limit - 3);
  // Drop trailing white space, a character at a time from the end.
  while (!out.empty()) {
    std::size_t start = out.size() - 1;
    // Bytes of the form 10xxxxxx continue a character, so step back to the one that starts it.
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80)
      --start;
    char32_t c = 0;
    if (decode_utf8(out, start, c) == 0 || !host::is_unicode_space(c)) break;
    out.resize(start);
  }
  if (limit >= 3) out += "\u2026";
  return out;
}

std::optional<Attention> attention_for_record(std::span<const Record> records,
                                              std::string_view id) {
  const Record* record = find_record(records, id);
  if (!record || (record->state != State::Blocked && record->state != State::Error))
    return std::nullopt;
  // Counts the record itself too, so the result is at least 1.
  const auto same = std::count_if(records.begin(), records.end(),
                                  [&](const Record& r) { return r.state == record->state; });
  Attention out;
  out.state = record->state;
  out.kind = record->kind;
  out.app = inherited_app(records, *record);
  out.id = record->id;
  out.title = record->title;
  if (record->message) out.message = cut(*record->message, 240);
  // Capped to fit the 16-bit field; a plain cast would turn 65536 into 0.
  out.count = static_cast<std::uint16_t>(std::min<std::ptrdiff_t>(same, 65535));
  return out;
}

// The names must keep the order of the State enumerators, whose values index them.
std::string_view debug_name(State state) {
  constexpr std::string_view kNames[] = {"Idle", "Working", "Done", "Blocked", "Error", "Unknown"};
  return kNames[static_cast<int>(state)];
}

// The {:?} format quotes and escapes strings, so text from a program cannot break up the log line.
std::string debug_string(const Record& r) {
  return fmt::format("Record {{ id: {:?}, state: {}, kind: {}, progress: {}, app: {}, title: {}, "
                     "message: {}, revision: {}, command: {} }}",
                     r.id, debug_name(r.state), debug_optional(r.kind), debug_optional(r.progress),
                     debug_optional(r.app), debug_optional(r.title), debug_optional(r.message),
                     r.revision, r.command);
}

} // namespace core::terminal::program_status
