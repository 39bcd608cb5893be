#include "apps/server/terminal_host/git/packed_commits.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace terminal_host::git {

namespace {

constexpr std::size_t kPackHash = 20;
// "\377tOc", version 2, then 256 fan-out counts.
constexpr std::size_t kIndexHeader = 8 + 256 * 4;
// Names, checksums and offsets of each entry.
constexpr std::size_t kIndexEntry = kPackHash + 4 + 4;
// The pack's and the index's own checksums.
constexpr std::size_t kIndexTrailer = 2 * kPackHash;
constexpr std::size_t kPackHeader = 12;
constexpr int kCommitType = 1;
// A larger commit is left to the object database rather than trusted to a damaged entry's size.
constexpr std::uint64_t kLargestCommit = std::uint64_t{64} << 20;

// The 8 bytes of an id after its first, which the fan-out table already sorts by.
inline std::uint64_t id_key(const std::uint8_t *id) { return be64(id + 1); }

} // namespace

PackedCommits::Inflater::Inflater() { ready_ = inflateInit(&stream_) == Z_OK; }

PackedCommits::Inflater::~Inflater() {
  if (ready_) inflateEnd(&stream_);
}

std::shared_ptr<const PackedCommits> PackedCommits::open(const std::filesystem::path &objects) {
  auto out = std::make_shared<PackedCommits>();
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(objects / "pack", error)) {
    const std::filesystem::path &path = entry.path();
    if (path.extension() != ".idx") continue;
    Pack pack;
    pack.index = MappedFile::of(path);
    pack.pack = MappedFile::of(std::filesystem::path(path).replace_extension(".pack"));
    if (!parse(pack)) continue;
    // Slots stay below the walk's own marks (the top bit); packs past that are left to the
    // object database.
    if (pack.count >= (std::uint32_t{1} << 31) - out->count_) continue;
    pack.first = out->count_;
    out->count_ += pack.count;
    out->packs_.push_back(std::move(pack));
  }
  return out;
}

bool PackedCommits::parse(Pack &pack) {
  if (!pack.index || !pack.pack) return false;
  const std::uint8_t *p = pack.index->data();
  const std::size_t size = pack.index->size();
  if (size < kIndexHeader + kIndexTrailer || std::memcmp(p, "\377tOc", 4) != 0 || be32(p + 4) != 2) {
    return false;
  }
  pack.fanout = p + 8;
  std::uint32_t before = 0;
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t n = be32(pack.fanout + 4 * b);
    if (n < before) return false;
    before = n;
  }
  pack.count = before;
  const std::uint64_t entries = std::uint64_t{pack.count} * kIndexEntry;
  if (kIndexHeader + entries + kIndexTrailer > size) return false;
  pack.names = p + kIndexHeader;
  pack.offsets = pack.names + std::uint64_t{pack.count} * (kPackHash + 4);
  pack.large = pack.offsets + std::uint64_t{pack.count} * 4;
  pack.large_count = (size - kIndexHeader - entries - kIndexTrailer) / 8;
  // "PACK", version 2 or 3, then the same number of objects as the index.
  const std::uint8_t *q = pack.pack->data();
  if (pack.pack->size() < kPackHeader + kPackHash || std::memcmp(q, "PACK", 4) != 0 ||
      (be32(q + 4) != 2 && be32(q + 4) != 3) || be32(q + 8) != pack.count) {
    return false;
  }
  // The index names the pack it was made for by the pack's own checksum.
  return std::memcmp(p + size - kIndexTrailer, q + pack.pack->size() - kPackHash, kPackHash) == 0;
}

bool PackedCommits::Pack::find(const std::uint8_t *id, std::uint32_t &position) const {
  std::uint32_t lo = id[0] == 0 ? 0 : be32(fanout + 4 * (id[0] - 1));
  std::uint32_t hi = be32(fanout + 4 * id[0]);
  // Ids are spread evenly, so guessing where the id lies between the ends' ids finds it in a
  // few looks at a big index rather than a look per halving, each likely a cache miss. Every
  // look narrows the range; after a few the search halves, whatever the ids.
  const std::uint64_t key = id_key(id);
  std::uint64_t low_key = 0, high_key = ~std::uint64_t{0};
  for (int guesses = 0; guesses < 4 && hi - lo > 8; ++guesses) {
    if (key <= low_key || key >= high_key) break;
    const auto span = static_cast<unsigned __int128>(hi - lo);
    const auto offset = static_cast<std::uint32_t>(span * (key - low_key) / (high_key - low_key));
    const std::uint32_t guess = lo + std::min<std::uint32_t>(offset, hi - lo - 1);
    const std::uint8_t *name = names + std::size_t{guess} * kPackHash;
    const int c = std::memcmp(name, id, kPackHash);
    if (c == 0) {
      position = guess;
      return true;
    }
    if (c < 0) {
      lo = guess + 1;
      low_key = id_key(name);
    } else {
      hi = guess;
      high_key = id_key(name);
    }
  }
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(names + std::size_t{mid} * kPackHash, id, kPackHash);
    if (c == 0) {
      position = mid;
      return true;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return false;
}

bool PackedCommits::Pack::offset_of(std::uint32_t position, std::uint64_t &offset) const {
  const std::uint32_t small = be32(offsets + std::size_t{position} * 4);
  if ((small & 0x80000000u) == 0) {
    offset = small;
    return true;
  }
  const std::uint32_t at = small & 0x7fffffffu;
  if (at >= large_count) return false;
  offset = be64(large + std::size_t{at} * 8);
  return true;
}

const PackedCommits::Pack &PackedCommits::pack_of(std::uint32_t slot) const {
  // Few packs: the last one starting at or before the slot.
  std::size_t k = packs_.size() - 1;
  while (packs_[k].first > slot)
    --k;
  return packs_[k];
}

bool PackedCommits::locate(const ObjectId &id, std::uint32_t &slot) const {
  if (id.kind != ObjectId::Kind::Sha1) return false;
  for (const Pack &pack : packs_) {
    std::uint32_t position = 0;
    if (pack.find(id.bytes.data(), position)) {
      slot = pack.first + position;
      return true;
    }
  }
  return false;
}

ObjectId PackedCommits::id(std::uint32_t slot) const {
  const Pack &pack = pack_of(slot);
  return ObjectId::sha1(pack.names + std::size_t{slot - pack.first} * kPackHash);
}

bool PackedCommits::inflate_commit(const Pack &pack, std::uint64_t offset, Inflater &inflater,
                                   std::string &text) {
  const std::uint8_t *data = pack.pack->data();
  // Entries lie between the header and the trailing checksum.
  const std::uint64_t end = pack.pack->size() - kPackHash;
  if (offset < kPackHeader || offset >= end) return false;
  const std::uint8_t *p = data + offset;
  const std::uint8_t *const stop = data + end;
  // The entry's type and inflated size: 3 type bits and 4 size bits, then 7 size bits a byte.
  std::uint8_t c = *p++;
  const int type = (c >> 4) & 7;
  std::uint64_t size = c & 15;
  for (int shift = 4; c & 0x80; shift += 7) {
    if (p == stop || shift > 57) return false;
    c = *p++;
    size |= std::uint64_t{c & 0x7fu} << shift;
  }
  if (type != kCommitType || size > kLargestCommit) return false;
  if (!inflater.ready_ || inflateReset(&inflater.stream_) != Z_OK) return false;
  // Room past the size: zlib takes its fast path only while it has that much room left, and
  // a commit is small enough to be all "end".
  constexpr std::size_t kSlack = 320;
  text.resize(static_cast<std::size_t>(size) + kSlack);
  z_stream &z = inflater.stream_;
  z.next_in = const_cast<Bytef *>(p);
  z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(stop - p, std::numeric_limits<uInt>::max()));
  z.next_out = reinterpret_cast<Bytef *>(text.data());
  z.avail_out = static_cast<uInt>(text.size());
  // A stream that ends early, runs on past its size or fails its check is not this commit.
  const int rc = inflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END || z.total_out != size) return false;
  text.resize(static_cast<std::size_t>(size));
  return true;
}

bool PackedCommits::read(std::uint32_t slot, Inflater &inflater, std::string &text) const {
  const Pack &pack = pack_of(slot);
  std::uint64_t offset = 0;
  return pack.offset_of(slot - pack.first, offset) &&
         inflate_commit(pack, offset, inflater, text);
}

} // namespace terminal_host::git
