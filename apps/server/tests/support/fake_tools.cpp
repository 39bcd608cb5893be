/*
 * Writes shell scripts and plain files into a temporary folder that goes with the object, and
 * reads a process's state from /proc.
 */
#include "apps/server/tests/support/fake_tools.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace host_test {

FakeTools::FakeTools() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-tools-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
}

FakeTools::~FakeTools() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void FakeTools::add(const std::string &name, const std::string &body) {
  const auto path = folder_ / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

void FakeTools::add_plain(const std::string &name, const std::string &content) {
  const auto path = folder_ / name;
  std::ofstream(path) << content;
  ::chmod(path.c_str(), 0644);
}

bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold ")", so its last one marks the end: in "7 (a)
  // b) Z 1" the state letter stands two characters after it. A process already gone gives an empty
  // line, hence false.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

} // namespace host_test
