// SGR attributes and colours, the palette with its override mask, and colour origins.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "terminal-engine/vt/style_table.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace style_test {

using vt::Color;
using vt::Style;
using vt::Underline;
using vt::testing::options;
namespace attr = vt::attr;

Style with(uint16_t flags, Color fg = {}, Color bg = {}, Underline u = Underline::none,
           Color ul = {}) {
  Style s;
  s.flags = flags;
  s.fg = fg;
  s.bg = bg;
  s.underline = u;
  s.underline_color = ul;
  return s;
}

struct Case {
  const char* name;
  std::string sgr;
  Style style;
};

const std::vector<Case> kCases = {
    {"reset", "\x1b[1;31m\x1b[m", {}},
    {"bold faint italic", "\x1b[1;2;3m", with(attr::bold | attr::faint | attr::italic)},
    {"22 clears bold and faint", "\x1b[1;2;22m", {}},
    {"blink inverse conceal strike", "\x1b[5;7;8;9m",
     with(attr::blink | attr::inverse | attr::invisible | attr::strikethrough)},
    {"and off again", "\x1b[5;7;8;9;25;27;28;29m", {}},
    {"underline", "\x1b[4m", with(0, {}, {}, Underline::single)},
    {"double underline", "\x1b[21m", with(0, {}, {}, Underline::double_)},
    {"curly underline", "\x1b[4:3m", with(0, {}, {}, Underline::curly)},
    {"underline off by 4:0", "\x1b[4m\x1b[4:0m", {}},
    {"overline", "\x1b[53m", with(attr::overline)},
    {"basic colours", "\x1b[32;45m", with(0, Color::palette_index(2), Color::palette_index(5))},
    {"bright colours", "\x1b[91;104m", with(0, Color::palette_index(9), Color::palette_index(12))},
    {"256 colours", "\x1b[38;5;200;48;5;17m",
     with(0, Color::palette_index(200), Color::palette_index(17))},
    {"rgb semicolons", "\x1b[38;2;1;2;3m", with(0, Color::direct({1, 2, 3}))},
    {"rgb colons", "\x1b[48:2:1:2:3m", with(0, {}, Color::direct({1, 2, 3}))},
    {"rgb colons with colour space", "\x1b[38:2:0:9:8:7m", with(0, Color::direct({9, 8, 7}))},
    {"underline colour", "\x1b[58:5:4m", with(0, {}, {}, Underline::none, Color::palette_index(4))},
    {"default colours", "\x1b[31;41m\x1b[39;49m", {}},
    {"invalid index ignored, rest applies", "\x1b[38;5;300;1m", with(attr::bold)},
    {"colour followed by attributes", "\x1b[38;5;102;48;5;353;1;3;4m",
     with(attr::bold | attr::italic, Color::palette_index(102), {}, Underline::single)},
};

TEST(Sgr, Table) {
  for (const auto& c : kCases) {
    vt::Terminal t(options(10, 2));
    t.feed(c.sgr + "x");
    EXPECT_EQ(vt::testing::style_at(t, 0, 0), c.style) << c.name;
  }
}

TEST(Sgr, SameSequenceAfterDifferentStylesAddsToEach) {
  // Sequences that change only part of the style, each sent again and again after different
  // styles (and after a reset and a saved cursor): every cell shows its own combination.
  struct Step {
    std::string before;
    std::string sgr;
    Style style;
  };
  const Color red = Color::palette_index(1), blue = Color::palette_index(4);
  const std::vector<Step> steps = {
      {"\x1b[0;31m", "\x1b[1;4m", with(attr::bold, red, {}, Underline::single)},
      {"\x1b[0;34m", "\x1b[1;4m", with(attr::bold, blue, {}, Underline::single)},
      {"\x1b[0m", "\x1b[1;4m", with(attr::bold, {}, {}, Underline::single)},
      {"\x1b[0;3m", "\x1b[1;4m", with(attr::bold | attr::italic, {}, {}, Underline::single)},
      {"\x1b[0;31m", "\x1b[44m", with(0, red, blue)},
      {"\x1b[0;34m", "\x1b[44m", with(0, blue, blue)},
      {"\x1b[0;1m", "\x1b[22;31m", with(0, red)},
      {"\x1b[0;2;31m", "\x1b[22;31m", with(0, red)},
      {"\x1b[0;31m\x1b" "7\x1b[34m\x1b" "8", "\x1b[1m", with(attr::bold, red)},
      {"\x1b" "c", "\x1b[1;4m", with(attr::bold, {}, {}, Underline::single)},
  };
  vt::Terminal t(options(10, 2));
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& step : steps) {
      t.feed(step.before + "\x1b[H" + step.sgr + "x");
      ASSERT_EQ(vt::testing::style_at(t, 0, 0), step.style)
          << "pass " << pass << ": " << step.before.substr(1) << " then " << step.sgr.substr(1);
    }
  }
}

TEST(Sgr, EverySequenceKeepsOrSetsEachBit) {
  // What the SGR memo relies on: a sequence's result is, bit by bit, the bit it found or a
  // constant, whatever the style it is applied to.
  struct Seq {
    std::vector<uint16_t> values;
    uint32_t colon = 0;  // bit i: value i came after ':'
  };
  const std::vector<Seq> seqs = {
      {{0}}, {{1, 2, 3}}, {{22}}, {{5, 7, 8, 9}}, {{25, 27, 28, 29}}, {{4}}, {{21}}, {{24}},
      {{4, 3}, 1u << 1}, {{4, 9}, 1u << 1}, {{53}}, {{55}}, {{32, 45}}, {{91, 104}}, {{39, 49}},
      {{38, 5, 200, 48, 5, 17}}, {{38, 5, 102, 48, 5, 353, 1, 3, 4}}, {{38, 2, 1, 2, 3}},
      {{48, 2, 1, 2, 3}, 0b11110}, {{38, 2, 0, 9, 8, 7}, 0b111110}, {{58, 5, 4}, 0b110},
      {{58, 5, 300}, 0b110}, {{59}}, {{38}}, {{38, 5}}, {{48, 2, 1, 2}}, {{38, 7, 1}},
      {{60, 1, 2}, 0b110}, {{1, 0, 3}}, {{65535, 31}},
  };
  std::vector<Style> starts = {
      {},
      with(attr::bold | attr::inverse, Color::palette_index(3), Color::direct({1, 2, 3}),
           Underline::curly, Color::palette_index(9)),
      with(0xFF, Color::direct({255, 0, 255}), {}, Underline::double_),
  };
  Style ones;
  std::memset(static_cast<void*>(&ones), 0xFF, sizeof ones);
  starts.push_back(ones);
  for (const auto& seq : seqs) {
    vt::Params p;
    for (size_t i = 0; i < seq.values.size(); ++i) p.values[i] = seq.values[i];
    p.count = static_cast<uint8_t>(seq.values.size());
    p.colon = seq.colon;
    Style zero_result, one_result = ones;
    std::memset(static_cast<void*>(&zero_result), 0, sizeof zero_result);
    vt::apply_sgr_to(zero_result, p);
    vt::apply_sgr_to(one_result, p);
    uint64_t set[2], keep[2];
    std::memcpy(set, &zero_result, sizeof set);
    std::memcpy(keep, &one_result, sizeof keep);
    for (const Style& start : starts) {
      Style direct = start;
      vt::apply_sgr_to(direct, p);
      uint64_t bits[2];
      std::memcpy(bits, &start, sizeof bits);
      for (int w = 0; w < 2; ++w) bits[w] = (bits[w] & keep[w]) | set[w];
      Style composed;
      std::memcpy(static_cast<void*>(&composed), bits, sizeof bits);
      EXPECT_EQ(composed, direct) << "sequence starting " << seq.values[0] << ", "
                                  << seq.values.size() << " values";
    }
  }
}

TEST(Sgr, OneSequenceAfterManyStylesThroughTheFeed) {
  // Programs that colour every cell send the same few sequences to ever-different styles (an
  // invalid background index keeps the one before): each cell is checked against the same
  // sequences applied to a plain copy of the style.
  vt::Terminal t(options(40, 4, 0));
  Style expect;
  for (int i = 0; i < 3000; ++i) {
    const int fg = i * 7 % 300, bg = (i * 13) % 400;
    std::string sgr = "\x1b[38;5;" + std::to_string(fg) + ";48;5;" + std::to_string(bg) + ";" +
                      (i % 3 ? "1;3" : "22;23") + "m";
    if (fg < 256) expect.fg = Color::palette_index(static_cast<uint8_t>(fg));
    if (bg < 256) expect.bg = Color::palette_index(static_cast<uint8_t>(bg));
    expect.flags = i % 3 ? attr::bold | attr::italic : 0;
    t.feed("\x1b[H" + sgr + "x");
    ASSERT_EQ(vt::testing::style_at(t, 0, 0), expect) << "cell " << i;
  }
}

TEST(Sgr, SequencesReadWholeMatchTheStateMachine) {
  // Output read in one piece takes the whole-sequence paths (the SGR memo under the sequence's
  // bytes, parameters found by their extent); read a byte at a time it takes the state machine.
  // Both must leave the same terminal: many more distinct sequences than the memo keeps, every
  // length around the longest one it keeps, forms it must not take (private marker,
  // intermediates, controls inside), and sequences that end the input.
  std::string out;
  auto cell = [&](const std::string& params, char final = 'm') {
    out += "\x1b[" + params + final + static_cast<char>('a' + out.size() % 26);
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 700; ++i) {
      cell("38;5;" + std::to_string(i % 300) + ";48;5;" + std::to_string(200 + i % 157) +
           (i % 3 ? ";1;3;4" : ";22;23"));
      if (i % 5 == 0) cell(std::to_string(i % 40 + 1) + ";" + std::to_string(i % 120 + 1), 'H');
    }
    for (size_t len = 0; len <= 40; ++len) {
      std::string params = "1";
      while (params.size() < len) params += params.size() % 2 ? ";" : std::to_string(len % 10);
      params.resize(len);
      if (!params.empty() && params.back() == ';') params.back() = '7';
      cell(params);
      cell("0");
      cell("48:2::" + std::to_string(len) + ":2:3;4:" + std::to_string(len % 6) + ";58:5:" +
           std::to_string(len * 9));
    }
    cell("?5");
    cell("1 ");
    cell("38;5\x08;9");
    cell("4;65536;38;2;1;2;3");
    cell("");
    cell("7;;;1");
    cell("1;2;3;4;5;6;7;8;9;21;22;23;24;25;27;28;29;30;31;32;33;34;35;36;37;38;5;1");
  }
  out += "\x1b[1;38;5;77m";  // the last sequence ends the input
  vt::Terminal whole(options(120, 40));
  whole.feed(out);
  vt::Terminal bytes(options(120, 40));
  vt::testing::feed_chunked(bytes, out, 1);
  ASSERT_EQ(vt::testing::describe_state(whole), vt::testing::describe_state(bytes));
  EXPECT_EQ(whole.screen().cursor.style, bytes.screen().cursor.style);
  // Fed again after the sequence that ended the input, both print alike.
  whole.feed("x");
  bytes.feed("x");
  EXPECT_EQ(vt::testing::describe_state(whole), vt::testing::describe_state(bytes));
}

TEST(Sgr, CellsShareInternedStyles) {
  vt::Terminal t(options(10, 2));
  t.feed("\x1b[31ma\x1b[32mb\x1b[31mc");
  auto row = t.grid_row(0);
  EXPECT_EQ(row.cell(0).style, row.cell(2).style);
  EXPECT_NE(row.cell(0).style, row.cell(1).style);
}

TEST(StyleTable, InternsEachStyleOnceAcrossGrowth) {
  // Enough styles to grow the index several times; looking each up again (never the last one
  // interned) must give its id back, and the id must give the style.
  vt::StyleTable table;
  std::vector<vt::Style> styles;
  for (int i = 0; i < 3000; ++i) {
    vt::Style s;
    s.fg = Color::direct({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1});
    s.flags = static_cast<uint16_t>(i % 3);
    styles.push_back(s);
    EXPECT_EQ(table.intern(s), static_cast<uint32_t>(i + 1));
  }
  EXPECT_EQ(table.intern(vt::Style{}), 0u);
  for (int i = 2999; i >= 0; --i) {
    uint32_t id = table.intern(styles[i]);
    ASSERT_EQ(id, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(table.get(static_cast<vt::StyleId>(id)), styles[i]);
  }
  EXPECT_EQ(table.size(), 3001u);
}

TEST(Sgr, StyleTableIsCollectedWhenFull) {
  // More distinct colours than ids: unused styles are collected and the live ones stay exact.
  vt::Terminal t(options(4, 2, 0));
  for (int i = 0; i < 70000; ++i)
    t.feed("\x1b[H\x1b[38;2;" + std::to_string(i % 256) + ";" + std::to_string((i / 256) % 256) + ";7mx");
  EXPECT_EQ(vt::testing::style_at(t, 0, 0).fg, Color::direct({static_cast<uint8_t>(69999 % 256), static_cast<uint8_t>((69999 / 256) % 256), 7}));
  EXPECT_LT(t.styles().size(), 65536u);
}

TEST(Sgr, ATableFullOfStylesInUseIsNotCollectedForEveryNewStyle) {
  // Every cell a style of its own, more cells than ids: collections free nothing, and each new
  // style would read every cell again. They pause instead; the terminal stays exact where it can.
  vt::Terminal t(options(80, 24));
  auto colour = [](int i) {
    return "\x1b[38;2;" + std::to_string(i % 256) + ";" + std::to_string((i / 256) % 256) + ";" +
           std::to_string(i / 65536 + 1) + "m";
  };
  std::string out;
  for (int i = 0; i < 70000; ++i) out += colour(i) + "x";
  t.feed(out);
  EXPECT_LE(t.style_collections(), 3u);
  EXPECT_LE(t.styles().size(), vt::StyleTable::kMaxStyles);
  t.feed("\x1b" "c" + colour(7) + "y");
  EXPECT_EQ(vt::testing::style_at(t, 0, 0).fg, Color::direct({7, 0, 1}));
}

TEST(Palette, OverridesAndResets) {
  vt::Terminal t(options(10, 2));
  t.feed("\x1b]4;1;rgb:10/20/30;200;#abcdef\x07");
  EXPECT_EQ(t.palette().colors[1], (vt::Rgb{0x10, 0x20, 0x30}));
  EXPECT_EQ(t.palette().colors[200], (vt::Rgb{0xab, 0xcd, 0xef}));
  EXPECT_TRUE(t.palette_overrides()[1]);
  t.feed("\x1b]104;1\x07");
  EXPECT_EQ(t.palette().colors[1], vt::Palette::defaults()[1]);
  EXPECT_FALSE(t.palette_overrides()[1]);
  EXPECT_TRUE(t.palette_overrides()[200]);
  t.feed("\x1b]104\x07");
  EXPECT_TRUE(t.palette_overrides().none());
}

TEST(Palette, ThemeChangesOnlyUntouchedEntries) {
  vt::Terminal t(options(10, 2));
  t.feed("\x1b]4;3;#010203\x07");
  auto theme = vt::Palette::defaults();
  for (auto& c : theme) c = {9, 9, 9};
  t.set_default_palette(theme);
  EXPECT_EQ(t.palette().colors[3], (vt::Rgb{1, 2, 3}));
  EXPECT_EQ(t.palette().colors[4], (vt::Rgb{9, 9, 9}));
}

TEST(ColorOrigins, ReadAndRestore) {
  vt::Terminal t(options(10, 2));
  t.feed("\x1b]4;1;#ff0000\x07\x1b]11;#000000\x07");
  auto o = t.color_origins();
  EXPECT_EQ(o.overrides, 2);
  EXPECT_EQ(o.palette[0], 0x02);
  for (size_t i = 1; i < 32; ++i) EXPECT_EQ(o.palette[i], 0);

  // A replay marks everything as the program's; the restore puts the real origins back.
  vt::Terminal replay(options(10, 2));
  std::string all;
  for (int i = 0; i < 256; ++i) all += "\x1b]4;" + std::to_string(i) + ";#123456\x07";
  replay.feed(all + "\x1b]10;#111111\x07\x1b]11;#000000\x07");
  EXPECT_TRUE(replay.restore_color_origins(o));
  EXPECT_EQ(replay.color_origins(), o);
  EXPECT_EQ(replay.palette().colors[1], (vt::Rgb{0x12, 0x34, 0x56}));
  EXPECT_EQ(replay.palette().colors[2], vt::Palette::defaults()[2]);
  EXPECT_FALSE(replay.foreground_override());
  EXPECT_EQ(replay.background_override(), (vt::Rgb{0, 0, 0}));
  EXPECT_FALSE(replay.restore_color_origins(vt::ColorOrigins{8, {}}));
}

TEST(CursorStyle, DefaultFlagFollowsDecscusr) {
  vt::Terminal t(options(10, 2));
  EXPECT_TRUE(t.cursor_style_is_default());
  t.feed("\x1b[5 q");
  EXPECT_FALSE(t.cursor_style_is_default());
  EXPECT_EQ(t.cursor_style(), vt::CursorStyle::bar);
  EXPECT_TRUE(t.mode(vt::Mode::cursor_blinking));
  t.feed("\x1b[4 q");
  EXPECT_EQ(t.cursor_style(), vt::CursorStyle::underline);
  EXPECT_FALSE(t.mode(vt::Mode::cursor_blinking));
  t.feed("\x1b[0 q");
  EXPECT_TRUE(t.cursor_style_is_default());
  t.feed("\x1b[2 q\x1b[!p");
  EXPECT_TRUE(t.cursor_style_is_default());
}

}  // namespace style_test
