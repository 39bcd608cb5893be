// Queries and the replies they produce, and the callbacks through which the terminal reaches
// its owner.
#include <gtest/gtest.h>

#include "terminal-engine/vt/tests/support/vt_test.h"

namespace replies_test {

using vt::testing::options;

// The reply is the full text expected back, terminator included.
struct Case {
  const char* name;
  std::string input;
  std::string reply;
};

// Some replies need working out. The screen is 20 by 3 cells of 8 by 16 pixels, hence 160 by 48.
// In origin mode the cursor position is counted from the region's top, so 2;3 comes back as 2;3.
// The kitty modes set 9, add 2 to make 11 and remove 8, which leaves 3. Short colour components
// are scaled to 16 bits, so ff/0/8 becomes ffff/0000/8888. Colour queries are answered with the
// terminator they came with.
const std::vector<Case> kCases = {
    {"dsr ok", "\x1b[5n", "\x1b[0n"},
    {"cpr", "\x1b[3;7H\x1b[6n", "\x1b[3;7R"},
    {"cpr in origin mode", "\x1b[2;5r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},
    {"decxcpr", "\x1b[2;2H\x1b[?6n", "\x1b[?2;2R"},
    {"decrqm set", "\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
    {"decrqm reset", "\x1b[?1000$p", "\x1b[?1000;2$y"},
    {"decrqm default set", "\x1b[?7$p", "\x1b[?7;1$y"},
    {"decrqm unknown", "\x1b[?31337$p", "\x1b[?31337;0$y"},
    {"decrqm ansi", "\x1b[4h\x1b[4$p", "\x1b[4;1$y"},
    {"decrqm sync", "\x1b[?2026h\x1b[?2026$p", "\x1b[?2026;1$y"},
    {"da1", "\x1b[c", "\x1b[?62;22;6c"},
    {"da2", "\x1b[>c", "\x1b[>1;1;0c"},
    {"da3", "\x1b[=c", "\x1bP!|00000000\x1b\\"},
    {"xtversion", "\x1b[>q", "\x1bP>|calloverdine-test\x1b\\"},
    {"text area pixels", "\x1b[14t", "\x1b[4;48;160t"},
    {"cell pixels", "\x1b[16t", "\x1b[6;16;8t"},
    {"text area cells", "\x1b[18t", "\x1b[8;3;20t"},
    {"colour scheme", "\x1b[?996n", "\x1b[?997;1n"},
    {"kitty flags query", "\x1b[>5u\x1b[?u", "\x1b[?5u"},
    {"kitty pop restores", "\x1b[>1u\x1b[>3u\x1b[<u\x1b[?u", "\x1b[?1u"},
    {"kitty set modes", "\x1b[=9;1u\x1b[=2;2u\x1b[=8;3u\x1b[?u", "\x1b[?3u"},
    {"osc 4 query bel", "\x1b]4;1;?\x07", "\x1b]4;1;rgb:cdcd/0000/0000\x07"},
    {"osc 4 set then query st", "\x1b]4;1;#102030\x1b\\\x1b]4;1;?\x1b\\",
     "\x1b]4;1;rgb:1010/2020/3030\x1b\\"},
    {"osc 10 query", "\x1b]10;?\x07", "\x1b]10;rgb:abab/b2b2/bfbf\x07"},
    {"osc 11 set and query", "\x1b]11;rgb:ff/0/8\x07\x1b]11;?\x07", "\x1b]11;rgb:ffff/0000/8888\x07"},
    {"decrqss sgr", "\x1b[1;31m\x1bP$qm\x1b\\", "\x1bP1$r0;1;31m\x1b\\"},
    {"decrqss margins", "\x1b[2;3r\x1bP$qr\x1b\\", "\x1bP1$r2;3r\x1b\\"},
    {"decrqss cursor", "\x1b[6 q\x1bP$q q\x1b\\", "\x1bP1$r6 q\x1b\\"},
    {"decrqss unknown", "\x1bP$qz\x1b\\", "\x1bP0$r\x1b\\"},
    {"in-band size report on enable", "\x1b[?2048h", "\x1b[48;3;20;48;160t"},
};

// Fixed answers for the queries that depend on the owner. The table relies on them: the version
// name, dark as scheme 1, and the features 22 and 6 in the da1 reply.
vt::Callbacks test_callbacks() {
  vt::Callbacks cb;
  cb.xtversion = [] { return std::string("calloverdine-test"); };
  cb.color_scheme = [] { return vt::ColorScheme::dark; };
  cb.device_attributes = [] {
    vt::DeviceAttributes da;
    da.features = {22, 6};
    return std::optional<vt::DeviceAttributes>(da);
  };
  return cb;
}

TEST(Replies, Table) {
  for (const auto& c : kCases) {
    // A new terminal for each case, so modes and colours set by one do not reach the next. The
    // cell size has to be given for the pixel reports.
    auto o = options(20, 3);
    o.size.cell_width = 8;
    o.size.cell_height = 16;
    vt::Terminal t(o);
    t.set_callbacks(test_callbacks());
    // One byte at a time, so a query must be answered correctly however it is split.
    vt::testing::feed_chunked(t, c.input, 1);
    EXPECT_EQ(t.take_replies(), c.reply) << c.name;
    // Taking the replies empties the buffer. A second take must find nothing, or an answer would
    // be sent twice.
    EXPECT_EQ(t.take_replies(), "") << c.name;
  }
}

TEST(Replies, WritePtyCallbackTakesRepliesInOrder) {
  vt::Terminal t(options(20, 3));
  std::string written;
  vt::Callbacks cb;
  cb.write_pty = [&](std::string_view b) { written += b; };
  // The size report comes from this callback and not from the terminal's own 20 by 3: the first
  // two values are rows and columns, as in "8;7;9t".
  cb.size = [] { return std::optional<vt::SizeReport>(vt::SizeReport{7, 9, 10, 20}); };
  t.set_callbacks(cb);
  t.feed("\x1b[5n\x1b[18t");
  EXPECT_EQ(written, "\x1b[0n\x1b[8;7;9t");
  // With write_pty set, replies go straight to it and are not buffered as well.
  EXPECT_EQ(t.take_replies(), "");
}

TEST(Callbacks, BellTitleClipboardAndMarks) {
  vt::Terminal t(options(20, 3));
  int bells = 0, titles = 0, resets = 0;
  std::vector<std::pair<vt::ClipboardLocation, std::string>> clips;
  std::vector<std::string> marks, statuses;
  vt::Callbacks cb;
  cb.bell = [&] { ++bells; };
  cb.title_changed = [&] { ++titles; };
  cb.clipboard_write = [&](const vt::ClipboardWrite& w) {
    clips.emplace_back(w.location, std::string(w.contents[0].data));
    EXPECT_EQ(w.contents[0].mime, "text/plain");
    return vt::ClipboardResult::success;
  };
  // Packs a mark into one string: its letter, the number of its kind, then the parameters with
  // their leading semicolon, as in "D3;0".
  cb.semantic_prompt = [&](const vt::SemanticPrompt& p) {
    marks.push_back(std::string(1, p.mark) + std::to_string(static_cast<int>(p.kind)) +
                    std::string(p.parameters));
  };
  cb.program_status = [&](std::string_view payload, bool bel) {
    statuses.push_back(std::string(payload) + (bel ? "|bel" : "|st"));
  };
  cb.reset = [&] { ++resets; };
  t.set_callbacks(cb);

  // Only the first BEL rings; the others end strings, so the bell count stays at 1. Of the three
  // clipboard sequences only the first reaches the callback, with "aGk=" decoded to "hi". The
  // second is a query, and "!!" is not base64.
  t.feed("\x07\x1b]2;hello \xc3\xa9t\xc3\xa9\x07\x1b]52;c;aGk=\x07\x1b]52;p;?\x07\x1b]52;s;!!\x07");
  t.feed("\x1b]133;A\x07$ \x1b]133;B\x07ls\r\n\x1b]133;C\x07\x1b]133;D;0\x07");
  // The payload is passed on as it stands with either terminator, and the query form arrives the
  // same way.
  t.feed("\x1b]7501;state=working\x1b\\\x1b]7501;?\x07");
  EXPECT_EQ(bells, 1);
  EXPECT_EQ(titles, 1);
  EXPECT_EQ(t.title(), "hello \xc3\xa9t\xc3\xa9");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].second, "hi");
  EXPECT_EQ(marks, (std::vector<std::string>{"A0", "B1", "C2", "D3;0"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"state=working|st", "?|bel"}));
  EXPECT_EQ(resets, 0);

  // The literal is split because "c" is a hex digit and would join the escape.
  t.feed("\x1b" "c");
  EXPECT_EQ(resets, 1);
  // A full reset also reports a cleared status through the same callback, though no such sequence
  // was received.
  EXPECT_EQ(statuses.back(), "state=clear|st");
  EXPECT_EQ(t.title(), "");
}

TEST(Callbacks, TitleStackAndPwd) {
  vt::Terminal t(options(20, 3));
  // "\x1b[22t" saves the title "one" before it is replaced, and "\x1b[23t" below brings it back.
  t.feed("\x1b]0;one\x07\x1b[22t\x1b]2;two\x07");
  EXPECT_EQ(t.title(), "two");
  t.feed("\x1b[23t");
  EXPECT_EQ(t.title(), "one");
  t.feed("\x1b]7;file://host/tmp/x\x1b\\");
  // The directory is kept as the URI that was sent, with scheme and host.
  EXPECT_EQ(t.pwd(), "file://host/tmp/x");
}

TEST(Callbacks, OscSplitAcrossWritesArrivesWhole) {
  std::string input = "\x1b]133;A;aid=42\x07\x1b]2;split title\x07";
  // The cuts fall inside both strings and between them. A new terminal and a new list each time
  // keep one cut from adding to the next.
  for (size_t cut = 1; cut < input.size(); ++cut) {
    vt::Terminal t(options(20, 3));
    std::vector<std::string> marks;
    vt::Callbacks cb;
    // The parameters keep their leading semicolon, so the expected text is ";aid=42".
    cb.semantic_prompt = [&](const vt::SemanticPrompt& p) { marks.emplace_back(p.parameters); };
    t.set_callbacks(cb);
    t.feed(std::string_view(input).substr(0, cut));
    t.feed(std::string_view(input).substr(cut));
    EXPECT_EQ(t.title(), "split title") << cut;
    EXPECT_EQ(marks, (std::vector<std::string>{";aid=42"})) << cut;
  }
}

}  // namespace replies_test
