#pragma once
// The checks and digests shared by everything that takes program-status records in: valid ids
// and fields, whether a Status from outside a store may be taken in, and the attention request a
// blocked or failed record raises.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/terminal/program_status.h"

namespace core::terminal::program_status {

// The longest message a record may carry, in bytes.
inline constexpr std::size_t kMessageLimit = 2048;
// The most records an outside Status may hold before a store trims it.
inline constexpr std::size_t kMaxOutsideRecords = 256;

// Name characters: ASCII letters and digits, "+", "-", ".", "_".
bool is_name_char(char c);

// An id is empty (the root) or 1 to 8 "/"-separated segments of 1 to 32 name characters
// (ASCII letters and digits, "+", "-", ".", "_"), at most 128 bytes in all.
bool valid_id(std::string_view id);
// Whether one record's fields may stand together: a valid id, a kind only when blocked and never
// Unknown, an app of 1 to 32 name characters, a title of at most 192 bytes and a message of at
// most `message_limit` bytes, both without control characters.
bool valid_fields(State state, std::string_view id, const std::optional<Kind>& kind,
                  const std::optional<std::string>& app, const std::optional<std::string>& title,
                  const std::optional<std::string>& message, std::size_t message_limit);
// Whether a Status from outside a store (saved or received) may be taken in: at most 256
// records, each valid and not newer than the Status, ids strictly ascending.
bool is_valid(const Status& status);

// The attention that the record with `id` raises: only a blocked or failed record does. Its app
// is inherited from the nearest ancestor with one, its message shortened to 240 bytes.
std::optional<Attention> attention_for_record(std::span<const Record> records, std::string_view id);
// The record's own app, else that of its nearest ancestor (the empty id last) that has one.
std::optional<std::string> inherited_app(std::span<const Record> records, const Record& record);
// A text shortened to at most `limit` bytes: control characters become spaces, the cut falls on
// a character boundary, trailing white space goes and "…" marks the cut.
std::string cut(std::string_view text, std::size_t limit);

// Names for logs: "Blocked"; "Record { id: \"a\", state: Working, ... }".
std::string_view debug_name(State state);
std::string debug_string(const Record& record);

} // namespace core::terminal::program_status
