/*
 * Checks the fields of a client command against fixed limits and turns the first broken rule into
 * an error message. `validate_command` unpacks the command's variant and hands the value to
 * `checked_at_door`, which picks the `check` overload for its type at compile time. The remaining
 * functions are the shared rules such overloads can build on: small predicates returning bool, and
 * validators that wrap them in a status with a message. Nothing here keeps state or alters its
 * argument, so the order of calls matters only for which refusal is reported first.
 */
#include "apps/server/terminal_host/shared_server/validate.h"

#include <type_traits>
#include <variant>

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "core/host/unicode_space.h"
#include "core/text/controls.h"
#include "core/worktrees/checks.h"

namespace terminal_host::shared_server {
namespace {

// The command's own check, as its type declares it (command_checks.h).
template <class C> core::Status checked_at_door(const C &c) {
  // The `requires` test asks whether an overload of `check` accepts this command type, so a
  // missing one selects the other branch instead of failing to compile here.
  if constexpr (requires { check(c); }) {
    // `NeedsNoCheck` as the return type is a declaration, not a result: the call is examined only
    // for its type and never run.
    if constexpr (std::is_same_v<decltype(check(c)), NeedsNoCheck>) {
      return core::ok();
    } else {
      return check(c);
    }
  } else {
    // The condition depends on `C`, so it fires only for a type that reaches this branch. A
    // command without fields passes silently, while one that gains its first field stops compiling
    // until a `check` is declared for it.
    static_assert(std::is_empty_v<C>,
                  "a command with fields declares its check beside its handler, or that it "
                  "needs none (command_checks.h)");
    return core::ok();
  }
}

} // namespace

bool printable(std::string_view text) { return !core::has_control(text); }

// Both ends are inclusive and count bytes, not characters, so a two-byte UTF-8 letter uses two of
// them. A `low` of 0 lets the empty text through.
bool bounded_printable(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high && printable(text);
}

bool full_path(std::string_view path) {
  // The empty test must come before `front()`, which is undefined on an empty view.
  return !path.empty() && path.size() <= kMaxPath && path.front() == '/' && printable(path);
}

bool relative_path(std::string_view path) { return core::worktrees::valid_relative_path(path); }

bool full_commit(std::string_view id) { return core::worktrees::full_object_id(id); }

core::Status refuse_unless(bool ok, std::string_view refusal) {
  if (!ok) return core::Error(std::string(refusal));
  return core::ok();
}

core::Status validate_place(const std::optional<std::uint64_t> &terminal, std::string_view folder,
                            std::string_view phrase) {
  // With a terminal named, the folder must be empty, and the id itself is not looked up here. With
  // no terminal the folder has to be a full path, so naming neither is refused too, by
  // `validate_target`.
  if (terminal) {
    if (!folder.empty()) return core::make_error("{} a folder or a terminal, not both", phrase);
    return core::ok();
  }
  return validate_target(folder, phrase);
}

core::Status validate_splice(const core::worktrees::LineSplice &splice) {
  // Equal `start` and `end` pass; only a reversed range is refused. The text may be exactly 262144
  // bytes, and one byte more fails.
  if (splice.start > splice.end || splice.text.size() > 262144) {
    return core::make_error("a write replaces at most {} bytes of lines", 262144);
  }
  return core::ok();
}

core::Status validate_paged_search(const core::shared::command::PagedSearch &search) {
  // The low bound of 0 makes an empty query valid.
  if (!bounded_printable(search.query, 0, 1024)) {
    return core::make_error("a folder search must be at most {} printable bytes", 1024);
  }
  // Both limits are inclusive: a skip of 100000 with a limit of 5000 still passes.
  if (search.skip > 100000 || search.limit > 5000) {
    return core::make_error("a folder search asks for at most {} rows", 5000);
  }
  return core::ok();
}

core::Status validate_commit(std::string_view worktree, std::string_view commit) {
  // `TRY` returns the worktree's refusal at once, so the commit id is looked at only when the path
  // is good.
  TRY(validate_target(worktree, "a commit is read in"));
  return refuse_unless(full_commit(commit), "a commit is named by its id, in full");
}

core::Status validate_inner_folder(std::string_view path) {
  return refuse_unless(path.empty() || relative_path(path),
                       "a folder is named by its path inside the Files block's folder");
}

core::Status validate_name(std::string_view name) {
  // Length is measured on the name as given, while the trimmed copy serves only to refuse a name
  // made of nothing but spaces. A name of 128 letters plus a trailing space is therefore 129 bytes
  // and too long.
  if (name.size() > kMaxName || core::host::trim_unicode_space(name).empty() || !printable(name)) {
    return core::Error("session name must contain 1–128 printable bytes");
  }
  return core::ok();
}

core::Status validate_size(const core::terminal::TerminalSize &size) {
  const auto within = [](unsigned v, unsigned low, unsigned high) { return v >= low && v <= high; };
  // The bounds are inclusive, so 2 columns by 2 rows passes and 1 column by 24 rows does not. One
  // field out of range refuses the whole size.
  if (!within(size.cols, 2, 1000) || !within(size.rows, 2, 500) ||
      !within(size.cell_width, 1, 128) || !within(size.cell_height, 1, 128)) {
    return core::make_error("terminal size must be 2–{} columns and 2–{} rows, with cell "
                            "dimensions of 1–128 pixels",
                            1000, 500);
  }
  return core::ok();
}

// Each kind of event has its own limits, and a kind not named in the chain passes unchanged.
core::Status validate_input(const core::terminal::InputEvent &event) {
  using namespace core::terminal;
  if (const auto *key = std::get_if<KeyInput>(&event)) {
    if (key->key.size() > kMaxKeyName) return core::Error("key name is too long");
    if (key->text && key->text->size() > kMaxKeyText) return core::Error("key text is too long");
  } else if (const auto *text = std::get_if<TextInput>(&event)) {
    if (text->text.size() > kMaxInputText) return core::Error("input exceeds 64 KiB");
    if (!printable(text->text)) return core::Error("text input contains control characters");
  } else if (const auto *paste = std::get_if<PasteInput>(&event)) {
    // Unlike typed text, pasted text is not tested for control characters, so line breaks in it
    // are accepted; only its size is bounded.
    if (paste->text.size() > kMaxInputText) return core::Error("input exceeds 64 KiB");
  } else if (const auto *mouse = std::get_if<MouseInput>(&event)) {
    if (mouse->col > kMaxMouseCol || mouse->row > kMaxMouseRow) {
      return core::Error("mouse coordinates out of range");
    }
  } else if (const auto *scroll = std::get_if<ScrollInput>(&event)) {
    // The row count is signed, so both directions need their own bound.
    if (scroll->rows > kMaxScrollRows || scroll->rows < -kMaxScrollRows) {
      return core::Error("scroll request is too large");
    }
  } else if (std::holds_alternative<FindRequest>(event)) {
    return core::Error("a find is not sent to a host");
  }
  return core::ok();
}

core::Status validate_folder(std::string_view folder) {
  // No leading slash is asked for, which is the difference from `validate_target`: `src` passes
  // here and is refused there.
  if (folder.empty() || folder.size() > kMaxPath || !printable(folder)) {
    return core::make_error("a folder must be 1–{} printable bytes", kMaxPath);
  }
  return core::ok();
}

core::Status validate_target(std::string_view path, std::string_view phrase) {
  if (!full_path(path)) {
    return core::make_error("{} a full path of at most {} printable bytes", phrase, kMaxPath);
  }
  return core::ok();
}

core::Status validate_command(const core::shared::ClientCommand &c) {
  // The generic lambda is instantiated for every alternative of the variant, so the compile-time
  // demand in `checked_at_door` covers every command, including one that is never sent.
  return std::visit([](const auto &command) { return checked_at_door(command); }, c.value);
}

} // namespace terminal_host::shared_server
