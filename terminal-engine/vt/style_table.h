#pragma once
// Interned styles: every distinct SGR state is stored once and cells refer to it by a 16-bit id.
// Id 0 is always the default style.

#include <string>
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

// Interned hyperlinks (OSC 8): URI and the optional id parameter. Id 0 means no link.
class LinkTable {
 public:
  struct Link {
    std::string uri;
    std::string id;
  };
  static constexpr size_t kMaxLinks = 65535;

  LinkTable() { clear(); }
  // 0 when the table is full.
  LinkId intern(std::string_view uri, std::string_view id) {
    std::string key;
    key.reserve(uri.size() + id.size() + 1);
    key.append(id).push_back('\0');
    key.append(uri);
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    if (links_.size() >= kMaxLinks) return 0;
    auto lid = static_cast<LinkId>(links_.size());
    links_.push_back({std::string(uri), std::string(id)});
    index_.emplace(std::move(key), lid);
    return lid;
  }
  const Link* get(LinkId id) const {
    return id != 0 && id < links_.size() ? &links_[id] : nullptr;
  }
  size_t size() const { return links_.size(); }
  void clear() {
    links_.assign(1, Link{});
    index_.clear();
  }
  std::vector<LinkId> compact(const std::vector<bool>& used) {
    std::vector<LinkId> remap(links_.size(), 0);
    std::vector<Link> old = std::move(links_);
    clear();
    for (size_t i = 1; i < old.size(); ++i)
      if (i < used.size() && used[i]) remap[i] = intern(old[i].uri, old[i].id);
    return remap;
  }

 private:
  std::vector<Link> links_;
  std::unordered_map<std::string, LinkId> index_;
};

}  // namespace vt
