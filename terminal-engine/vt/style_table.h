#pragma once
// Interned styles: every distinct SGR state is stored once and cells refer to it by a 16-bit id.
// Id 0 is always the default style.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "terminal-engine/vt/cell.h"

namespace vt {

class StyleTable {
 public:
  static constexpr size_t kMaxStyles = 65535;

  StyleTable() { clear(); }

  // The id of the style, adding it when new. Returns nullopt-like kFull when the table is full;
  // the owner then collects unused styles and retries.
  static constexpr uint32_t kFull = 0x10000;
  uint32_t intern(const Style& s) {
    if (s == last_style_) return last_id_;
    // Open addressing with linear probing: a slot holds id + 1, 0 when free. Programs that
    // colour every cell differently intern a style per cell, so this stays a flat array walk.
    size_t i = std::hash<Style>{}(s) & mask_;
    for (;; i = (i + 1) & mask_) {
      uint32_t slot = slots_[i];
      if (slot == 0) break;
      if (styles_[slot - 1] == s) {
        last_style_ = s;
        last_id_ = slot - 1;
        return last_id_;
      }
    }
    if (styles_.size() >= kMaxStyles) return kFull;
    auto id = static_cast<uint32_t>(styles_.size());
    styles_.push_back(s);
    slots_[i] = id + 1;
    if (styles_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
    last_style_ = s;
    last_id_ = id;
    return id;
  }
  const Style& get(StyleId id) const { return id < styles_.size() ? styles_[id] : styles_[0]; }
  size_t size() const { return styles_.size(); }

  void clear() {
    styles_.assign(1, Style{});
    rehash(kInitialSlots);
    last_style_ = Style{};
    last_id_ = 0;
  }

  // Keeps only the styles marked in `used` (indexed by id) and returns the map old id -> new id.
  std::vector<StyleId> compact(const std::vector<bool>& used) {
    std::vector<StyleId> remap(styles_.size(), 0);
    std::vector<Style> old = std::move(styles_);
    clear();
    for (size_t i = 1; i < old.size(); ++i)
      if (i < used.size() && used[i]) remap[i] = static_cast<StyleId>(intern(old[i]));
    last_style_ = Style{};
    last_id_ = 0;
    return remap;
  }

 private:
  static constexpr size_t kInitialSlots = 64;

  // Rebuilds the slots for `capacity` (a power of two) from the styles held.
  void rehash(size_t capacity) {
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (uint32_t id = 0; id < styles_.size(); ++id) {
      size_t i = std::hash<Style>{}(styles_[id]) & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = id + 1;
    }
  }

  std::vector<Style> styles_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  Style last_style_;
  uint32_t last_id_ = 0;
};

// Interned hyperlinks (OSC 8): URI and the optional id parameter. Id 0 means no link. The table
// is bounded in links and in bytes; when it is full the terminal frees the links no cell refers to
// (release()), and the ids of freed links are given out again.
class LinkTable {
 public:
  // One text per link, which the index refers to as well: the id, a NUL, the URI.
  class Link {
   public:
    Link(std::string_view uri, std::string_view id) : id_size_(id.size()) {
      text_.reserve(id.size() + 1 + uri.size());
      text_.append(id).push_back('\0');
      text_.append(uri);
    }
    std::string_view uri() const { return std::string_view(text_).substr(id_size_ + 1); }
    std::string_view id() const { return std::string_view(text_).substr(0, id_size_); }
    std::string_view key() const { return text_; }

   private:
    std::string text_;
    size_t id_size_;
  };
  static constexpr size_t kMaxLinks = 65535;
  // The memory the links take, as cost() counts it.
  static constexpr size_t kMaxBytes = 4 << 20;
  // Longer URIs and ids are not taken as links at all.
  static constexpr size_t kMaxUriBytes = 8192;
  static constexpr size_t kMaxIdBytes = 256;
  // What intern() returns when the link does not fit.
  static constexpr uint32_t kFull = 0x10000;

  // A link's text with the bookkeeping of the link and its index entry.
  static constexpr size_t cost(size_t uri_bytes, size_t id_bytes) {
    return uri_bytes + id_bytes + 128;
  }

  LinkTable() { clear(); }
  // The id of the link, adding it when new; kFull when it would pass either bound.
  uint32_t intern(std::string_view uri, std::string_view id) {
    probe_.assign(id).push_back('\0');
    probe_.append(uri);
    auto it = index_.find(std::string_view(probe_));
    if (it != index_.end()) return it->second;
    const size_t bytes = cost(uri.size(), id.size());
    if (size_ >= kMaxLinks || bytes > kMaxBytes - std::min(bytes_, kMaxBytes)) return kFull;
    LinkId lid;
    if (!free_.empty()) {
      lid = free_.back();
      free_.pop_back();
    } else {
      lid = static_cast<LinkId>(links_.size());
      links_.emplace_back();
    }
    links_[lid] = std::make_unique<const Link>(uri, id);
    index_.emplace(links_[lid]->key(), lid);
    ++size_;
    bytes_ += bytes;
    return lid;
  }
  const Link* get(LinkId id) const { return id < links_.size() ? links_[id].get() : nullptr; }
  // Links held.
  size_t size() const { return size_; }
  size_t bytes() const { return bytes_; }
  // Every id in use is below this.
  size_t slots() const { return links_.size(); }
  void clear() {
    // Fresh containers: a cleared table gives its memory back.
    index_ = decltype(index_)();
    links_ = decltype(links_)();
    links_.emplace_back();  // id 0: no link
    free_ = decltype(free_)();
    std::string().swap(probe_);  // assigning an empty string would keep the capacity
    size_ = 0;
    bytes_ = 0;
  }
  // Frees every link whose id is not marked in `keep` (indexed by id; ids past it are freed).
  void release(const std::vector<bool>& keep) {
    auto kept = [&](size_t i) { return i < keep.size() && keep[i]; };
    // One walk over the index, rather than a look-up of each freed link's key.
    std::erase_if(index_, [&](const auto& entry) { return !kept(entry.second); });
    for (size_t i = 1; i < links_.size(); ++i) {
      if (!links_[i] || kept(i)) continue;
      bytes_ -= cost(links_[i]->uri().size(), links_[i]->id().size());
      --size_;
      links_[i].reset();
    }
    // Free ids at the end are given back; the others are handed out again first.
    while (links_.size() > 1 && !links_.back()) links_.pop_back();
    if (links_.capacity() > 2 * links_.size() + 64) links_.shrink_to_fit();
    free_.clear();
    for (size_t i = links_.size(); i-- > 1;)
      if (!links_[i]) free_.push_back(static_cast<LinkId>(i));
    if (free_.capacity() > 2 * free_.size() + 64) free_.shrink_to_fit();
    // Fewer buckets once few links are left; not while the table is still half full, as it
    // would only grow them again.
    if (index_.size() < index_.bucket_count() / 8) index_.rehash(0);
  }

 private:
  std::vector<std::unique_ptr<const Link>> links_;
  std::vector<LinkId> free_;  // ids below links_.size() free to give out, lowest last
  // Keys are the links' own texts.
  std::unordered_map<std::string_view, LinkId> index_;
  // The key looked up: at most the longest key taken (8.5 KiB), kept for the next lookup.
  std::string probe_;
  size_t size_ = 0;
  size_t bytes_ = 0;
};

}  // namespace vt
