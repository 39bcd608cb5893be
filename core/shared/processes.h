#pragma once
// What runs inside the host's terminals: listening TCP ports and a terminal's foreground process.

#include <cstdint>
#include <optional>
#include <string>

namespace core::shared {

struct ListeningPort {
  std::uint16_t port = 0;
  // The listening program's name; empty when the scan finds none.
  std::string program;
  // The host terminal whose shell session the program belongs to.
  std::optional<std::uint64_t> terminal;

  bool operator==(const ListeningPort&) const = default;
};

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> user;
  std::string name;
  // Bytes of the path that are not UTF-8 are replaced by U+FFFD.
  std::optional<std::string> cwd;

  bool operator==(const ProcessInfo&) const = default;
};

} // namespace core::shared
