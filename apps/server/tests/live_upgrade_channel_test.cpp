// The live-upgrade vocabulary and its frames: how messages read and write, what a frame carries
// and how a broken peer is reported; the upgrade socket's path, its probe and its one queued
// request.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "apps/server/terminal_host/live_upgrade/descriptor_channel.h"
#include "apps/server/terminal_host/live_upgrade/new_daemon.h"
#include "apps/server/terminal_host/live_upgrade/upgrade_request.h"
#include "support/pty_helpers.h"

namespace terminal_host::test {
namespace {

namespace fs = std::filesystem;
using namespace live_upgrade;

TEST(LiveUpgradeMessages, ReadAsWrittenWithTheirDefaultsAndRefusals) {
  struct Case {
    std::string text;
    std::string error; // empty: it reads, and writes back as `rewritten`
    std::string rewritten;
  };
  const std::vector<Case> cases = {
      {R"({"type":"status","terminals":3,"blocked":null})", "",
       R"({"type":"status","terminals":3,"blocked":null})"},
      {R"({"terminals":3,"active_executions":2,"type":"status","blocked":"no"})", "",
       R"({"type":"status","terminals":3,"active_executions":2,"blocked":"no"})"},
      {R"({"type":"done","pid":42,"terminals":0})", "",
       R"({"type":"done","pid":42,"terminals":0,"timings":{"start_new_daemon":0.0,)"
       R"("preview_terminals":0.0,"close_endpoint":0.0,"export_terminals":0.0,"send_terminals":0.0,"rebuild_terminals":0.0,)"
       R"("start_serving":0.0,"clients_away":0.0,"terminals_paused":0.0,"total":0.0}})"},
      {R"({"type":"done","pid":42,"terminals":0,"timings":{"total":1}})",
       "missing field `start_new_daemon`", ""},
      {R"({"type":"begin","version":1,"terminals":2})", "",
       R"({"type":"begin","version":1,"terminals":2,"pipes":0,"lock":false})"},
      {R"({"type":"ready","surprise":[1,2]})", "", R"({"type":"ready"})"},
      {R"({"type":"hello","versions":[1],"pid":5,"previews":true})", "",
       R"({"type":"hello","versions":[1],"pid":5,"managed_handoff":false,"previews":true})"},
      {R"({"type":"hello","versions":[1],"pid":5})", "",
       R"({"type":"hello","versions":[1],"pid":5,"managed_handoff":false})"},
      {R"({"type":"hello","versions":[1],"pid":5,"managed_handoff":true,"stdin_handoff":true})",
       "",
       R"({"type":"hello","versions":[1],"pid":5,"managed_handoff":true,"stdin_handoff":true})"},
      {R"({"type":"previews","terminals":3})", "", R"({"type":"previews","terminals":3})"},
      {R"({"type":"previews"})", "missing field `terminals`", ""},
      {R"({"type":"prepared"})", "", R"({"type":"prepared"})"},
      {R"({"type":"preview","state":{"id":2}})", "missing field `pid`", ""},
      {R"({"type":"Ready"})", "unknown variant `Ready`", ""},
      {R"({"ready":1})", "missing field `type`", ""},
      {R"({"type":"hello","versions":[1,70000],"pid":5})", "70000", ""},
      {R"({"type":"live","pid":5} {"type":"live","pid":6})", "trailing", ""},
      {"{\"type\":\"live\",\"pid\":5} \n", "", R"({"type":"live","pid":5})"},
      {R"({"type":"live","pid":-1})", "invalid", ""},
      {R"({"type":"request"})", "missing field `binary`", ""},
      // A run's state: flags false and no collection folder when missing, unknown keys ignored.
      {R"({"type":"pipe","state":{"pid":7,"run_id":"run_0123456789abcdef0123456789abcdef",)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true},)"
       R"("stderr":{"first_offset":0,"next_offset":0,"complete":false},"later":1}})",
       "",
       R"({"type":"pipe","state":{"run_id":"run_0123456789abcdef0123456789abcdef","pid":7,)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true},)"
       R"("stderr":{"first_offset":0,"next_offset":0,"complete":false},"stdout_open":false,)"
       R"("stderr_open":false,"stdin_open":false,"exit_event":false,"collection_cwd":""}})"},
      {R"({"type":"pipe","state":{"run_id":"run_0123456789abcdef0123456789abcdef","pid":7,)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true},)"
       R"("stderr":{"first_offset":0,"next_offset":0,"complete":false},"exit_event":true,)"
       R"("timeout_at_ms":1700000005000,"collection_cwd":"/w"}})",
       "",
       R"({"type":"pipe","state":{"run_id":"run_0123456789abcdef0123456789abcdef","pid":7,)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true},)"
       R"("stderr":{"first_offset":0,"next_offset":0,"complete":false},"stdout_open":false,)"
       R"("stderr_open":false,"stdin_open":false,"exit_event":true,)"
       R"("timeout_at_ms":1700000005000,"collection_cwd":"/w"}})"},
      // Input the program had not read: its chunks as unpadded base64, kept in order.
      {R"({"type":"pipe","state":{"run_id":"run_0123456789abcdef0123456789abcdef","pid":7,)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true},)"
       R"("stderr":{"first_offset":0,"next_offset":0,"complete":false},"stdin_open":true,)"
       R"("collection_cwd":"/w","stdin_pending":["AAEC/w","aGk"],"stdin_closing":true}})",
       "",
       R"({"type":"pipe","state":{"run_id":"run_0123456789abcdef0123456789abcdef","pid":7,)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true},)"
       R"("stderr":{"first_offset":0,"next_offset":0,"complete":false},"stdout_open":false,)"
       R"("stderr_open":false,"stdin_open":true,"exit_event":false,"collection_cwd":"/w",)"
       R"("stdin_pending":["AAEC/w","aGk"],"stdin_closing":true}})"},
      {R"({"type":"pipe","state":{"run_id":"run_0123456789abcdef0123456789abcdef","pid":7,)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true},)"
       R"("stderr":{"first_offset":0,"next_offset":0,"complete":false},)"
       R"("stdin_pending":["aGk="]}})",
       "pending input chunk is not base64", ""},
      {R"({"type":"pipe","state":{"run_id":"run_0123456789abcdef0123456789abcdef","pid":7,)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true},)"
       R"("stderr":{"first_offset":0,"next_offset":0,"complete":false},)"
       R"("stdin_pending":[")" + std::string(87384, 'A') + R"("]}})",
       "pending input chunk is not base64", ""},
      {R"({"type":"pipe","state":{"run_id":"run_x","pid":7}})", "RunId must be", ""},
      {R"({"type":"pipe","state":{"run_id":"run_0123456789abcdef0123456789abcdef","pid":7,)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true}}})",
       "missing field `stderr`", ""},
      {R"({"type":"pipe","state":{"run_id":"run_0123456789abcdef0123456789abcdef","pid":7,)"
       R"("stdout":{"first_offset":0,"next_offset":5,"complete":true},)"
       R"("stderr":{"first_offset":0,"next_offset":0,"complete":false},"collection_cwd":null}})",
       "invalid type", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto message = decode(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(message.ok());
      EXPECT_NE(message.error().message().find(c.error), std::string::npos)
          << message.error().message();
      continue;
    }
    ASSERT_TRUE(message.ok()) << message.error().message();
    EXPECT_EQ(*encode(*message), c.rewritten);
  }
}

TEST(LiveUpgradeMessages, DebugTextsShowATerminalsContentsAsLengthsOnly) {
  Terminal terminal;
  terminal.state.id = 7;
  terminal.state.checkpoint = "SECRET-SCREEN";
  terminal.state.pending_input = "password\r";
  terminal.state.title = "private title";
  const std::string text = debug_text(terminal);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  EXPECT_EQ(text.find("private"), std::string::npos) << text;
  EXPECT_NE(text.find("checkpoint: 13 bytes"), std::string::npos) << text;
  EXPECT_EQ(debug_text(Hello{{2, 3}, 9, false}),
            "Hello { versions: [2, 3], pid: 9, managed_handoff: false }");
  EXPECT_EQ(debug_text(Status{{3, std::nullopt, std::nullopt}}),
            "Status(UpgradeStatus { terminals: 3, active_executions: None, blocked: None })");
  UpgradeTimings timings;
  timings.total = 2.5;
  EXPECT_NE(debug_text(Done{1, 2, timings}).find("start_new_daemon: 0.0"), std::string::npos);
  EXPECT_NE(debug_text(Done{1, 2, timings}).find("total: 2.5 }"), std::string::npos);
}

TEST(LiveUpgradeMessages, APipeRunsDescriptorsGoToItsFlagsInOrder) {
  executions::PipeHandoffState state;
  state.stdout_open = true;
  state.exit_event = true;
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  storage::UniqueFd keep_first(first[1]), keep_second(second[1]);
  std::vector<storage::UniqueFd> two;
  two.emplace_back(first[0]);
  two.emplace_back(second[0]);
  auto paired = executions::PipeHandoff::from_received(state, std::move(two));
  ASSERT_TRUE(paired.ok()) << paired.error().message();
  EXPECT_EQ(paired->stdout_pipe.get(), first[0]);
  EXPECT_EQ(paired->exit.get(), second[0]);
  EXPECT_FALSE(paired->stderr_pipe || paired->stdin_pipe);
  EXPECT_EQ(paired->descriptors(), (std::vector<int>{first[0], second[0]}));

  // Three flags and two descriptors: refused, and both descriptors closed.
  state.stdin_open = true;
  int third[2];
  ASSERT_EQ(::pipe2(third, O_CLOEXEC), 0);
  storage::UniqueFd keep_third(third[1]);
  std::vector<storage::UniqueFd> short_of_one;
  short_of_one.emplace_back(third[0]);
  short_of_one.emplace_back(::dup(third[1]));
  const int lent = short_of_one[1].get();
  auto refused = executions::PipeHandoff::from_received(state, std::move(short_of_one));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "pipe execution carried the wrong number of descriptors");
  EXPECT_EQ(::fcntl(third[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(lent, F_GETFD), -1);
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  storage::UniqueFd a, b;
};

TEST(LiveUpgradeChannel, DescriptorsArriveInOrderCloseOnExecAndOpenAfterTheSenderClosesThem) {
  SocketPair pair;
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  ASSERT_TRUE(send_frame(pair.a.get(), Live{5}, std::vector<int>{first[1], second[1]}).ok());
  ASSERT_TRUE(send_frame(pair.a.get(), Ready{}).ok());
  ::close(first[1]);
  ::close(second[1]);
  auto frame = receive_frame(pair.b.get(), std::chrono::seconds(5));
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(std::get<Live>(frame->message).pid, 5u);
  ASSERT_EQ(frame->descriptors.size(), 2u);
  for (const auto &fd : frame->descriptors) EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(frame->descriptors[0].get(), "1", 1), 1);
  ASSERT_EQ(::write(frame->descriptors[1].get(), "2", 1), 1);
  char got = 0;
  ASSERT_EQ(::read(first[0], &got, 1), 1);
  EXPECT_EQ(got, '1');
  ASSERT_EQ(::read(second[0], &got, 1), 1);
  EXPECT_EQ(got, '2');
  ::close(first[0]);
  ::close(second[0]);
  auto plain = receive_frame(pair.b.get(), std::chrono::seconds(5));
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(std::holds_alternative<Ready>(plain->message));
  EXPECT_TRUE(plain->descriptors.empty());
}

TEST(LiveUpgradeChannel, BrokenFramesAreReportedAndTheirDescriptorsClosed) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string body = R"({"type":"ready"})";
  const std::vector<Case> cases = {
      {std::string("\0\0", 2), "the other daemon closed the upgrade channel"},
      {std::string("\xff\xff\xff\xff", 4), "live upgrade frame is too large"},
      {std::string("\0\0\0\x20", 4) + body, "failed to fill whole buffer"},
      {std::string("\0\0\0\x03", 4) + "{x}", "key must be a string"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    SocketPair pair;
    int kept[2];
    ASSERT_EQ(::pipe(kept), 0);
    // The first byte carries a descriptor that the failed receive must close.
    iovec vector{const_cast<char *>(c.bytes.data()), 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr *cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &kept[1], sizeof(int));
    ASSERT_EQ(::sendmsg(pair.a.get(), &header, 0), 1);
    ::close(kept[1]);
    ASSERT_EQ(::write(pair.a.get(), c.bytes.data() + 1, c.bytes.size() - 1),
              static_cast<ssize_t>(c.bytes.size() - 1));
    pair.a.reset();
    auto frame = receive_frame(pair.b.get(), std::chrono::seconds(5));
    ASSERT_FALSE(frame.ok());
    EXPECT_NE(frame.error().message().find(c.error), std::string::npos) << frame.error().message();
    // Every writer is gone: the pipe reads its end.
    char byte;
    EXPECT_EQ(::read(kept[0], &byte, 1), 0);
    ::close(kept[0]);
  }
}

// A frame from a build being started has one limit in all: a peer that trickles it, each byte
// in time for the next read, is given up once the limit has passed.
TEST(LiveUpgradeChannel, AFrameTrickledByteByByteIsGivenUpAtTheLimitOfTheWholeFrame) {
  SocketPair pair;
  constexpr int kMost = 500; // 10 s of trickle
  std::atomic<int> trickled = 0;
  std::atomic<bool> stop = false;
  std::thread peer([&] {
    const char length[4] = {0, 0x10, 0, 0}; // 1 MiB announced
    if (::write(pair.a.get(), length, sizeof length) != sizeof length) return;
    while (!stop.load() && trickled.load() < kMost) {
      if (::send(pair.a.get(), "x", 1, MSG_NOSIGNAL) != 1) return;
      ++trickled;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto frame = receive_frame_within(pair.b.get(), std::chrono::milliseconds(300));
  const int sent = trickled.load();
  stop = true;
  peer.join();
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().system_error(), std::errc::resource_unavailable_try_again);
  EXPECT_LT(sent, kMost) << "the wait ended only with the trickle";
}

TEST(LiveUpgradeChannel, ASendToAVanishedPeerFailsWithoutASignal) {
  SocketPair pair;
  pair.b.reset();
  const core::Status sent = send_frame(pair.a.get(), Ready{});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().system_error(), std::errc::broken_pipe);
}

// The size of this process's descriptor table, as the kernel reports it.
std::size_t descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("FDSize:")) return std::stoul(line.substr(7));
  }
  return 0;
}

TEST(LiveUpgradeChannel, RoomForDescriptorsIsMadeAtOnceAndKept) {
  const std::size_t before = descriptor_table_size();
  ASSERT_GT(before, 0u);
  const std::size_t more = before + 100;
  reserve_descriptors(more);
  const std::size_t after = descriptor_table_size();
  EXPECT_GT(after, more);
  // Opening that many now finds the room made: the table does not grow again.
  std::vector<storage::UniqueFd> opened;
  for (std::size_t i = 0; i < more; ++i) {
    opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.back()) << i;
  }
  EXPECT_EQ(descriptor_table_size(), after);
}

// A predecessor's side of the hand-over, on its own thread: hello read, then begin and the
// terminal frames as `frame` makes them (none: that frame and the rest are never sent, the
// channel staying open, as a peer waiting for an answer does).
struct HandingPeer {
  static constexpr std::size_t kTerminals = 12;
  using MakeFrame = std::function<std::optional<Message>(std::size_t, std::vector<int> &)>;

  explicit HandingPeer(MakeFrame frame) {
    for (auto &pipe : pipes) EXPECT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    thread = std::thread([this, frame = std::move(frame)] {
      auto hello = receive_frame(pair.a.get(), std::chrono::seconds(60));
      if (!hello.ok() || !std::holds_alternative<Hello>(hello->message)) return;
      const int listener = pipes[0][0];
      if (!send_frame(pair.a.get(), Begin{kManifestVersion, kTerminals, 0, false},
                      std::vector<int>{listener})
               .ok()) {
        return;
      }
      for (std::size_t i = 0; i < kTerminals; ++i) {
        std::vector<int> fds{pipes[i][1]};
        const std::optional<Message> message = frame(i, fds);
        if (!message) return;
        if (!send_frame(pair.a.get(), *message, fds).ok()) return;
      }
    });
  }
  ~HandingPeer() {
    for (auto &pipe : pipes) {
      ::close(pipe[0]);
      ::close(pipe[1]);
    }
  }
  // After the reader is done: its end closes, so a peer still sending fails at once.
  void finish() {
    pair.b.reset();
    thread.join();
  }

  SocketPair pair;
  std::array<std::array<int, 2>, kTerminals> pipes{};
  std::thread thread;
};

// Terminal `i` of a hand-over: its checkpoint long enough that decoding it takes a while, and
// different in length from its neighbours', so that frames decoded side by side finish out of
// order.
Terminal handed_terminal(std::size_t i) {
  Terminal terminal;
  terminal.state.id = i + 1;
  terminal.state.pid = static_cast<std::uint32_t>(1000 + i);
  terminal.state.size = {80, 24};
  for (std::size_t line = 0; line < 2000 * ((i * 7) % 5 + 1); ++line) {
    terminal.state.checkpoint += fmt::format("\x1b[1mterminal {} line {}\x1b[m\r\n", i, line);
  }
  return terminal;
}

TEST(LiveUpgradeChannel, TerminalsReadSideBySideArriveInOrderWithTheirOwnDescriptors) {
  HandingPeer peer([](std::size_t i, std::vector<int> &) { return handed_terminal(i); });
  auto handed = read_handed_over_terminals(peer.pair.b.get());
  peer.finish();
  ASSERT_TRUE(handed.ok()) << handed.error().joined(": ");
  ASSERT_EQ(handed->terminals.size(), HandingPeer::kTerminals);
  for (std::size_t i = 0; i < HandingPeer::kTerminals; ++i) {
    SCOPED_TRACE(i);
    const auto &terminal = handed->terminals[i];
    EXPECT_EQ(terminal.state.id, i + 1);
    EXPECT_EQ(terminal.state.checkpoint, handed_terminal(i).state.checkpoint);
    EXPECT_FALSE(terminal.pidfd);
    // Its descriptor is its own pipe's: a byte written there comes out of that pipe.
    const char byte = static_cast<char>('a' + i);
    ASSERT_EQ(::write(terminal.master.get(), &byte, 1), 1);
    char got = 0;
    ASSERT_EQ(::read(peer.pipes[i][0], &got, 1), 1);
    EXPECT_EQ(got, byte);
  }
}

TEST(LiveUpgradeChannel, TheFirstBadTerminalFrameIsTheAnswerEvenWhenThePeerThenWaits) {
  struct Case {
    std::string name;
    HandingPeer::MakeFrame frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two bad frames, the rest sent",
       [](std::size_t i, std::vector<int> &fds) -> std::optional<Message> {
         if (i == 4) fds.push_back(fds.front());
         if (i == 8) return Ready{};
         return handed_terminal(i);
       },
       "a terminal carried the wrong number of descriptors"},
      {"a bad frame, then nothing",
       [](std::size_t i, std::vector<int> &) -> std::optional<Message> {
         if (i == 5) return Ready{};
         if (i > 5) return std::nullopt;
         return handed_terminal(i);
       },
       "expected Terminal, received Ready"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HandingPeer peer(c.frame);
    auto handed = read_handed_over_terminals(peer.pair.b.get());
    peer.finish();
    ASSERT_FALSE(handed.ok());
    EXPECT_EQ(handed.error().message(), c.error);
  }
}

// A terminal's early export as a predecessor sends it: its screen holds `text`.
sessions::terminal_handoff::TerminalHandoffState early_state(std::uint64_t id,
                                                             const std::string &text) {
  sessions::terminal_handoff::TerminalHandoffState state;
  state.id = id;
  state.size = {80, 24, 8, 16};
  state.checkpoint = "\x1b" "c" + text;
  return state;
}

// A terminal at the hand-over that completes its early export with `journal`.
Terminal journaled(std::uint64_t id, std::string journal) {
  Terminal terminal;
  terminal.state.id = id;
  terminal.state.pid = 1;
  terminal.state.size = {80, 24, 8, 16};
  terminal.state.journal = std::move(journal);
  return terminal;
}

// A predecessor that sends early exports: hello read, `previews` sent and the answer awaited
// (none when the reader refused them), then begin and `terminals`, one pipe each.
struct PreviewingPeer {
  PreviewingPeer(std::vector<Message> previews, std::vector<Terminal> terminals) {
    for (auto &pipe : pipes) EXPECT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    thread = std::thread([this, previews = std::move(previews), terminals = std::move(terminals)] {
      auto hello = receive_frame(pair.a.get(), std::chrono::seconds(60));
      if (!hello.ok() || !std::holds_alternative<Hello>(hello->message)) return;
      told_previews = std::get<Hello>(hello->message).previews;
      for (const Message &preview : previews) {
        if (!send_frame(pair.a.get(), preview).ok()) return;
      }
      auto answer = receive_frame(pair.a.get(), std::chrono::seconds(60));
      if (!answer.ok()) return;
      prepared = std::holds_alternative<Prepared>(answer->message);
      if (!prepared) return;
      if (!send_frame(pair.a.get(), Begin{kManifestVersion, terminals.size(), 0, false},
                      std::vector<int>{pipes[0][0]})
               .ok()) {
        return;
      }
      for (std::size_t i = 0; i < terminals.size(); ++i) {
        if (!send_frame(pair.a.get(), terminals[i], std::vector<int>{pipes[i][1]}).ok()) return;
      }
    });
  }
  ~PreviewingPeer() {
    for (auto &pipe : pipes) {
      ::close(pipe[0]);
      ::close(pipe[1]);
    }
  }
  void finish() {
    pair.b.reset();
    thread.join();
  }

  SocketPair pair;
  std::array<std::array<int, 2>, 3> pipes{};
  std::thread thread;
  bool told_previews = false;
  bool prepared = false;
};

// The early exports are rebuilt before the predecessor stops serving; at the hand-over a
// terminal's journal brings its copy up to date, and a quiet one keeps its early checkpoint.
TEST(LiveUpgradeChannel, EarlyExportsAreRebuiltAheadAndCompletedByTheirJournals) {
  PreviewingPeer peer({Previews{2}, Preview{early_state(1, "early one\r\n")},
                       Preview{early_state(2, "early two\r\n")}},
                      {journaled(1, "late one\r\n"), journaled(2, "")});
  auto handed = read_handed_over_terminals(peer.pair.b.get());
  peer.finish();
  EXPECT_TRUE(peer.told_previews);
  EXPECT_TRUE(peer.prepared);
  ASSERT_TRUE(handed.ok()) << handed.error().joined(": ");
  ASSERT_EQ(handed->terminals.size(), 2u);
  auto &one = handed->terminals[0];
  ASSERT_TRUE(one.rebuilt);
  EXPECT_FALSE(one.state.journal);
  EXPECT_TRUE(one.state.checkpoint.empty()) << "the screen moved on from the early checkpoint";
  auto screen = one.rebuilt->snapshot_inner(true, false);
  ASSERT_TRUE(screen.ok());
  const std::string &text = *screen->checkpoint;
  EXPECT_NE(text.find("early one"), std::string::npos) << text;
  EXPECT_NE(text.find("late one"), std::string::npos) << text;
  const auto &two = handed->terminals[1];
  ASSERT_TRUE(two.rebuilt);
  EXPECT_EQ(two.state.checkpoint, early_state(2, "early two\r\n").checkpoint);
}

// What a hostile or broken predecessor sends around early exports is refused with a clear error
// before anything is adopted.
TEST(LiveUpgradeChannel, EarlyExportsThatDoNotAddUpAreRefused) {
  struct Case {
    std::string name;
    std::vector<Message> previews;
    std::vector<Terminal> terminals;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a journal without its early export",
       {Previews{1}, Preview{early_state(1, "one")}},
       {journaled(1, "x"), journaled(3, "y")},
       "terminal 3 came without its early export"},
      {"a terminal exported early twice",
       {Previews{2}, Preview{early_state(1, "one")}, Preview{early_state(1, "again")}},
       {},
       "terminal 1 was exported early twice"},
      {"more than a hand-over takes",
       {Previews{kMaxReceivedTerminals + 1}},
       {},
       "too many terminals exported early"},
      {"an early export that does not rebuild",
       {Previews{1}, Preview{early_state(1, "one")}},
       {},
       ""},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      auto &state = std::get<Preview>(c.previews[1]).state;
      state.checkpoint = "no reset first";
      c.error = "checkpoint must begin with RIS";
    }
    PreviewingPeer peer(c.previews, c.terminals);
    auto handed = read_handed_over_terminals(peer.pair.b.get());
    peer.finish();
    ASSERT_FALSE(handed.ok());
    EXPECT_EQ(handed.error().message(), c.error);
  }
}

TEST(UpgradeSocket, ShortDirectoriesKeepTheSocketLongOnesShareAPrivateFallback) {
  EXPECT_EQ(socket_path("/home/me/.local/state/calloverdine"),
            fs::path("/home/me/.local/state/calloverdine/live-upgrade.sock"));
  const std::string at87(87 - std::string("/live-upgrade.sock").size(), 'a');
  EXPECT_EQ(socket_path("/" + at87.substr(1)).native().size(), 87u);
  const std::string long_dir = "/" + std::string(70, 'b') + "/state";
  const fs::path fallback = socket_path(long_dir);
  EXPECT_NE(fallback.parent_path(), fs::path(long_dir));
  EXPECT_EQ(socket_path("/" + std::string(70, 'b') + "//./state"), fallback);
  EXPECT_EQ(socket_path("/" + std::string(70, 'b') + "/./state/."), fallback);
  EXPECT_NE(socket_path("/" + std::string(70, 'b') + "state"), fallback);
}

TEST(UpgradeSocket, ProbesAreAnsweredAndOneRequestWaitsAtATime) {
  TempFolder temp;
  std::atomic<int> probes = 0;
  auto socket = UpgradeSocket::listen(temp.path(), [&] {
    ++probes;
    return UpgradeStatus{3, 0, std::nullopt};
  });
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  EXPECT_EQ(fs::status(temp.path() / "live-upgrade.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto answer = probe(temp.path());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, (UpgradeStatus{3, 0, std::nullopt}));

  // While one request waits for the main task, every other is refused at once.
  std::optional<core::Result<Done>> first_result;
  std::thread first([&] { first_result = request_upgrade(temp.path(), "/bin/first"); });
  for (;;) {
    // A request that got in first itself waits unanswered: its 1 s wait ends, and the next try
    // finds the queue taken.
    auto refused = request_upgrade(temp.path(), "/bin/second", std::chrono::seconds(1));
    ASSERT_FALSE(refused.ok());
    if (refused.error().message() ==
        "the daemon kept running unchanged: a live upgrade is already in progress") {
      break;
    }
  }
  auto taken = (*socket)->requests().try_recv();
  ASSERT_TRUE(taken);
  const bool first_waited = (*taken)->binary() == "/bin/first";
  std::move(**taken).done(77, 2, UpgradeTimings{});
  first.join();
  if (first_waited) {
    ASSERT_TRUE(first_result && first_result->ok());
    EXPECT_EQ((*first_result)->pid, 77u);
    EXPECT_EQ((*first_result)->terminals, 2u);
  }
  EXPECT_GE(probes.load(), 1);

  socket->reset();
  EXPECT_FALSE(fs::exists(temp.path() / "live-upgrade.sock"));
}

// The mappings of this process: a thread that ended but was never joined keeps its stack mapped.
std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

// Steady monitoring probes the socket for as long as the daemon runs: every handler must be
// joined, or each probe leaves a stack behind until a thread start fails and ends the daemon.
TEST(UpgradeSocket, ProbesLeaveNoThreadBehind) {
  TempFolder temp;
  auto socket = UpgradeSocket::listen(temp.path(), [] { return UpgradeStatus{1, 0, std::nullopt}; });
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  // A first round fills whatever caches thread starts keep.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(probe(temp.path()));
  const std::size_t before = mappings();
  constexpr int kProbes = 200;
  for (int i = 0; i < kProbes; ++i) {
    const auto answer = probe(temp.path());
    ASSERT_TRUE(answer && *answer) << i;
  }
  // A leak maps at least one stack per probe; the handlers still running map a few.
  EXPECT_LT(mappings(), before + kProbes / 4);
  socket->reset();
}

// Accepts that fail (out of descriptors, say) never end the socket: after a pause it accepts
// again, and the probe that waited in the backlog meanwhile is answered. (The failures are
// provoked through a switch of the test builds.)
TEST(UpgradeSocket, FailedAcceptsArePausedOverAndTheSocketServesOn) {
  TempFolder temp;
  ASSERT_EQ(::setenv(kFailAcceptsVariable, "3", 1), 0);
  auto socket = UpgradeSocket::listen(temp.path(), [] { return UpgradeStatus{2, 0, std::nullopt}; });
  ::unsetenv(kFailAcceptsVariable);
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  for (int i = 0; i < 3; ++i) {
    const auto answer = probe(temp.path());
    ASSERT_TRUE(answer && *answer) << i;
    EXPECT_EQ(**answer, (UpgradeStatus{2, 0, std::nullopt}));
  }
  socket->reset();
  EXPECT_FALSE(fs::exists(temp.path() / "live-upgrade.sock"));
}

// Run as another user by the test below: asks the socket named by the variable for an upgrade
// with the bare channel (the command line itself refuses another user's socket) and prints what
// came back.
constexpr const char *kPeerVariable = "CALLOVERDINE_TEST_UPGRADE_PEER";

TEST(UpgradeSocket, OtherUsersPeer) {
  const char *path = std::getenv(kPeerVariable);
  if (path == nullptr) GTEST_SKIP() << "run by APeerOfAnotherUserIsIgnored";
  storage::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
      << std::strerror(errno);
  // The daemon may hang up before the request is even written.
  std::string heard = "nothing";
  if (send_frame(fd.get(), Request{"/bin/true"}).ok()) {
    auto answer = receive_frame(fd.get(), std::chrono::seconds(10));
    if (answer) heard = debug_text(answer->message);
  }
  std::printf("peer heard: %s\n", heard.c_str());
}

TEST(UpgradeSocket, APeerOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  TempFolder temp;
  auto socket = UpgradeSocket::listen(temp.path(), [] { return UpgradeStatus{1, 0, std::nullopt}; });
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  // Open to anyone, as a careless setup might leave it: still only its own user is heard.
  const fs::path path = temp.path() / "live-upgrade.sock";
  fs::permissions(temp.path(), fs::perms::all);
  fs::permissions(path, fs::perms::all);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command =
      fmt::format("{}='{}' setpriv --reuid=65534 --regid=65534 --clear-groups '{}' "
                  "--gtest_filter=UpgradeSocket.OtherUsersPeer 2>&1",
                  kPeerVariable, path.string(), self);
  FILE *peer = ::popen(command.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  std::string heard;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, peer)) > 0;) heard.append(buffer, n);
  EXPECT_EQ(::pclose(peer), 0) << heard;
  EXPECT_NE(heard.find("peer heard: nothing"), std::string::npos)
      << heard;
  // Nothing reached the daemon's queue, and its own user is answered as before.
  EXPECT_FALSE((*socket)->requests().try_recv());
  const auto answer = probe(temp.path());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->terminals, 1u);
}

} // namespace
} // namespace terminal_host::test
