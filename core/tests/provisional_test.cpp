#include "core/storage/provisional.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace storage {
namespace provisional_test {

namespace fs = std::filesystem;

// What a folder holds, as sorted relative paths.
std::string listing(const fs::path &root) {
  std::vector<std::string> found;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    found.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(found.begin(), found.end());
  std::string out;
  for (const std::string &path : found) out += path + ";";
  return out;
}

// A start that notes a token file and an account file with its certificates folder, makes them,
// and fails or goes through: a failed one leaves what was there before, and no more.
TEST(Provisional, AFailedStartTakesBackWhatItMadeAndNothingElse) {
  struct Case {
    const char *name;
    std::vector<std::string> before; // folders, or files when they end in ".txt"
    bool kept;
    std::string after;
  } cases[] = {
      {"nothing there", {}, false, ""},
      {"the folders there", {"certs", "state"}, false, "certs;state;"},
      {"a file of the folder's", {"state", "state/other.txt"}, false, "state;state/other.txt;"},
      {"the token there", {"certs", "certs/session.txt"}, false, "certs;certs/session.txt;"},
      {"a start that went through", {"state"}, true,
       "certs;certs/session.txt;state;state/web.certificates;state/web.certificates/a.txt;"
       "state/web.txt;"},
  };
  for (const Case &c : cases) {
    char pattern[] = "/tmp/provisional-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    for (const std::string &path : c.before) {
      if (path.ends_with(".txt")) {
        std::ofstream(root / path) << "kept";
      } else {
        fs::create_directories(root / path);
      }
    }
    {
      Provisional made;
      made.note(root / "certs/session.txt");
      made.note(root / "state/web.txt");
      made.note(root / "state/web.certificates");
      fs::create_directories(root / "certs");
      std::ofstream(root / "certs/session.txt", std::ios::app) << "token";
      fs::create_directories(root / "state/web.certificates");
      std::ofstream(root / "state/web.certificates/a.txt") << "certificate";
      std::ofstream(root / "state/web.txt") << "account";
      if (c.kept) made.keep();
    }
    EXPECT_EQ(listing(root), c.after) << c.name;
    fs::remove_all(root);
  }
}

} // namespace provisional_test
} // namespace storage
