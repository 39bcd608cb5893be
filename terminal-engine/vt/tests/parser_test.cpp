// The escape-sequence state machine: what each input dispatches, and that splitting the input at
// any byte changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal-engine/vt/parser.h"

namespace parser_test {

// Records every parser event as a short text.
struct Recorder {
  // Events are kept in dispatch order, so a test compares both what was dispatched and when.
  std::vector<std::string> events;
  std::string text;  // printed characters not yet flushed into events

  // Turns the pending text into one event. The handlers that end a run of text call it first, so
  // "ab" arriving as two prints or as one still becomes "print:ab", and a split inside text does
  // not show. With no pending text it adds nothing.
  void flush() {
    if (!text.empty()) events.push_back("print:" + text);
    text.clear();
  }
  // Writes a sequence back in the order it was sent: marker, parameters, intermediates, final
  // byte. An omitted parameter shows the value the parser stored for it, so "\x1b[;5H" reads as
  // "0;5H".
  static std::string describe(const vt::Sequence& s) {
    std::string out;
    if (s.prefix) out += static_cast<char>(s.prefix);
    for (size_t i = 0; i < s.params.count; ++i) {
      // The separator goes before parameter i and says how i was joined to the one before it, so
      // the first parameter has none.
      if (i) out += s.params.is_sub(i) ? ':' : ';';
      out += std::to_string(s.params.values[i]);
    }
    for (size_t i = 0; i < s.intermediate_count; ++i) out += static_cast<char>(s.intermediates[i]);
    out += static_cast<char>(s.final);
    return out;
  }
  void print(char32_t cp) {
    if (cp < 0x80) {
      text += static_cast<char>(cp);
    } else {
      // The number is decimal, not hexadecimal: the euro sign, 0x20AC, is recorded as "U+8364".
      // Adjacent characters run together in the same text.
      text += "U+" + std::to_string(static_cast<uint32_t>(cp));
    }
  }
  // Runs of ASCII may arrive here or one at a time through print. Both append to the same buffer,
  // so the expectations do not depend on which route the parser picks.
  void print_ascii(const uint8_t* p, size_t n) { text.append(reinterpret_cast<const char*>(p), n); }
  void execute(uint8_t c) {
    flush();
    events.push_back("exec:" + std::to_string(c));
  }
  void esc_dispatch(const vt::Sequence& s) {
    flush();
    events.push_back("esc:" + describe(s));
  }
  void csi_dispatch(const vt::Sequence& s) {
    flush();
    events.push_back("csi:" + describe(s));
  }
  // The terminator is part of the record. With ST, the ESC ends the string and the backslash is
  // then dispatched as a sequence of its own, which is why those cases also expect "esc:\\".
  void osc_dispatch(std::string_view d, bool bel) {
    flush();
    events.push_back("osc:" + std::string(d) + (bel ? "|bel" : "|st"));
  }
  void dcs_hook(const vt::Sequence& s) {
    flush();
    events.push_back("hook:" + describe(s));
  }
  // One event for each payload byte. No flush is needed here, since dcs_hook has already flushed
  // any text before the payload starts.
  void dcs_put(uint8_t b) { events.push_back(std::string("put:") + static_cast<char>(b)); }
  void dcs_unhook() { events.push_back("unhook"); }
  void apc_start() { events.push_back("apc"); }
  void apc_put(uint8_t b) { events.push_back(std::string("apc:") + static_cast<char>(b)); }
  void apc_end() { events.push_back("apc-end"); }
};

// Feeds the input in slices to one parser and one recorder, so state carries over from slice to
// slice. The cuts are offsets in ascending order: for five bytes and a cut at 3, the slices are
// bytes 0 to 2 and 3 to 4.
std::vector<std::string> run(std::string_view input, std::vector<size_t> cuts = {}) {
  vt::Parser parser;
  Recorder r;
  size_t at = 0;
  // The end of the input is the last cut, so an empty list means a single feed of the whole input.
  cuts.push_back(input.size());
  for (size_t cut : cuts) {
    parser.feed(reinterpret_cast<const uint8_t*>(input.data()) + at, cut - at, r);
    at = cut;
  }
  // Text at the very end has no later event to flush it.
  r.flush();
  return r.events;
}

// The name is printed when an expectation fails, to tell the cases of a loop apart.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> events;
};

// Both table tests run these cases. Some literals are split, as in "\x1b" "7", because a hex
// escape takes in all the hex digits that follow it: "\x1b7" would be one escape, not ESC and a 7.
// Malformed UTF-8 yields one U+65533 for each rejected byte in "\xed\xa0\x80", but a single one
// for a valid start that is cut short, such as "\xf0\x9f\x98" before "a".
const std::vector<Case> kCases = {
    {"plain text", "hello", {"print:hello"}},
    {"controls", "a\r\nb\x07", {"print:a", "exec:13", "exec:10", "print:b", "exec:7"}},
    {"cup", "\x1b[12;34H", {"csi:12;34H"}},
    {"private mode", "\x1b[?1049h", {"csi:?1049h"}},
    {"empty params", "\x1b[;5H", {"csi:0;5H"}},
    {"colon sub-params", "\x1b[38:2::10:20:30m", {"csi:38:2:0:10:20:30m"}},
    {"underline style", "\x1b[4:3m", {"csi:4:3m"}},
    {"intermediate", "\x1b[2 q", {"csi:2 q"}},
    {"decrqm", "\x1b[?2026$p", {"csi:?2026$p"}},
    {"huge param clamps", "\x1b[99999999A", {"csi:65535A"}},
    {"esc dispatch", "\x1b" "7\x1b(0", {"esc:7", "esc:(0"}},
    {"osc bel", "\x1b]0;title\x07", {"osc:0;title|bel"}},
    {"osc st", "\x1b]2;t\x1b\\", {"osc:2;t|st", "esc:\\"}},
    {"osc utf-8 payload", "\x1b]2;\xc3\xa9\x07", {"osc:2;\xc3\xa9|bel"}},
    {"dcs", "\x1bP$qm\x1b\\", {"hook:$q", "put:m", "unhook", "esc:\\"}},
    {"apc", "\x1b_Gx\x1b\\", {"apc", "apc:G", "apc:x", "apc-end", "esc:\\"}},
    {"can aborts csi", "\x1b[12\x18x", {"exec:24", "print:x"}},
    {"esc restarts csi", "\x1b[12\x1b[3A", {"csi:3A"}},
    {"control inside csi executes", "\x1b[1\n2H", {"exec:10", "csi:12H"}},
    {"utf-8", "\xe2\x82\xac\xf0\x9f\x98\x80", {"print:U+8364U+128512"}},
    {"invalid utf-8 replaced", "a\xff" "b\xe2\x82" "c", {"print:aU+65533bU+65533c"}},
    {"surrogate rejected", "\xed\xa0\x80", {"print:U+65533U+65533U+65533"}},
    {"overlong rejected", "\xc0\xaf", {"print:U+65533U+65533"}},
    {"utf-8 two-byte range", "\xc2\xa0\xdf\xbf", {"print:U+160U+2047"}},
    {"utf-8 three-byte overlong", "\xe0\x9f\xbf", {"print:U+65533U+65533U+65533"}},
    {"utf-8 top and beyond", "\xf4\x8f\xbf\xbf\xf4\x90\x80\x80",
     {"print:U+1114111U+65533U+65533U+65533U+65533"}},
    {"utf-8 cut by text", "\xf0\x9f\x98" "a", {"print:U+65533a"}},
    {"broken by escape", "\xe2\x82\x1b[m", {"print:U+65533", "csi:m"}},
    {"sos ignored", "\x1bXsecret\x1b\\z", {"esc:\\", "print:z"}},
    {"csi ignore state", "\x1b[1;2?3mX", {"print:X"}},
    {"del ignored", "a\x7f" "b", {"print:ab"}},
    {"del inside csi ignored", "\x1b[1\x7f" "2H", {"csi:12H"}},
    {"third intermediate dropped", "\x1b[1 !\"p", {"csi:1 !p"}},
    {"marker after intermediate ignored", "\x1b[ ?qX", {"print:X"}},
    {"second marker ignored", "\x1b[>?cX", {"print:X"}},
    {"marker and intermediate", "\x1b[>1 q", {"csi:>1 q"}},
    // Longer sequences with text after them, read whole as well as split.
    {"numbers of every length", "\x1b[1;22;333;4444;55555;666666;7777777;88888888;0;007;65535;65536mabcdefgh",
     {"csi:1;22;333;4444;55555;65535;65535;65535;0;7;65535;65535m", "print:abcdefgh"}},
    {"empty and colon numbers", "\x1b[;;38:2::10:200:3;;4:3m12345678",
     {"csi:0;0;38:2:0:10:200:3;0;4:3m", "print:12345678"}},
    {"coloured cells", "\x1b[38;5;102;48;5;353;1;3;4mA\x1b[38;5;103;48;5;352;1;3;4mA",
     {"csi:38;5;102;48;5;353;1;3;4m", "print:A", "csi:38;5;103;48;5;352;1;3;4m", "print:A"}},
    {"number then intermediate", "\x1b[1234 q\x1b[12$pxxxxxxxx",
     {"csi:1234 q", "csi:12$p", "print:xxxxxxxx"}},
    {"high bytes inside ignored", "\x1b[12\xc3\xa9mxxxxxxxx", {"csi:12m", "print:xxxxxxxx"}},
    {"number then control", "\x1b[12\n34;5Hxxxxxxxx", {"exec:10", "csi:1234;5H", "print:xxxxxxxx"}},
    {"excess parameters dropped", [] {
       std::string in = "\x1b[";
       // The separator after i is a colon when i is a multiple of 3, which gives 0:1;2;3:4;5;6:7
       // and so on up to 39.
       for (int i = 0; i < 40; ++i) in += std::to_string(i) + (i % 3 ? ";" : ":");
       return in + "m";
     }(),
     {[] {
       std::string out = "csi:0";
       // Parameters 0 to 31 are kept, 32 in all. The separator written before i is the one the
       // input placed after i - 1, hence the test on i - 1.
       for (int i = 1; i < 32; ++i) out += ((i - 1) % 3 ? ";" : ":") + std::to_string(i);
       return out + "m";
     }()}},
};

TEST(Parser, DispatchesEachFamily) {
  for (const auto& c : kCases) EXPECT_EQ(run(c.input), c.events) << c.name;
}

TEST(Parser, SplitAtEveryByteGivesTheSameEvents) {
  for (const auto& c : kCases) {
    // Starting at 1 and stopping before the size keeps both parts non-empty.
    for (size_t cut = 1; cut < c.input.size(); ++cut)
      EXPECT_EQ(run(c.input, {cut}), c.events) << c.name << " cut at " << cut;
    std::vector<size_t> every;
    for (size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    // The list holds each inner offset, so no feed carries more than one byte and nothing can be
    // recognised from a longer run.
    EXPECT_EQ(run(c.input, every), c.events) << c.name << " one byte at a time";
  }
}

TEST(Parser, StateIsReadableMidSequence) {
  vt::Parser parser;
  Recorder r;
  // The input stops inside the title, before a terminator.
  std::string_view part = "\x1b]0;half";
  parser.feed(reinterpret_cast<const uint8_t*>(part.data()), part.size(), r);
  EXPECT_EQ(parser.state(), vt::ParserState::osc_string);
  // BEL closes the title, then two bytes of a three-byte character follow. The parser is back in
  // ground while a character is still incomplete, so in_ground alone does not mean that nothing is
  // pending.
  std::string_view utf = "\x07\xe2\x82";
  parser.feed(reinterpret_cast<const uint8_t*>(utf.data()), utf.size(), r);
  EXPECT_TRUE(parser.in_ground());
  EXPECT_TRUE(parser.utf8_pending());
}

TEST(Parser, OversizedOscIsDroppedWhole) {
  // The payload is over the limit, so no shortened title is reported either. The parser must still
  // find the BEL, or "ok" would be swallowed with the string.
  std::string input = "\x1b]2;" + std::string(vt::Parser::kMaxOscBytes + 10, 'x') + "\x07ok";
  EXPECT_EQ(run(input), (std::vector<std::string>{"print:ok"}));
}

// A title of a megabyte, kept or dropped, leaves no megabyte behind once the parser is past it.
TEST(Parser, ALongStringsBufferGoesBackAfterIt) {
  // With the leading "2;" the first payload is 6 bytes under the limit and the second is 12 bytes
  // over it, so both the kept and the dropped string are measured.
  for (const size_t length : {vt::Parser::kMaxOscBytes - 8, vt::Parser::kMaxOscBytes + 10}) {
    vt::Parser parser;
    Recorder r;
    const std::string input = "\x1b]2;" + std::string(length, 'x') + "\x07ok";
    parser.feed(reinterpret_cast<const uint8_t*>(input.data()), input.size(), r);
    EXPECT_LE(parser.string_capacity(), 16384u) << length;
  }
}

TEST(Parser, ExcessParametersAreIgnored) {
  std::string input = "\x1b[";
  for (int i = 0; i < 40; ++i) input += std::to_string(i) + ";";
  input += "m";
  auto events = run(input);
  // Too many parameters do not cancel the sequence: the final byte still dispatches it, once.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("csi:0;1;2;"));
}

}  // namespace parser_test
