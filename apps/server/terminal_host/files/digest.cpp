/*
 * Reduces a Files event to 64 bits, so that Folder can tell whether something it sent has changed.
 * Each digest() overload feeds the event's fields in a fixed order into a Feed, which gathers them
 * as bytes and hashes them once in finish(). A field left out here can change without the event
 * being sent again.
 */
#include "apps/server/terminal_host/files/digest.h"

#include <optional>
#include <exception>
#include <string>
#include <string_view>

#include "core/text/siphash.h"

namespace terminal_host::files {
namespace {

namespace event = core::shared::event;

// The values fed, each in a fixed encoding, so equal events give equal bytes.
class Feed {
public:
  void u32(std::uint32_t v) { little(v, 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void flag(bool v) { bytes_.push_back(v ? '\1' : '\0'); }
  void text(std::string_view v) {
    bytes_.append(v);
    // Ends the text with a byte that valid UTF-8 never contains, so "ab" then "c" differs from "a"
    // then "bc".
    bytes_.push_back('\xff');
  }
  template <class T, class F> void maybe(const std::optional<T> &v, F &&each) {
    // Presence is fed first, so a missing value and an empty one give different bytes.
    u64(v ? 1 : 0);
    if (v) each(*v);
  }
  void maybe_text(const std::optional<std::string> &v) {
    maybe(v, [this](const std::string &t) { text(t); });
  }
  std::uint64_t finish() const;

private:
  void little(std::uint64_t v, int width) {
    // Lowest byte first whatever the machine's order: 0x01020304 at width 4 becomes 04 03 02 01.
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string bytes_;
};

std::uint64_t Feed::finish() const { return core::siphash_1_3({}, bytes_); }

} // namespace

std::uint64_t digest(const event::FolderListed &e) {
  Feed f;
  f.u32(e.files);
  f.text(e.path);
  // The count marks where the entries stop and the fields after them begin.
  f.u64(e.entries.size());
  for (const auto &entry : e.entries) {
    f.text(entry.name);
    f.flag(entry.folder);
    f.flag(entry.link);
    f.flag(entry.ignored);
  }
  f.flag(e.partial);
  f.flag(e.gone);
  f.maybe_text(e.error);
  f.maybe(e.place, [&f](const core::shared::GitPlace &place) {
    f.maybe_text(place.worktree);
    f.text(place.head);
  });
  return f.finish();
}

std::uint64_t digest(const event::FileText &e) {
  Feed f;
  f.u32(e.files);
  f.text(e.path);
  f.flag(e.gone);
  f.maybe_text(e.error);
  const auto &t = e.text;
  if (t.edit) {
    f.u64(t.size);
    f.text(t.edit->identity);
    f.text(t.edit->revision);
    f.maybe_text(t.edit->refused);
  } else {
    f.maybe_text(t.text);
    f.maybe_text(t.image);
    f.u64(t.size);
    f.flag(t.binary);
    f.flag(t.too_large);
    f.flag(t.lossy);
    f.u64(0);
  }
  return f.finish();
}

std::uint64_t digest(const event::FileBase &e) {
  Feed f;
  f.u32(e.files);
  f.text(e.path);
  f.maybe(e.base, [&f](const core::files::FileBase &base) {
    f.maybe_text(base.head);
    f.maybe_text(base.index);
    f.flag(base.index_is_head);
  });
  return f.finish();
}

} // namespace terminal_host::files
