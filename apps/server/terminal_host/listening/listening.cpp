/*
 * Scans /proc for TCP ports that listen where loopback reaches them and turns them into answer
 * rows. Data moves one way: the kernel's socket tables are parsed into port and inode pairs, the
 * inodes are matched to processes through their descriptor links, each match is given a program
 * and a terminal, and the rows are merged by port and cut to size. The steps share no state and
 * meet only in the last function. What cannot be read or parsed along the way is passed over, so a
 * scan yields fewer or barer rows rather than an error.
 */
#include "apps/server/terminal_host/listening/listening.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_set>

#include "core/text/fit_text.h"

namespace terminal_host::listening {
namespace {

namespace ip = boost::asio::ip;

// The loop admits ASCII digits only, so a sign or space is refused; from_chars then refuses a
// number too large for T, such as 4294967296 for 32 bits.
template <class T> std::optional<T> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Has no overflow check and reads empty text as 0, so callers must pass one to eight digits; both
// here check the length first.
std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  return value;
}

bool in_range(std::uint16_t port) { return port >= kLowestPort && port <= kHighestPort; }

// Reads to the end of the stream instead of asking for a size first, because /proc files report a
// size of zero.
std::optional<std::string> read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

} // namespace

std::optional<std::uint64_t> decimal(std::string_view text) { return digits<std::uint64_t>(text); }
std::optional<std::uint32_t> decimal32(std::string_view text) {
  return digits<std::uint32_t>(text);
}

std::optional<ip::address> proc_net_address(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = hex32(hex.substr(word * 8, 8));
    if (!value) return std::nullopt;
    // The lowest byte of each word comes first in the address: "0100007F" parses to 0x0100007F and
    // gives bytes 7F 00 00 01, which is 127.0.0.1.
    for (std::size_t b = 0; b < 4; ++b)
      bytes[word * 4 + b] = static_cast<unsigned char>(*value >> (8 * b));
  }
  if (hex.size() == 8) return ip::address(ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}));
  return ip::address(ip::address_v6(bytes));
}

bool reached_from_loopback(const ip::address &address) {
  const auto v4_reached = [](const ip::address_v4 &a) {
    return a.to_bytes()[0] == 127 || a.is_unspecified();
  };
  if (address.is_v4()) return v4_reached(address.to_v4());
  const ip::address_v6 a = address.to_v6();
  if (a.is_unspecified() || a.is_loopback()) return true;
  return a.is_v4_mapped() && v4_reached(ip::make_address_v4(ip::v4_mapped, a));
}

std::optional<Socket> parse_proc_net_row(std::string_view line) {
  std::array<std::string_view, 10> fields;
  std::size_t count = 0;
  // Splits on runs of blanks and stops after ten fields, since the inode in field 9 is the last
  // one needed. Field 1 is the local address and port, field 3 the state.
  for (std::size_t i = 0; i < line.size() && count < fields.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start) fields[count++] = line.substr(start, i - start);
  }
  if (count < 4 || fields[3] != "0A") return std::nullopt;
  const std::string_view local = fields[1];
  const std::size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port_hex = local.substr(colon + 1);
  if (port_hex.size() != 4) return std::nullopt;
  // Unlike the address, the port is printed as a plain number, so its bytes are not swapped:
  // "1F90" is 8080. Four digits fit 16 bits, which makes the later narrowing lossless.
  const auto port = hex32(port_hex);
  if (!port || count < 10) return std::nullopt;
  const auto inode = decimal(fields[9]);
  if (!inode) return std::nullopt;
  const auto address = proc_net_address(local.substr(0, colon));
  if (!address || !reached_from_loopback(*address)) return std::nullopt;
  return Socket{static_cast<std::uint16_t>(*port), *inode};
}

std::vector<Socket> table_sockets(std::string_view text) {
  std::vector<Socket> sockets;
  bool header = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line is dropped whatever it holds, so text passed in without its header would lose
    // a row.
    if (std::exchange(header, false)) continue;
    if (auto socket = parse_proc_net_row(line); socket && in_range(socket->port)) {
      sockets.push_back(*socket);
    }
  }
  return sockets;
}

std::vector<Socket> listening() {
  std::vector<Socket> sockets;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto text = read_whole(table);
    if (!text || !core::is_valid_utf8(*text)) continue;
    auto found = table_sockets(*text);
    sockets.insert(sockets.end(), found.begin(), found.end());
  }
  return sockets;
}

// Inodes are put in a set because the walk ends when as many are found as are wanted; a duplicate
// counted twice would keep it going through every process.
std::unordered_map<std::uint64_t, std::uint32_t> owners(const std::vector<Socket> &sockets,
                                                        const std::string &proc_root) {
  std::unordered_map<std::uint64_t, std::uint32_t> found;
  std::unordered_set<std::uint64_t> wanted;
  for (const Socket &s : sockets)
    wanted.insert(s.inode);
  if (wanted.empty()) return found;

  DIR *proc = ::opendir(proc_root.c_str());
  if (proc == nullptr) return found;
  std::string fd_dir;
  std::string link_path;
  char target[64];
  while (found.size() < wanted.size()) {
    const dirent *entry = ::readdir(proc);
    if (entry == nullptr) break;
    // Entries of /proc whose names are not numbers are not processes.
    const auto pid = decimal32(entry->d_name);
    if (!pid) continue;
    fd_dir = proc_root + "/" + entry->d_name + "/fd";
    DIR *fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue; // another user's process, or one that ended
    while (const dirent *fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      link_path = fd_dir + "/" + fd->d_name;
      const ssize_t n = ::readlink(link_path.c_str(), target, sizeof target);
      // The shortest valid link, "socket:[1]", has 10 characters. A result that fills the buffer
      // may have been cut short, and readlink adds no terminator, so the length is what bounds the
      // text.
      if (n < 10 || n >= static_cast<ssize_t>(sizeof target)) continue;
      const std::string_view link(target, static_cast<std::size_t>(n));
      if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
      // Drops the 8 characters before the number and the bracket after it: "socket:[12345]" has 14
      // characters, leaving 5. An inode already found keeps its first process.
      const auto inode = decimal(link.substr(8, link.size() - 9));
      if (inode && wanted.contains(*inode)) found.try_emplace(*inode, *pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

std::vector<ListeningPort> list(const std::vector<Socket> &sockets,
                                const std::unordered_map<std::uint64_t, std::uint32_t> &owners,
                                const Shells &shells, const ProgramName &program_name) {
  std::vector<ListeningPort> rows;
  rows.reserve(sockets.size());
  for (const Socket &s : sockets) {
    if (!in_range(s.port)) continue;
    ListeningPort row;
    row.port = s.port;
    // A socket without a known owner still gets a row, with its port alone.
    if (const auto owner = owners.find(s.inode); owner != owners.end()) {
      const std::uint32_t pid = owner->second;
      row.program = program_name(pid).value_or("");
      if (pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        const pid_t session = ::getsid(static_cast<pid_t>(pid));
        // getsid gives -1 when it fails, for instance because the process has ended; the sign test
        // keeps that from matching any key in the map.
        if (const auto shell = shells.find(session); session >= 0 && shell != shells.end()) {
          row.terminal = shell->second;
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ListeningPort> answer(std::vector<ListeningPort> rows) {
  std::map<std::uint16_t, ListeningPort> by_port;
  for (auto &row : rows) {
    // The row is copied in here, not moved, so it is still whole if the next line has to put it in
    // place of one without a program. A row that has a program is not replaced.
    auto [it, inserted] = by_port.try_emplace(row.port, row);
    if (!inserted && it->second.program.empty()) it->second = std::move(row);
  }
  std::vector<ListeningPort> out;
  out.reserve(by_port.size());
  for (auto &[port, row] : by_port)
    out.push_back(std::move(row));
  if (out.size() > kMaxRows) {
    // False sorts before true, so rows with a terminal lead, each group in port order. With 70
    // rows, 10 of them with a terminal, the cut keeps those 10 and the 54 lowest other ports; the
    // second sort restores plain port order.
    std::stable_sort(out.begin(), out.end(), [](const ListeningPort &a, const ListeningPort &b) {
      return std::pair(!a.terminal.has_value(), a.port) <
             std::pair(!b.terminal.has_value(), b.port);
    });
    out.resize(kMaxRows);
    std::sort(out.begin(), out.end(),
              [](const ListeningPort &a, const ListeningPort &b) { return a.port < b.port; });
  }
  return out;
}

std::vector<ListeningPort> scan(const Shells &shells, const ProgramName &program_name) {
  const std::vector<Socket> sockets = listening();
  return answer(list(sockets, owners(sockets), shells, program_name));
}

} // namespace terminal_host::listening
