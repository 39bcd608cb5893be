// Random bytes as a pack and its index, read in place as a history walk reads them: locating,
// naming and inflating every commit the index claims must never crash nor read outside the two
// files. The fixed parts a reader checks first (magic numbers, versions, the object count, the
// pack's checksum in the index) are put in place so that the random bytes reach the tables and
// entries behind them. The packs come from whatever repository a window names.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/server/fuzz/scratch_files.h"
#include "apps/server/terminal_host/git/packed_commits.h"

namespace {

namespace fs = std::filesystem;
using terminal_host::git::PackedCommits;

const fs::path &objects() {
  static const fs::path folder = [] {
    const fs::path made = fuzz_scratch::make_folder("pack-fuzz") / "objects";
    fs::create_directories(made / "pack");
    return made;
  }();
  return folder;
}

using fuzz_scratch::put;

void be32(std::string &out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view bytes(reinterpret_cast<const char *>(data + 2), size - 2);
  // The index's tables (fan-out, names, checksums, offsets, large offsets), then the pack's
  // entries, split where the input says.
  const std::size_t cut = std::min<std::size_t>(bytes.size(), (data[0] << 8 | data[1]) * 8);
  const std::string_view tables = bytes.substr(0, cut);
  const std::string_view entries = bytes.substr(cut);
  std::uint32_t count = 0;
  if (tables.size() >= 1024) {
    const auto *last = reinterpret_cast<const std::uint8_t *>(tables.data()) + 1020;
    count = std::uint32_t{last[0]} << 24 | std::uint32_t{last[1]} << 16 | last[2] << 8 | last[3];
  }
  const std::string checksum(20, '\x5a');
  std::string pack = "PACK";
  be32(pack, 2);
  be32(pack, count);
  pack.append(entries);
  pack.append(checksum);
  std::string index = "\377tOc";
  be32(index, 2);
  index.append(tables);
  index.append(checksum);
  index.append(20, '\0');

  const fs::path &folder = objects();
  put(folder / "pack" / "pack-fuzz.idx", index);
  put(folder / "pack" / "pack-fuzz.pack", pack);
  const auto packed = PackedCommits::open(folder);
  if (!packed) return 0;
  PackedCommits::Inflater inflater;
  std::string text;
  const std::uint32_t slots = std::min<std::uint32_t>(packed->count(), 4096);
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    const auto id = packed->id(slot);
    std::uint32_t found = 0;
    (void)packed->locate(id, found);
    if (packed->read(slot, inflater, text) && text.size() > (std::uint64_t{64} << 20)) std::abort();
  }
  return 0;
}
