// gateway_crowds [BIN...]: what a person gets from the browser listener of a terminal host (H)
// and from an account gateway (G) beside crowds of strangers, for the programs of each build
// folder named (default: this checkout's build/bin), each case on every build back to back
// before the next case starts, and the figures side by side at the end.
//
// Each case starts its own host (and gateway, relaying to it) from the build's
// calloverdine-server on 127.0.0.1 ports of its own, with a small page. The crowds come from
// addresses 127.1.0.1 on, as the gateway's crowd tests make them, and reopen each connection as
// soon as the listener closes it:
//   - 300 addresses x 1 idle connection: a user from 127.0.0.1 who holds one terminal opens a
//     second, loads GET /, sends a HELLO 0.3 s after its upgrade, loads the page through a
//     2 KB/s link (a socket read at that pace); a user holding nothing opens 8 tabs, one after
//     the other, keeping each. First without the crowd, then beside it; on H, on G, and on H
//     listening on [::ffff:127.0.0.1] (its peers IPv4-mapped);
//   - 260 slow readers x 1 (160 pipelined requests each, read 16 KiB every 2 s): the same
//     second terminal, GET / and 2 KB/s page;
//   - 33 addresses x 8 idle connections against an address that holds 8 open terminals: a new
//     terminal and GET / from it;
//   - 200 addresses x 8 silent upgrades (no HELLO ever): a HELLO 3 s after its upgrade from an
//     address holding nothing, and 0.8 s, 1.5 s and 3 s after from one holding a terminal;
//   - 300 addresses x 8 silent upgrades: GET / from 127.0.0.1, its median and longest time and
//     where it went (until the kernel completed the connection's handshake, until the answer's
//     first byte), and the listener's accept queue: how many wait in it, and how many a second
//     the host takes from it; on H over IPv4 and IPv4-mapped.
// GATEWAY_CROWDS_CASES names the cases to run (default: idle slow busy late upgrades).
// Runs a few minutes for each build; pin it with taskset to the processors meant for timing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/commands/client_command.h"
#include "core/events/server_event.h"
#include "core/json/json.h"
#include "core/storage/unique_fd.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// ---- Sockets of the user and the crowd

using Fd = storage::UniqueFd;

// 127.1.0.1 on: the crowd's addresses, apart from the user's 127.0.0.1.
std::uint32_t crowd_address(int index) { return 0x7f010001u + static_cast<std::uint32_t>(index); }

// A socket bound to `from` (host order), connecting to 127.0.0.1:`port`.
int socket_to(std::uint32_t from, std::uint16_t port, bool blocking, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The user's connection from 127.0.0.1, whose reads give up after 10 s of silence.
Fd user_socket(std::uint16_t port, int receive_buffer = 0) {
  Fd fd(socket_to(INADDR_LOOPBACK, port, true, receive_buffer));
  if (fd) {
    const timeval hang{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &hang, sizeof hang);
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads no faster than a pace, once started: what a slow link lets through.
class Pace {
public:
  explicit Pace(std::size_t bytes_a_second = 0) : rate_(bytes_a_second) {}
  ssize_t receive(int fd, char *into, std::size_t size) {
    while (rate_ > 0) {
      const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - from_).count();
      const std::size_t due = static_cast<std::size_t>(elapsed) * rate_ / 1000;
      if (due > taken_) {
        size = std::min(size, due - taken_);
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    ssize_t n;
    do {
      n = ::recv(fd, into, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) taken_ += static_cast<std::size_t>(n);
    return n;
  }

private:
  std::size_t rate_;
  Clock::time_point from_ = Clock::now();
  std::size_t taken_ = 0;
};

// Everything up to the end of an answer's head; empty on a close, a reset or 10 s of silence.
std::string read_head(int fd, Pace &pace, std::string &rest) {
  std::string got;
  char chunk[512];
  for (;;) {
    if (const std::size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
      rest = got.substr(end + 4);
      got.resize(end + 4);
      return got;
    }
    const ssize_t n = pace.receive(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- The two ways in: the host's listener and the account gateway

struct Door {
  std::string name;
  std::uint16_t port = 0;
  std::string target; // the terminal route
  std::string cookie; // "name=value" of a sign-in, or empty
  std::string credential;

  std::string cookie_line() const { return cookie.empty() ? "" : "Cookie: " + cookie + "\r\n"; }
};

// When an answer to GET / came whole, and its phases.
struct Loaded {
  double connected = 0; // the kernel completed the handshake; the host may not have accepted
  double first_byte = 0;
  double whole = 0;
};

// GET `path` on a new connection from 127.0.0.1, read at `pace` bytes a second (0: at once):
// the times, when the answer is a whole 200.
std::optional<Loaded> load(const Door &door, const std::string &path = "/", std::size_t pace = 0) {
  const auto began = Clock::now();
  Fd fd = user_socket(door.port, pace > 0 ? 8192 : 0);
  if (!fd) return std::nullopt;
  Loaded loaded;
  loaded.connected = seconds_since(began);
  if (!send_all(fd.get(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}"
                                      "Connection: close\r\n\r\n",
                                      path, door.port, door.cookie_line()))) {
    return std::nullopt;
  }
  Pace paced(pace);
  std::string body;
  const std::string head = read_head(fd.get(), paced, body);
  loaded.first_byte = seconds_since(began);
  if (!head.starts_with("HTTP/1.1 200 ")) return std::nullopt;
  std::size_t length = 0;
  const std::size_t field = head.find("\r\nContent-Length: ");
  if (field != std::string::npos) length = std::stoul(head.substr(field + 18));
  char chunk[8192];
  // Bounded: far longer than the page takes at its pace.
  while (body.size() < length && seconds_since(began) < 120) {
    const ssize_t n = paced.receive(fd.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  if (body.size() != length) return std::nullopt;
  loaded.whole = seconds_since(began);
  return loaded;
}

// A client frame, masked with a zero key (so the payload goes as it is).
std::string frame_of(std::uint8_t opcode, std::string_view payload) {
  std::string frame{static_cast<char>(0x80 | opcode)};
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  frame.append(4, '\0');
  frame += payload;
  return frame;
}

bool read_exactly(int fd, char *into, std::size_t size) {
  Pace at_once;
  while (size > 0) {
    const ssize_t n = at_once.receive(fd, into, size);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The page's HELLO: a 4-byte length, then the command's JSON.
std::string hello_frame(const std::string &credential) {
  core::shared::command::Hello hello;
  hello.version = 4;
  hello.auth_token = credential;
  auto json = core::json::to_string(core::shared::ClientCommand(hello));
  if (!json) {
    std::cerr << json.error().report() << "\n";
    std::exit(1);
  }
  std::string bytes(4, '\0');
  const auto size = static_cast<std::uint32_t>(json->size());
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
  return bytes + *json;
}

// A terminal session of the page's: the upgrade, its HELLO `delay` after the upgrade's answer,
// and the Welcome. The connection while it lasts, or none when the session was not welcomed.
Fd open_terminal(const Door &door, milliseconds delay = milliseconds(0)) {
  Fd fd = user_socket(door.port);
  if (!fd) return {};
  if (!send_all(fd.get(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                      "Origin: http://127.0.0.1:{}\r\n{}"
                                      "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Version: 13\r\n\r\n",
                                      door.target, door.port, door.port, door.cookie_line()))) {
    return {};
  }
  Pace at_once;
  std::string rest;
  if (!read_head(fd.get(), at_once, rest).starts_with("HTTP/1.1 101 ") || !rest.empty()) return {};
  std::this_thread::sleep_for(delay);
  if (!send_all(fd.get(), frame_of(0x2, hello_frame(door.credential)))) return {};
  const auto patience = Clock::now() + seconds(10);
  while (Clock::now() < patience) {
    unsigned char head[2];
    if (!read_exactly(fd.get(), reinterpret_cast<char *>(head), 2)) return {};
    std::uint64_t size = head[1] & 0x7f;
    const std::size_t extra = size == 126 ? 2 : size == 127 ? 8 : 0;
    unsigned char length[8];
    if (extra > 0) {
      if (!read_exactly(fd.get(), reinterpret_cast<char *>(length), extra)) return {};
      size = 0;
      for (std::size_t i = 0; i < extra; ++i)
        size = size << 8 | length[i];
    }
    if (size > (16u << 20)) return {};
    std::string payload(size, '\0');
    if (!read_exactly(fd.get(), payload.data(), payload.size())) return {};
    const int opcode = head[0] & 0x0f;
    if (opcode == 0x8) return {};
    if (opcode == 0x9) {
      send_all(fd.get(), frame_of(0xA, payload));
      continue;
    }
    if (opcode != 0x2 || payload.size() < 4) continue;
    auto event = core::shared::ServerEvent::deserialize(std::string_view(payload).substr(4));
    if (!event) continue;
    if (std::holds_alternative<core::shared::event::Welcome>(event->value)) return fd;
    if (std::holds_alternative<core::shared::event::Error>(event->value)) return {};
  }
  return {};
}

// ---- The crowds

// Addresses that each keep `share` connections to a listener in one way, and open another at
// once whenever the listener ends one: one thread polling every connection.
class Crowd {
public:
  enum class Way {
    // Connected and silent. Stands once connected.
    idle,
    // A WebSocket upgrade to /terminal that never sends its HELLO. Stands once upgraded; ends at
    // whatever follows the upgrade's answer (a Close frame).
    silent_upgrade,
    // 160 pipelined requests for the appearance script, read through a 4 KiB receive buffer,
    // 16 KiB at most every 2 s. Stands once its answers began.
    slow_reader,
  };

  Crowd(std::uint16_t port, Way way, int addresses, int share)
      : port_(port), way_(way), share_(static_cast<std::size_t>(share)),
        slots_(static_cast<std::size_t>(addresses * share)) {
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    if (way == Way::silent_upgrade) {
      request_ = fmt::format("GET /terminal HTTP/1.1\r\n{}Origin: http://127.0.0.1:{}\r\n"
                             "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n",
                             host, port);
    } else if (way == Way::slow_reader) {
      for (int i = 0; i < 160; ++i)
        request_ += "GET /appearance.js HTTP/1.1\r\n" + host + "\r\n";
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Crowd() {
    thread_.request_stop();
    thread_.join();
  }
  int standing() const { return standing_.load(); }
  int upgraded() const { return upgraded_.load(); }
  int closed() const { return closed_.load(); }
  int opened() const { return opened_.load(); }
  // Waits until `count` stand (or `count` were upgraded), at most `patience`.
  bool await_standing(int count, seconds patience, bool upgrades = false) const {
    const auto until = Clock::now() + patience;
    while ((upgrades ? upgraded() : standing()) < count) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

private:
  struct Slot {
    Fd fd;
    bool connected = false;
    bool standing = false;
    std::string head;
    Clock::time_point next_read;
  };

  void open(Slot &slot, std::size_t index) {
    slot = Slot{};
    slot.fd = Fd(socket_to(crowd_address(static_cast<int>(index / share_)), port_, false,
                           way_ == Way::slow_reader ? 4096 : 0));
    if (slot.fd) ++opened_;
  }
  void stand(Slot &slot) {
    if (slot.standing) return;
    slot.standing = true;
    ++standing_;
  }
  void drop(Slot &slot) {
    slot.fd.reset();
    ++closed_;
    if (slot.standing) --standing_;
    slot.standing = false;
  }
  void run(std::stop_token stop) {
    std::vector<pollfd> polled(slots_.size());
    char chunk[16384];
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot &slot = slots_[i];
        if (!slot.fd) open(slot, i);
        short events = slot.connected ? POLLIN : POLLOUT;
        // A slow reader waits for its turn; a reset still shows.
        if (slot.standing && way_ == Way::slow_reader && now < slot.next_read) events = 0;
        polled[i] = {slot.fd.get(), events, 0};
      }
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot &slot = slots_[i];
        const short revents = polled[i].revents;
        if (!slot.fd || revents == 0) continue;
        if (!slot.connected) {
          int error = 0;
          socklen_t size = sizeof error;
          ::getsockopt(slot.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
          if (error != 0 || (!request_.empty() &&
                             ::send(slot.fd.get(), request_.data(), request_.size(),
                                    MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))) {
            drop(slot);
            continue;
          }
          slot.connected = true;
          if (way_ == Way::idle) stand(slot);
          continue;
        }
        if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(slot.fd.get(), chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          drop(slot);
          continue;
        }
        if (way_ == Way::slow_reader) {
          stand(slot);
          slot.next_read = Clock::now() + seconds(2);
        } else if (way_ == Way::silent_upgrade) {
          if (slot.standing) {
            drop(slot);
            continue;
          }
          slot.head.append(chunk, static_cast<std::size_t>(n));
          if (const std::size_t end = slot.head.find("\r\n\r\n"); end != std::string::npos) {
            if (slot.head.starts_with("HTTP/1.1 101")) ++upgraded_;
            stand(slot);
            if (slot.head.size() > end + 4) drop(slot);
          }
        }
      }
    }
  }

  const std::uint16_t port_;
  const Way way_;
  const std::size_t share_;
  std::string request_;
  std::vector<Slot> slots_;
  std::atomic<int> standing_{0};
  std::atomic<int> upgraded_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> opened_{0};
  std::jthread thread_;
};

// ---- The programs of one build

// A started program, its output in files of its folder; stopped (SIGTERM, then SIGKILL after
// 15 s) at its drop.
class Program {
public:
  Program(const fs::path &program, const std::vector<std::string> &args, const fs::path &folder,
          const std::string &name)
      : out_(folder / (name + ".out")) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const fs::path log = folder / (name + ".log");
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Program(const Program &) = delete;
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto patience = Clock::now() + seconds(15);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > patience) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  // Waits for the program's exit; its status.
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }
  // The rest of the first output line that starts with `prefix`, once printed (at most 60 s).
  std::optional<std::string> line(const std::string &prefix) const {
    const auto patience = Clock::now() + seconds(60);
    while (Clock::now() < patience) {
      std::ifstream in(out_);
      for (std::string text; std::getline(in, text);) {
        if (text.starts_with(prefix)) return text.substr(prefix.size());
      }
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return std::nullopt;
  }

private:
  fs::path out_;
  pid_t pid_ = -1;
};

// The port at the end of an address or URL ("127.0.0.1:9999", "http://127.0.0.1:8091/").
std::uint16_t port_of(std::string text) {
  while (!text.empty() && !std::isdigit(static_cast<unsigned char>(text.back())))
    text.pop_back();
  const std::size_t colon = text.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
}

std::string text_of(const fs::path &file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  return text;
}

// A terminal host with its browser listener on `web_listen`, and when asked an account gateway
// whose one host it is.
struct Served {
  fs::path folder;
  std::unique_ptr<Program> host;
  std::unique_ptr<Program> gateway;
  Door h;
  Door g;

  Served(const fs::path &bin, const fs::path &folder_, const fs::path &page, bool with_gateway,
         const std::string &web_listen = "127.0.0.1:0")
      : folder(folder_) {
    const fs::path server = bin / "calloverdine-server";
    fs::create_directories(folder / "state");
    {
      Program cert(server,
                   {"init-cert", "--cert", (folder / "localhost.pem").string(), "--key",
                    (folder / "localhost.key").string()},
                   folder, "init-cert");
      cert.wait();
    }
    host = std::make_unique<Program>(server,
                                     std::vector<std::string>{"--state-dir",
                                                              (folder / "state").string(),
                                                              "--cert",
                                                              (folder / "localhost.pem").string(),
                                                              "--key",
                                                              (folder / "localhost.key").string(),
                                                              "--token-file",
                                                              (folder / "session.token").string(),
                                                              "--listen",
                                                              "127.0.0.1:0",
                                                              "--web-listen",
                                                              web_listen,
                                                              "--webtransport-listen",
                                                              "127.0.0.1:0",
                                                              "--web-assets",
                                                              page.string(),
                                                              "--shell",
                                                              "/bin/sh",
                                                              "--cwd",
                                                              folder.string()},
                                     folder, "host");
    const auto native = host->line("Shared terminal server listening on ");
    const auto ui = host->line("Browser UI: ");
    if (!native || !ui) fail("the host did not start; see " + (folder / "host.log").string());
    h = Door{"H", port_of(*ui), "/terminal", "", text_of(folder / "session.token")};
    if (!with_gateway) return;
    std::ofstream(folder / "hosts.json") << fmt::format(
        R"({{"account_file": "gateway/web.json", "hosts": [{{"id": "web-1", "label": "Web one",
            "server": "127.0.0.1:{}", "trust_cert": "{}", "token_file": "{}"}}]}})",
        port_of(*native), (folder / "localhost.pem").string(), (folder / "session.token").string());
    gateway = std::make_unique<Program>(
        server,
        std::vector<std::string>{"--web-hosts", (folder / "hosts.json").string(), "--token-file",
                                 (folder / "gateway.token").string(), "--web-assets", page.string(),
                                 "--web-listen", "127.0.0.1:0", "--webtransport-listen",
                                 "127.0.0.1:0"},
        folder, "gateway");
    const auto url = gateway->line("Browser gateway: ");
    if (!url) fail("the gateway did not start; see " + (folder / "gateway.log").string());
    g = Door{"G", port_of(*url), "/hosts/web-1/terminal", "", ""};
    sign_in();
  }

  [[noreturn]] static void fail(const std::string &why) {
    std::cerr << "gateway_crowds: " << why << "\n";
    std::exit(1);
  }

  void sign_in() {
    const std::string body = R"({"username":"qelto","password":"qelto"})";
    Fd fd = user_socket(g.port);
    if (!fd || !send_all(fd.get(), fmt::format("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                               "Content-Type: application/json\r\n"
                                               "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                               g.port, body.size(), body))) {
      fail("the sign-in could not be sent");
    }
    Pace at_once;
    std::string rest;
    const std::string head = read_head(fd.get(), at_once, rest);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const std::size_t field = lower.find("\r\nset-cookie: ");
    if (!head.starts_with("HTTP/1.1 200 ") || field == std::string::npos) {
      fail("the gateway's sign-in failed: " + head);
    }
    const std::size_t from = field + 14;
    g.cookie = head.substr(from, head.find_first_of(";\r", from) - from);
    g.credential = g.cookie.substr(g.cookie.find('=') + 1);
  }
};

// ---- Figures

struct Table {
  std::vector<std::string> builds;
  std::vector<std::string> rows;
  std::map<std::string, std::map<std::size_t, std::string>> values;

  void put(std::size_t build, const std::string &row, const std::string &value) {
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
    values[row][build] = value;
    std::cerr << "  [" << builds[build] << "] " << row << ": " << value << std::endl;
  }
  void print() const {
    std::size_t width = 0;
    for (const std::string &row : rows)
      width = std::max(width, row.size());
    std::cout << fmt::format("{:<{}}", "", width);
    for (const std::string &build : builds)
      std::cout << " | " << build;
    std::cout << "\n";
    for (const std::string &row : rows) {
      std::cout << fmt::format("{:<{}}", row, width);
      for (std::size_t b = 0; b < builds.size(); ++b) {
        const auto &of_row = values.at(row);
        const auto found = of_row.find(b);
        std::cout << fmt::format(" | {:<{}}", found == of_row.end() ? "-" : found->second,
                                 builds[b].size());
      }
      std::cout << "\n";
    }
  }
};

std::string of(int served, int tries) { return fmt::format("{}/{}", served, tries); }

int times(int tries, const std::function<bool()> &served) {
  int count = 0;
  for (int i = 0; i < tries; ++i)
    count += served() ? 1 : 0;
  return count;
}

// A second terminal (opened, then closed), tried `tries` times.
int second_terminals(const Door &door, int tries, milliseconds delay = milliseconds(0)) {
  return times(tries, [&] { return static_cast<bool>(open_terminal(door, delay)); });
}

int pages(const Door &door, int tries) {
  return times(tries, [&] { return load(door).has_value(); });
}

// Tabs opened one after another by an address that holds nothing else, each kept.
int tabs(const Door &door, int count) {
  std::vector<Fd> open;
  for (int i = 0; i < count; ++i) {
    if (Fd fd = open_terminal(door)) open.push_back(std::move(fd));
  }
  return static_cast<int>(open.size());
}

// The page through a 2 KB/s link: its seconds, or what happened.
std::string slow_page(const Door &door) {
  const auto loaded = load(door, "/", 2048);
  if (!loaded) return "never loads";
  return fmt::format("loads in {:.1f} s", loaded->whole);
}

struct Context {
  std::vector<fs::path> bins;
  fs::path root;
  fs::path page;
  Table table;
  int run = 0;

  fs::path folder(const std::string &name) { return root / fmt::format("{}-{}", name, run++); }
};

std::string crowd_note(const Crowd &crowd) {
  return fmt::format("{} standing, {} opened, {} closed", crowd.standing(), crowd.opened(),
                     crowd.closed());
}

// 300 addresses x 1 idle connection, and the same user actions quiet and beside the crowd.
void idle_crowd(Context &c, std::size_t b) {
  struct Way {
    std::string name;
    bool gateway;
    std::string listen;
    int tries;
    int hellos;
    bool all;
  };
  const Way ways[] = {
      {"H", false, "127.0.0.1:0", 10, 15, true},
      {"G", true, "127.0.0.1:0", 8, 10, true},
      {"H [::ffff:127.0.0.1]", false, "[::ffff:127.0.0.1]:0", 6, 0, false},
  };
  for (const Way &way : ways) {
    Served served(c.bins[b], c.folder("idle"), c.page, way.gateway, way.listen);
    const Door &door = way.gateway ? served.g : served.h;
    const auto measure = [&](const std::string &when) {
      const std::string at = "300x1 idle " + way.name + " " + when + ": ";
      // The user holds one terminal throughout; opened before any crowd came.
      Fd held = open_terminal(door);
      if (!held) c.table.put(b, at + "holding one terminal", "could not open it");
      c.table.put(b, at + "second terminal", of(second_terminals(door, way.tries), way.tries));
      c.table.put(b, at + "GET / (holding one)", of(pages(door, way.tries), way.tries));
      if (!way.all) return;
      if (way.hellos > 0) {
        c.table.put(b, at + "HELLO 0.3 s after upgrade",
                    of(second_terminals(door, way.hellos, milliseconds(300)), way.hellos));
      }
      c.table.put(b, at + "page over 2 KB/s", slow_page(door));
      held.reset();
      std::this_thread::sleep_for(milliseconds(200));
      c.table.put(b, at + "8 tabs from one address", of(tabs(door, 8), 8));
    };
    measure("quiet");
    Crowd crowd(door.port, Crowd::Way::idle, 300, 1);
    crowd.await_standing(250, seconds(20));
    std::this_thread::sleep_for(seconds(1));
    const auto began = Clock::now();
    const int opened = crowd.opened();
    measure("crowd");
    c.table.put(b, "300x1 idle " + way.name + " crowd: reopened per second",
                fmt::format("{:.0f} ({})", (crowd.opened() - opened) / seconds_since(began),
                            crowd_note(crowd)));
  }
}

void slow_crowd(Context &c, std::size_t b) {
  for (const bool gateway : {false, true}) {
    Served served(c.bins[b], c.folder("slow"), c.page, gateway);
    const Door &door = gateway ? served.g : served.h;
    const int tries = gateway ? 8 : 10;
    const std::string at = fmt::format("260 slow readers x1 {}: ", door.name);
    Fd held = open_terminal(door);
    if (!held) c.table.put(b, at + "holding one terminal", "could not open it");
    Crowd crowd(door.port, Crowd::Way::slow_reader, 260, 1);
    crowd.await_standing(250, seconds(30));
    c.table.put(b, at + "second terminal", of(second_terminals(door, tries), tries));
    c.table.put(b, at + "GET / (holding one)", of(pages(door, tries), tries));
    c.table.put(b, at + "page over 2 KB/s", slow_page(door));
    c.table.put(b, at + "crowd", crowd_note(crowd));
  }
}

void busy_address(Context &c, std::size_t b) {
  for (const bool gateway : {false, true}) {
    Served served(c.bins[b], c.folder("busy"), c.page, gateway);
    const Door &door = gateway ? served.g : served.h;
    const std::string at = fmt::format("33x8 idle vs 8 open terminals {}: ", door.name);
    std::vector<Fd> open;
    for (int i = 0; i < 8; ++i) {
      if (Fd fd = open_terminal(door)) open.push_back(std::move(fd));
    }
    if (open.size() != 8) c.table.put(b, at + "terminals held", of(open.size(), 8));
    Crowd crowd(door.port, Crowd::Way::idle, 33, 8);
    crowd.await_standing(240, seconds(20));
    std::this_thread::sleep_for(seconds(1));
    c.table.put(b, at + "new terminal", of(second_terminals(door, 12), 12));
    c.table.put(b, at + "GET /", of(pages(door, 4), 4));
    c.table.put(b, at + "crowd", crowd_note(crowd));
  }
}

void late_hellos(Context &c, std::size_t b) {
  Served served(c.bins[b], c.folder("late"), c.page, false);
  const Door &door = served.h;
  const std::string at = "200x8 silent upgrades H: ";
  Crowd crowd(door.port, Crowd::Way::silent_upgrade, 200, 8);
  if (!crowd.await_standing(1024, seconds(60), true)) {
    c.table.put(b, at + "crowd", "never upgraded 1024: " + crowd_note(crowd));
  }
  c.table.put(b, at + "HELLO at 3 s, fresh address",
              of(second_terminals(door, 8, milliseconds(3000)), 8));
  Fd held = open_terminal(door);
  if (!held) c.table.put(b, at + "holding one terminal", "could not open it");
  for (const int delay : {800, 1500, 3000}) {
    c.table.put(b, fmt::format("{}HELLO at {:.1f} s, address holding one", at, delay / 1000.0),
                of(second_terminals(door, 8, milliseconds(delay)), 8));
  }
  c.table.put(b, at + "crowd", crowd_note(crowd) + fmt::format(", {} upgraded", crowd.upgraded()));
}

// How many connections wait in the kernel's accept queue of the listener on `port`: the
// receive queue of its listening socket, as /proc/net/tcp and tcp6 show it.
std::optional<long> accept_queue(std::uint16_t port) {
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (state != "0A" || local.size() < 5) continue;
      if (std::stoul(local.substr(local.size() - 4), nullptr, 16) != port) continue;
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

std::string spread(std::vector<double> values) {
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  return fmt::format("median {:.3f} s, max {:.3f} s", values[values.size() / 2], values.back());
}

void get_beside_upgrades(Context &c, std::size_t b) {
  for (const std::string listen : {"127.0.0.1:0", "[::ffff:127.0.0.1]:0"}) {
    Served served(c.bins[b], c.folder("upgrades"), c.page, false, listen);
    const Door &door = served.h;
    const std::string at = fmt::format("300x8 silent upgrades H {}: GET / ", listen);
    const auto measure = [&](const std::string &when, int tries, const Crowd *crowd) {
      std::vector<double> connected, first, whole, queued;
      const int taken = crowd ? crowd->closed() : 0;
      const auto began = Clock::now();
      for (int i = 0; i < tries; ++i) {
        if (const auto depth = accept_queue(door.port))
          queued.push_back(static_cast<double>(*depth));
        if (const auto loaded = load(door)) {
          connected.push_back(loaded->connected);
          first.push_back(loaded->first_byte);
          whole.push_back(loaded->whole);
        }
        std::this_thread::sleep_for(milliseconds(100));
      }
      c.table.put(b, at + when + " answered", of(whole.size(), tries));
      c.table.put(b, at + when + " whole", spread(whole));
      c.table.put(b, at + when + " connected", spread(connected));
      c.table.put(b, at + when + " first byte", spread(first));
      if (!crowd || queued.empty()) return;
      // A newcomer waits behind what the queue holds, taken at the pace the crowd's
      // connections are ended (each one ended was accepted first).
      std::sort(queued.begin(), queued.end());
      const double rate = (crowd->closed() - taken) / seconds_since(began);
      c.table.put(b, at + when + " accept queue",
                  fmt::format("{:.0f} waiting (median), taken {:.0f}/s: {:.2f} s in line",
                              queued[queued.size() / 2], rate, queued[queued.size() / 2] / rate));
    };
    measure("quiet", 10, nullptr);
    Crowd crowd(door.port, Crowd::Way::silent_upgrade, 300, 8);
    if (!crowd.await_standing(1024, seconds(60), true)) {
      c.table.put(b, at + "crowd", "never upgraded 1024: " + crowd_note(crowd));
    }
    measure("crowd", 20, &crowd);
    c.table.put(b, at + "crowd",
                crowd_note(crowd) + fmt::format(", {} upgraded", crowd.upgraded()));
  }
}

// The page: an index of 16 KiB (8 s through a 2 KB/s link) and the rest the host asks for.
void write_page(const fs::path &folder) {
  fs::create_directories(folder);
  std::string index = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>crowds</title>"
                      "</head><body>\n";
  while (index.size() < 16 * 1024)
    index += "<p>A line of the page that a slow link brings a little at a time.</p>\n";
  std::ofstream(folder / "index.html") << index << "</body></html>\n";
  for (const char *name : {"style.css", "bootstrap.js", "app.js"})
    std::ofstream(folder / name) << "\n";
  std::ofstream(folder / "app_bg.wasm", std::ios::binary) << std::string("\0asm\1\0\0\0", 8);
}

} // namespace

int main(int argc, char **argv) {
  Context c;
  for (int i = 1; i < argc; ++i)
    c.bins.emplace_back(fs::absolute(argv[i]));
  if (c.bins.empty()) {
    c.bins.push_back(fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() /
                     "bin");
  }
  for (const fs::path &bin : c.bins) {
    if (::access((bin / "calloverdine-server").c_str(), X_OK) != 0) {
      std::cerr << "gateway_crowds: " << (bin / "calloverdine-server") << " is missing\n";
      return 1;
    }
    c.table.builds.push_back(bin.parent_path().parent_path().filename().string() + "/" +
                             bin.parent_path().filename().string() + "/bin");
  }
  // The crowds' connections and the programs' (which inherit the limit).
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = std::min<rlim_t>(20000, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::signal(SIGPIPE, SIG_IGN);
  char temp[] = "/tmp/gateway-crowds-XXXXXX";
  if (::mkdtemp(temp) == nullptr) return 1;
  c.root = temp;
  c.page = c.root / "page";
  write_page(c.page);

  const std::vector<std::pair<std::string, void (*)(Context &, std::size_t)>> cases = {
      {"idle", idle_crowd},
      {"slow", slow_crowd},
      {"busy", busy_address},
      {"late", late_hellos},
      {"upgrades", get_beside_upgrades},
  };
  std::string chosen = "idle slow busy late upgrades";
  if (const char *named = std::getenv("GATEWAY_CROWDS_CASES")) chosen = named;
  std::istringstream words(chosen);
  for (std::string word; words >> word;) {
    const auto found = std::find_if(cases.begin(), cases.end(),
                                    [&](const auto &entry) { return entry.first == word; });
    if (found == cases.end()) {
      std::cerr << "gateway_crowds: no case " << word << "\n";
      return 2;
    }
    for (std::size_t b = 0; b < c.bins.size(); ++b) {
      std::cerr << "== " << word << " on " << c.table.builds[b] << std::endl;
      found->second(c, b);
    }
  }
  c.table.print();
  if (std::getenv("GATEWAY_CROWDS_KEEP") == nullptr) fs::remove_all(c.root);
  return 0;
}
