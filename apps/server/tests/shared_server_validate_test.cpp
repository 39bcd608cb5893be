// The fixed limits every command passes before the host queues it: the edges of each shared rule
// and the refusal texts clients see, the checks of runs, selections and programs included.

#include <gtest/gtest.h>

#include "apps/server/terminal_host/shared_server/validate.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;
using core::shared::ClientCommand;
using core::terminal::TerminalSize;

// One row of the table. The name becomes the test's suffix, so it must be unique and hold only
// letters, digits and underscores. The refusal is matched as the whole text, not as a fragment.
struct Case {
  const char *name;
  ClientCommand command;
  // Empty: accepted.
  std::string refusal;
};

class Validation : public ::testing::TestWithParam<Case> {};

// Success and failure are checked before the error is used: the streamed message is evaluated only
// when the expectation fails, and the assertion leaves the test before error() is called on an
// accepted command.
TEST_P(Validation, AcceptsOrRefusesWithTheRuleBroken) {
  const auto checked = validate_command(GetParam().command);
  if (GetParam().refusal.empty()) {
    EXPECT_TRUE(checked.ok()) << checked.error().message();
  } else {
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), GetParam().refusal);
  }
}

// The limit is inclusive: 128 bytes pass and 129 fail. Being non-empty is not enough, since three
// spaces are refused. A next-line character (U+0085) is refused while a no-break space (U+00A0)
// passes, although both are beyond ASCII, so the check has to tell characters apart and cannot
// just reject high bytes.
ClientCommand rename(std::string name) { return command::Rename{1, std::move(name)}; }
ClientCommand resize(TerminalSize size) { return command::Resize{1, size}; }
// Typed text and pasted text follow different rules: the same "a\nb" is refused here and accepted
// by paste(). The size limit is inclusive, so 65536 bytes pass and 65537 do not.
ClientCommand text(std::string typed) {
  return command::Input{1, core::terminal::TextInput{std::move(typed)}};
}
ClientCommand paste(std::string pasted) {
  return command::Input{1, core::terminal::PasteInput{std::move(pasted)}};
}
// Coordinates count from zero, so the largest terminal, 1000 by 500, has its last cell at 999,
// 499, and column 1000 is already outside.
ClientCommand mouse(std::uint16_t col, std::uint16_t row) {
  core::terminal::MouseInput m;
  m.col = col;
  m.row = row;
  return command::Input{1, m};
}
// The sign gives the direction, so the limit applies to the magnitude: -10000 passes and -10001 is
// refused.
ClientCommand scroll(std::int32_t rows) {
  return command::Input{1, core::terminal::ScrollInput{rows}};
}
// Terminal and folder are alternatives. An empty folder counts as not given, which is why terminal
// 3 with "" passes and terminal 3 with "/srv" is refused.
ClientCommand open_files(std::optional<std::uint64_t> terminal, std::string folder) {
  command::OpenFiles open;
  open.terminal = terminal;
  open.folder = std::move(folder);
  return open;
}
// The count and the anchors are limited separately. One case puts both at their limits, 200 rows
// and 8 anchors; each refused case breaks one of them and keeps the other within bounds, so the
// expected text shows which rule fired.
ClientCommand read_history(std::uint32_t count, std::vector<std::string> anchor) {
  command::ReadHistory read;
  read.count = count;
  read.anchor = std::move(anchor);
  return read;
}
// The worktree is a fixed full path, leaving the scope as the only thing that can cause a refusal.
ClientCommand open_history(std::vector<std::string> scope) {
  command::OpenHistory open;
  open.worktree = "/srv/repo";
  open.scope = std::move(scope);
  return open;
}

// The parse result is dereferenced without a check, so this id must stay one that RequestId
// accepts. An argument with a NUL inside has to be built with an explicit length, as in
// std::string("a\0b", 3); from the bare literal it would stop at "a" and the case would test
// nothing.
ClientCommand start_run(std::vector<std::string> argv) {
  core::execution::ExecutionRequest request;
  request.request_id = *core::execution::RequestId::parse("req_" + std::string(32, 'a'));
  request.argv = std::move(argv);
  return command::StartExecution{std::move(request)};
}
// Everything but the click count is filled with values that pass, the pointer's cell size agreeing
// with its terminal size, so a refusal can come only from the clicks.
ClientCommand press(std::uint8_t clicks) {
  core::terminal::SelectionPress press;
  press.click_count = clicks;
  press.pointer.revision = 1;
  press.pointer.size = {80, 24, 8, 16};
  press.pointer.cell_width = 8;
  press.pointer.cell_height = 16;
  return command::Select{1, press};
}
// Create and CreateTerminal each carry a program of their own, so both builders are needed to show
// that the rule covers both commands.
ClientCommand create_running(std::vector<std::string> argv) {
  command::Create create;
  create.size = {80, 24, 8, 16};
  create.execution = core::terminal::TerminalCommand{std::move(argv), false};
  return create;
}
ClientCommand create_terminal_running(std::vector<std::string> argv) {
  command::CreateTerminal create;
  create.size = {80, 24, 8, 16};
  create.execution = core::terminal::TerminalCommand{std::move(argv), false};
  return create;
}

// The first server is always acceptable and the one under test comes second, so a validator that
// looked only at the front of the list would fail these cases. Two entries are well below 16,
// which leaves the host or key as the reason for a refusal.
ClientCommand watch_kamal(core::kamal::KamalServer server) {
  return command::WatchKamal{1, {core::kamal::KamalServer{"web1", "", std::nullopt, {}, ""}, std::move(server)}};
}
// The tail sits exactly at the 1000 lines the refusal text allows, so the accepted case also
// covers that edge.
ClientCommand kamal_logs(std::string host, std::vector<std::string> containers) {
  command::OpenKamalLogs open;
  open.logs = 1;
  open.server.host = std::move(host);
  open.containers = std::move(containers);
  open.tail = 1000;
  return open;
}

// The texts are written out here instead of being taken from the validator, so a change of wording
// that clients would see fails a test.
const std::string kName = "session name must contain 1–128 printable bytes";
const std::string kSize =
    "terminal size must be 2–1000 columns and 2–500 rows, with cell dimensions of 1–128 pixels";
// A full commit id is 40 lower-case hex digits; 39 of them, or 40 upper-case ones, are refused as
// anchors.
const std::string kCommit(40, 'a');
// One text answers two mistakes: an empty argument list and a program such as "-c" that would be
// read as an option. StartExecution words the empty case differently.
const std::string kNoProgram =
    "a command needs a program; use a path for a program name beginning with a dash";
const std::string kKamalServers =
    "a Kamal block watches at most 16 servers, each a host ssh reads as one";
const std::string kKamalLogs =
    "a log stream follows 1–16 containers by name, at most 1000 lines back";
const std::string kAnchors = "a history's place is found by at most 8 commits, in full";
// Sorted means strictly ascending: "refs/heads/main" comes before "refs/tags/v1" because 'h' sorts
// before 't', and a name given twice is refused with the same text.
const std::string kScope =
    "a history is opened on branches, remote branches and tags, by full name, sorted";

// Most limits appear as a pair, the last accepted value and the first refused one, so moving a
// limit by one breaks a case. The last case is refused for where it arrives, whatever its target.
INSTANTIATE_TEST_SUITE_P(
    Service, Validation,
    ::testing::Values(
        Case{"NameOf128Bytes", rename(std::string(128, 'n')), ""},
        Case{"RunOfAProgram", start_run({"make", "test"}), ""},
        Case{"RunWithoutAProgram", start_run({}), "a run needs a program"},
        Case{"RunWithNul", start_run({"sh", std::string("a\0b", 3)}),
             "command arguments cannot contain NUL bytes"},
        Case{"SelectByWord", press(2), ""},
        Case{"SelectByFourClicks", press(4), "invalid selection click count"},
        Case{"CreateRunningAProgram", create_running({"/bin/sh"}), ""},
        Case{"CreateRunningAnOption", create_running({"-c"}), kNoProgram},
        Case{"TerminalRunningNothing", create_terminal_running({}), kNoProgram},
        Case{"TerminalRunningNul", create_terminal_running({"sh", std::string(1, '\0')}),
             "command arguments cannot contain NUL bytes"},
        Case{"KamalServersForSsh", watch_kamal({"[::1]", "deploy", 2222, {"~/.ssh/k"}, "j@b:2"}), ""},
        Case{"KamalHostReadAsOption", watch_kamal({"-oProxyCommand=x", "", std::nullopt, {}, ""}), kKamalServers},
        Case{"KamalKeyReadAsOption", watch_kamal({"web2", "", {}, {"-i"}, ""}), kKamalServers},
        Case{"KamalLogsOfNamedContainers", kamal_logs("web1", {"web-1", "kamal-proxy"}), ""},
        Case{"KamalLogsOfAShellWord", kamal_logs("web1", {"web;reboot"}), kKamalLogs},
        Case{"KamalLogsOfABadHost", kamal_logs("a b", {"web"}), kKamalLogs},
        Case{"NameOf129Bytes", rename(std::string(129, 'n')), kName},
        Case{"NameOfSpaces", rename("   "), kName},
        Case{"NameWithTab", rename("a\tb"), kName},
        Case{"NameWithNextLine", rename("a\u0085b"), kName},
        Case{"NameWithNoBreakSpace", rename("a\u00a0b"), ""},
        Case{"LargestSize", resize({1000, 500, 128, 128}), ""},
        Case{"TooManyColumns", resize({1001, 24, 8, 16}), kSize},
        Case{"TooManyRows", resize({80, 501, 8, 16}), kSize},
        Case{"CellOfZero", resize({80, 24, 0, 16}), kSize},
        Case{"CellOf129", resize({80, 24, 8, 129}), kSize},
        Case{"TextWithLineFeed", text("a\nb"), "text input contains control characters"},
        Case{"PasteWithLineFeed", paste("a\nb"), ""},
        Case{"TextOf64KiB", text(std::string(65536, 'x')), ""},
        Case{"TextOverTheLimit", text(std::string(65537, 'x')), "input exceeds 64 KiB"},
        Case{"MouseAtTheEdge", mouse(999, 499), ""},
        Case{"MouseOutside", mouse(1000, 0), "mouse coordinates out of range"},
        Case{"ScrollAtTheLimit", scroll(-10000), ""},
        Case{"ScrollTooFar", scroll(-10001), "scroll request is too large"},
        Case{"FilesOnATerminal", open_files(3, ""), ""},
        Case{"FilesOnBoth", open_files(3, "/srv"),
             "a Files block is opened on a folder or a terminal, not both"},
        Case{"FilesOnARelativeFolder", open_files(std::nullopt, "srv"),
             "a Files block is opened on a full path of at most 4096 printable bytes"},
        Case{"HistoryAtItsLimits", read_history(200, std::vector<std::string>(8, kCommit)), ""},
        Case{"HistoryNinthAnchor", read_history(10, std::vector<std::string>(9, kCommit)),
             kAnchors},
        Case{"HistoryShortAnchor", read_history(10, {std::string(39, 'a')}), kAnchors},
        Case{"HistoryUpperCaseAnchor", read_history(10, {std::string(40, 'A')}), kAnchors},
        Case{"HistoryTooManyRows", read_history(201, {}), "a history is read at most 200 rows at once"},
        Case{"ScopeSorted", open_history({"refs/heads/main", "refs/tags/v1"}), ""},
        Case{"ScopeDescending", open_history({"refs/tags/v1", "refs/heads/main"}), kScope},
        Case{"ScopeTwice", open_history({"refs/heads/main", "refs/heads/main"}), kScope},
        Case{"DefaultFolderMissing", command::SetDefaultFolder{""},
             "a folder must be 1–4096 printable bytes"},
        Case{"TunnelOnACommandStream", command::OpenTunnel{{"localhost", 22}},
             "a tunnel opens on a stream of its own"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace terminal_host::shared_server
