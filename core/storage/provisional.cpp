#include "core/storage/provisional.h"

namespace storage {

namespace fs = std::filesystem;

void Provisional::note(const fs::path &path) {
  fs::path partial;
  for (const fs::path &part : path) {
    partial /= part;
    std::error_code unknown;
    // Not followed: a link is there, whatever it points to.
    if (fs::symlink_status(partial, unknown).type() == fs::file_type::not_found) {
      noted_.push_back(partial);
      return;
    }
  }
}

Provisional::~Provisional() {
  for (const fs::path &made : noted_) {
    std::error_code ignored;
    fs::remove_all(made, ignored);
  }
}

} // namespace storage
