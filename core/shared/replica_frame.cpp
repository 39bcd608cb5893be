/*
 * Works out a receiver's new checkpoint text from an update. apply_update() returns a full text as
 * it is, and passes a change on to apply_change() only if its base revision is the held one,
 * because its offsets mean nothing against other text. A refused change gives an error and leaves
 * the base untouched.
 */
#include "core/shared/replica_frame.h"

namespace core::shared::replication {

namespace {

bool char_boundary(std::string_view text, std::uint64_t at) {
  // Needs `at` to be no greater than the size. A byte of the form 10xxxxxx continues a character,
  // so cutting there would split it.
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

Result<std::string> apply_change(const Change& change, std::string_view base) {
  std::string trimmed;
  std::string_view kept = base;
  if (change.trim) {
    const auto [at, len] = *change.trim;
    // at <= size first, so size - at cannot wrap.
    if (len == 0 || at > base.size() || len > base.size() - at || !char_boundary(base, at) ||
        !char_boundary(base, at + len)) {
      return Error("replica change trims outside its base text");
    }
    trimmed.reserve(base.size() - len);
    trimmed.append(base.substr(0, at));
    trimmed.append(base.substr(at + len));
    kept = trimmed;
  }
  // Prefix and suffix may not overlap: of 10 kept bytes, a prefix of 6 leaves at most 4.
  if (change.prefix > kept.size() || change.suffix > kept.size() - change.prefix ||
      !char_boundary(kept, change.prefix) || !char_boundary(kept, kept.size() - change.suffix)) {
    return Error("replica change keeps more than its base text");
  }
  // Base "hello world" with trim {0, 6} keeps "world"; prefix 1, text "i" and suffix 2 then make
  // "wild".
  std::string out;
  out.reserve(change.prefix + change.text.size() + change.suffix);
  out.append(kept.substr(0, change.prefix));
  out.append(change.text);
  out.append(kept.substr(kept.size() - change.suffix));
  return out;
}

} // namespace

Result<std::string> apply_update(const CheckpointUpdate& update, std::string_view base,
                                 std::uint64_t base_revision) {
  if (const auto* full = std::get_if<Full>(&update)) return full->text;
  const auto& change = std::get<Change>(update);
  if (change.base_revision != base_revision) {
    return make_error("replica change is against revision {}, not the held revision {}",
                      change.base_revision, base_revision);
  }
  return apply_change(change, base);
}

} // namespace core::shared::replication
