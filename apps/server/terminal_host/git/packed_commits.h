#pragma once
// The commits a repository's packs hold whole, read in place for walks that read every commit:
// the pack indexes (version 2) and the packs are mapped read-only and shared, and each reading
// thread inflates with its own stream, so readers on several threads never wait on each other.
// A commit stored as a delta, in an index of another version or outside the packs is not read
// here: the object database reads it. Outside input: every offset and size is checked, and a
// pack whose index does not add up is not used. Blocking.
// The entries of all indexes are numbered pack by pack in index order ("slots"): a walk keeps
// what it learns of a commit in flat arrays under the commit's slot, so that it needs no table
// of ids, and takes a commit's id from its index when it hands the commit on.

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/server/terminal_host/git/mapped_file.h"
#include "apps/server/terminal_host/git/object_id.h"

namespace terminal_host::git {

class PackedCommits {
public:
  // The packs of the objects folder `objects` ("pack/*.idx", each with its ".pack").
  static std::shared_ptr<const PackedCommits> open(const std::filesystem::path &objects);

  // How many slots there are.
  std::uint32_t count() const { return count_; }
  // The slot of the first index naming `id`.
  bool locate(const ObjectId &id, std::uint32_t &slot) const;
  ObjectId id(std::uint32_t slot) const;

  // The inflating stream of one reading thread.
  class Inflater {
  public:
    Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;
    ~Inflater();

  private:
    friend class PackedCommits;
    z_stream stream_{};
    bool ready_ = false;
  };

  // The text of the commit in `slot` in `text`, when its pack holds it whole and its stream
  // inflates to the size its entry gives; false otherwise (also for any other kind of object).
  bool read(std::uint32_t slot, Inflater &inflater, std::string &text) const;

private:
  struct Pack {
    std::unique_ptr<MappedFile> index;
    std::unique_ptr<MappedFile> pack;
    std::uint32_t count = 0;
    const std::uint8_t *fanout = nullptr;
    const std::uint8_t *names = nullptr;
    const std::uint8_t *offsets = nullptr;
    const std::uint8_t *large = nullptr;
    std::size_t large_count = 0;
    std::uint32_t first = 0; // the slot of the first entry

    // The entry's position in the index, when this index names `id`.
    bool find(const std::uint8_t *id, std::uint32_t &position) const;
    // The offset in the pack of the entry at `position`.
    bool offset_of(std::uint32_t position, std::uint64_t &offset) const;
  };
  const Pack &pack_of(std::uint32_t slot) const;
  static bool parse(Pack &pack);
  static bool inflate_commit(const Pack &pack, std::uint64_t offset, Inflater &inflater,
                             std::string &text);

  std::vector<Pack> packs_;
  std::uint32_t count_ = 0;
};

} // namespace terminal_host::git
