#pragma once
// Files and folders a start is about to make, taken back unless the start goes through: a start
// that fails leaves the folders it ran in as it found them.
//
//   storage::Provisional made;
//   made.note(token_file);        // before anything may make it
//   ... make the token, bind, ...  (a failure returns early: the token goes)
//   made.keep();

#include <filesystem>
#include <vector>

namespace storage {

class Provisional {
public:
  Provisional() = default;
  Provisional(const Provisional &) = delete;
  Provisional &operator=(const Provisional &) = delete;
  // Removes what was noted and not kept.
  ~Provisional();

  // Notes the first part of `path` that does not exist yet (nothing when all of it does): the
  // whole of it is what a start makes on its way to `path`.
  void note(const std::filesystem::path &path);
  // What was made stays.
  void keep() { noted_.clear(); }

private:
  std::vector<std::filesystem::path> noted_;
};

} // namespace storage
