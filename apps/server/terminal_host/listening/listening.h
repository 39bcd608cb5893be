#pragma once
// Which TCP ports listen on this host where its loopback reaches them, which program holds each
// and which terminal that program belongs to: the answer to a window's `ListListening`, from
// which it offers port tunnels. Read from /proc only; no program is started.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/shared/processes.h"

namespace terminal_host::listening {

using core::shared::ListeningPort;

// Ports a window may tunnel to; system ports and the kernel's ephemeral range are left out.
inline constexpr std::uint16_t kLowestPort = 1024;
inline constexpr std::uint16_t kHighestPort = 32767;
// Rows in one answer.
inline constexpr std::size_t kMaxRows = 64;

// A listening socket of the kernel's tables.
struct Socket {
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  bool operator==(const Socket &) const = default;
};

// Session id of a terminal's shell (the shell leads its own session) -> the terminal's id.
using Shells = std::unordered_map<std::int32_t, std::uint64_t>;
// Names the program of a process; none when it cannot be read.
using ProgramName = std::function<std::optional<std::string>(std::uint32_t pid)>;

// Process ids and socket inodes: a non-empty run of ASCII digits that fits the width.
std::optional<std::uint64_t> decimal(std::string_view text);
std::optional<std::uint32_t> decimal32(std::string_view text);

// The local address of a /proc/net/tcp{,6} row: 8 or 32 hexadecimal digits, each group of 8
// one 32-bit word printed from the kernel's little-endian memory.
std::optional<boost::asio::ip::address> proc_net_address(std::string_view hex);
// 127.0.0.0/8, 0.0.0.0, ::1, ::, and those IPv4 addresses mapped into IPv6.
bool reached_from_loopback(const boost::asio::ip::address &address);
// A LISTEN row ("0A") whose local address the loopback reaches: its port and socket inode.
std::optional<Socket> parse_proc_net_row(std::string_view line);
// The accepted rows of one table's text (its first line is the header), ports in range only.
std::vector<Socket> table_sockets(std::string_view text);
// table_sockets of /proc/net/tcp then /proc/net/tcp6; an unreadable table gives nothing.
std::vector<Socket> listening();

// Socket inode -> the first process found holding it, walking /proc (under `proc_root`) and
// stopping once every socket has an owner. Processes whose descriptors cannot be read are passed.
std::unordered_map<std::uint64_t, std::uint32_t> owners(const std::vector<Socket> &sockets,
                                                        const std::string &proc_root = "/proc");

// One row per socket: the owner's program and the terminal whose shell session it runs in.
std::vector<ListeningPort> list(const std::vector<Socket> &sockets,
                                const std::unordered_map<std::uint64_t, std::uint32_t> &owners,
                                const Shells &shells, const ProgramName &program_name);
// One row per port (a row with a program is preferred), in port order, at most kMaxRows; when
// cut, rows with a terminal are kept first.
std::vector<ListeningPort> answer(std::vector<ListeningPort> rows);

// The whole scan: blocking, many /proc reads.
std::vector<ListeningPort> scan(const Shells &shells, const ProgramName &program_name);

} // namespace terminal_host::listening
