/*
 * Pins the JSON form of terminal records as exact text in both directions: write must give the
 * expected string, read must give the expected value, and refusal gives the error message, which
 * is empty when the text is accepted. Records are written as objects with a fixed key order but
 * can be read from objects or from positional arrays, and many cases probe where those two forms
 * differ in what may be left out. The tests are independent; they share only the size and cursor
 * texts, which are also spliced into larger documents.
 */
#include "core/terminal/terminal_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tests/support/json_test_helpers.h"

namespace core::terminal {
namespace {

using ::testing::HasSubstr;

using testing::read;
using testing::refusal;
using testing::write;

// Compared with the writer's output byte for byte, so the key order and the lack of spaces matter
// here.
constexpr std::string_view kSize = R"({"cols":80,"rows":24,"cell_width":9,"cell_height":18})";
// Leaves out default_style and color, as the writer does when they are false and unset.
constexpr std::string_view kCursor =
    R"({"col":0,"row":0,"visible":false,"blinking":false,"shape":"Block"})";

// Objects may list their keys in any order and carry unknown ones, whose nested values are passed
// over, while arrays must hold exactly four values in declared order.
TEST(TerminalSizeJson, ReadsObjectsAndArraysStrictly) {
  const TerminalSize size{80, 24, 9, 18};
  EXPECT_EQ(write(size), kSize);
  EXPECT_EQ(read<TerminalSize>(R"({"rows":24,"cols":80,"cell_height":18,"cell_width":9})"), size);
  EXPECT_EQ(read<TerminalSize>("[80,24,9,18]"), size);
  EXPECT_EQ(read<TerminalSize>(R"({"cols":80,"rows":24,"cell_width":9,"cell_height":18,"x":{"a":[1]}})"),
            size);
  // Zeros are accepted: reading checks the type of a number, not whether a terminal of that size
  // could be used.
  EXPECT_EQ(read<TerminalSize>(R"({"cols":0,"rows":0,"cell_width":0,"cell_height":0})"),
            TerminalSize{});
  // Covers short and long arrays, a trailing comma, a missing key, a repeated key, and numbers
  // outside the unsigned 16-bit range (65536 and -1). 80.0 and 8e1 are refused although both equal
  // 80, because an integer field takes only plain integer notation.
  for (std::string_view bad :
       {"[80,24,9]", "[80,24,9,18,1]", "[80,24,9,18,]", R"({"cols":80,"rows":24,"cell_width":9})",
        R"({"cols":80,"cols":81,"rows":24,"cell_width":9,"cell_height":18})",
        R"({"cols":65536,"rows":24,"cell_width":9,"cell_height":18})",
        R"({"cols":-1,"rows":24,"cell_width":9,"cell_height":18})",
        R"({"cols":80.0,"rows":24,"cell_width":9,"cell_height":18})",
        R"({"cols":8e1,"rows":24,"cell_width":9,"cell_height":18})",
        R"({"cols":"80","rows":24,"cell_width":9,"cell_height":18})", "null", "80"}) {
    EXPECT_NE(refusal<TerminalSize>(bad), "") << bad;
  }
  EXPECT_THAT(refusal<TerminalSize>("[80,24,9]"),
              HasSubstr("invalid length 3, expected struct TerminalSize with 4 elements"));
  EXPECT_EQ(size.debug_string(), "TerminalSize { cols: 80, rows: 24, cell_width: 9, cell_height: 18 }");
}

// Each limit falls back on its own: [200] replaces only the first and keeps 120 and 10000, and
// naming max_terminals alone leaves the other two at their defaults. Writing still spells out all
// three.
TEST(TerminalLimitsJson, Defaults) {
  EXPECT_EQ(read<TerminalLimits>("{}"), (TerminalLimits{240, 120, 10000}));
  EXPECT_EQ(read<TerminalLimits>("[]"), (TerminalLimits{240, 120, 10000}));
  EXPECT_EQ(read<TerminalLimits>("[200]"), (TerminalLimits{200, 120, 10000}));
  EXPECT_EQ(read<TerminalLimits>(R"({"max_terminals":64})"), (TerminalLimits{240, 120, 64}));
  EXPECT_EQ(write(TerminalLimits{1000, 500, 64}),
            R"({"max_cols":1000,"max_rows":500,"max_terminals":64})");
  // A repeated key is refused even when the field is optional and both values agree.
  EXPECT_NE(refusal<TerminalLimits>(R"({"max_cols":1,"max_cols":1})"), "");
  // 4294967296 is 2^32, one more than an unsigned 32-bit field can hold.
  EXPECT_NE(refusal<TerminalLimits>(R"({"max_terminals":4294967296})"), "");
  EXPECT_NE(refusal<TerminalLimits>("[1,2,3,4]"), "");
}

// default_colors is the optional member here: it reads as zero when absent or null, and zero is
// left out on writing, so a text without it comes back unchanged.
TEST(CellJson, DefaultCellAndOptionalMarks) {
  EXPECT_EQ(write(Cell::default_cell()),
            R"({"text":" ","fg":[171,178,191],"bg":[40,44,52],"default_colors":3,)"
            R"("bold":false,"italic":false,"underline":false,"strikethrough":false,"width":1})");
  const std::string no_marks =
      R"({"text":"a","fg":[1,2,3],"bg":[4,5,6],"bold":true,"italic":false,"underline":false,)"
      R"("strikethrough":false,"width":2})";
  const Cell cell = read<Cell>(no_marks);
  EXPECT_FALSE(cell.default_colors);
  EXPECT_EQ(write(cell), no_marks);
  // In an array the optional value sits in the middle, so it needs a null to hold its place. The
  // next case drops that null, which leaves eight values and puts true where default_colors
  // belongs.
  EXPECT_FALSE(read<Cell>(R"(["a",[1,2,3],[4,5,6],null,true,false,false,false,2])").default_colors);
  EXPECT_NE(refusal<Cell>(R"(["a",[1,2,3],[4,5,6],true,false,false,false,2])"), "");
  EXPECT_NE(refusal<Cell>(R"({"text":"a","fg":[1,2,3,4],"bg":[4,5,6],"bold":true,"italic":false,)"
                          R"("underline":false,"strikethrough":false,"width":2})"),
            "");
}

// The last two members may be missing from an array as well as from an object, but shape may not,
// so five values are accepted and four are refused.
TEST(CursorJson, OptionalTail) {
  const Cursor cursor = read<Cursor>(kCursor);
  EXPECT_FALSE(cursor.default_style);
  EXPECT_FALSE(cursor.color);
  EXPECT_EQ(write(cursor), kCursor);
  Cursor styled = cursor;
  styled.default_style = true;
  styled.color = Rgb{1, 2, 3};
  styled.shape = CursorShape::Beam;
  EXPECT_EQ(write(styled), R"({"col":0,"row":0,"visible":false,"blinking":false,"shape":"Beam",)"
                           R"("default_style":true,"color":[1,2,3]})");
  // A variant without content can be spelled as a bare string or as an object with a null value,
  // so {"Beam":null} equals "Beam".
  EXPECT_EQ(read<Cursor>(R"([0,0,false,false,{"Beam":null},true,[1,2,3]])"), styled);
  EXPECT_EQ(read<Cursor>(R"([0,0,false,false,"Block"])"), cursor);
  EXPECT_NE(refusal<Cursor>(R"([0,0,false,false])"), "");
  EXPECT_NE(refusal<Cursor>(R"([0,0,false,false,"Bar"])"), "");
}

// The palette has a fixed length of 32, and the cases around it try one entry fewer and one more.
TEST(ColorOriginsJson, PaletteOfExactly32) {
  ColorOrigins origins;
  origins.overrides = 7;
  const std::string text = write(origins);
  EXPECT_EQ(read<ColorOrigins>(text), origins);
  // Left without its closing bracket so that each case can finish it: the loop adds 30 zeros to
  // the first, then "]" gives 31 entries, ",0]" gives 32 and ",0,0]" gives 33.
  std::string palette31 = "[0";
  for (int i = 1; i < 31; ++i) palette31 += ",0";
  EXPECT_NE(refusal<ColorOrigins>(R"({"overrides":0,"palette":)" + palette31 + "]}"), "");
  EXPECT_NE(refusal<ColorOrigins>(R"({"overrides":0,"palette":)" + palette31 + ",0,0]}"), "");
  EXPECT_EQ(refusal<ColorOrigins>(R"({"overrides":0,"palette":)" + palette31 + ",0]}"), "");
}

// The smallest text the writer produces for a snapshot. Unset optional members are absent, except
// exit_code, which is written as null. The cells are empty despite the 80 by 24 size, since
// reading does not compare the two.
std::string minimal_snapshot_json() {
  return R"({"session_id":7,"revision":9,"size":)" + std::string(kSize) +
         R"(,"title":"t","cells":[],"cursor":)" + std::string(kCursor) +
         R"(,"alternate_screen":false,"mouse_tracking":false,"scrollback_offset":0,)"
         R"("scrollback_total":0,"exited":false,"exit_code":null})";
}

TEST(SnapshotJson, MinimalSnapshotWritesTwelveKeys) {
  TerminalSnapshot s;
  s.session_id = 7;
  s.revision = 9;
  s.size = {80, 24, 9, 18};
  s.title = "t";
  // Members outside the JSON form never reach it.
  s.links.wrapped_rows = {1};
  s.theme_revision = 3;
  EXPECT_EQ(write(s), minimal_snapshot_json());
  // Reading starts from defaults, so the members that were set above but never written come back
  // as zero, empty and idle.
  const TerminalSnapshot back = read<TerminalSnapshot>(minimal_snapshot_json());
  EXPECT_EQ(back.theme_revision, 0u);
  EXPECT_TRUE(back.links.wrapped_rows.empty());
  EXPECT_TRUE(back.activity.is_idle());
}

// Sets each optional member so that all 21 keys appear, then checks their order, which is also the
// order of values in the array form.
TEST(SnapshotJson, FullSnapshotKeyOrder) {
  TerminalSnapshot s;
  s.color_origins = ColorOrigins{};
  s.terminal_background = Rgb{0, 0, 0};
  s.selection = TerminalSelection{{1, 2}, {3, 4}, true, false, 5, "sel"};
  // The literal is split because a hex escape takes as many hex digits as follow it, and the
  // letters c, a and b would all be read as part of it.
  s.checkpoint = std::make_shared<const std::string>("\x1b" "cabc");
  s.history_cut = HistoryCut{2, 3};
  s.history_follows = true;
  s.size = {2, 2, 9, 18};
  s.program = "vim";
  s.cells.assign(4, Cell{});
  s.exit_code = -1;
  s.activity.command_failed = true;
  program_status::Record working;
  working.id = "a";
  working.state = program_status::State::Working;
  s.program_status = std::make_shared<const program_status::Status>(
      program_status::Status{1, 2, true, false, {working}});
  const std::string text = write(s);
  std::vector<std::string> keys;
  json::Value value = *json::parse<json::Value>(text);
  // The parsed object keeps its members in text order, so this list shows the order in which they
  // were written.
  for (const auto& member : value.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "color_origins", "terminal_background", "selection", "checkpoint",
                      "history_cut", "history_follows", "session_id", "revision", "size", "title",
                      "program", "cells", "cursor", "alternate_screen", "mouse_tracking",
                      "scrollback_offset", "scrollback_total", "exited", "exit_code", "activity",
                      "program_status"}));
  EXPECT_THAT(text, HasSubstr(R"("terminal_background":[0,0,0])"));
  EXPECT_THAT(text, HasSubstr(R"("history_follows":true)"));
  // The reader makes its own checkpoint and program_status objects, so equality has to compare
  // what they hold and not the pointers.
  EXPECT_EQ(read<TerminalSnapshot>(text), s);
}

// Only the last two of the 21 array values, activity and program_status, may be left off. Earlier
// optional members need a null in their place, and exit_code, whose key may be missing from an
// object, must still be present in an array.
TEST(SnapshotJson, ArrayAndMissingKeyRules) {
  // 19 values: the first five optional ones as null, history_follows, then up to exit_code.
  const std::string nineteen = R"([null,null,null,null,null,false,7,9,)" + std::string(kSize) +
                               R"(,"t",null,[],)" + std::string(kCursor) +
                               R"(,false,false,0,0,false,null)";
  const TerminalSnapshot s = read<TerminalSnapshot>(nineteen + "]");
  EXPECT_EQ(s.session_id, 7u);
  EXPECT_TRUE(s.activity.is_idle());
  EXPECT_FALSE(s.program_status);
  EXPECT_EQ(refusal<TerminalSnapshot>(nineteen + ",{},null]"), "");
  // Cutting at the last comma removes the exit_code value and leaves 18, one too few. The message
  // names the full count of 21, not the shortest accepted length of 19.
  EXPECT_THAT(refusal<TerminalSnapshot>(nineteen.substr(0, nineteen.rfind(',')) + "]"),
              HasSubstr("expected struct TerminalSnapshot with 21 elements"));
  EXPECT_NE(refusal<TerminalSnapshot>(nineteen + ",{},null,1]"), "");

  std::string no_exit = minimal_snapshot_json();
  // 17 is the length of the searched text including its leading comma, so the object stays well
  // formed after the cut. The 23 below is counted the same way.
  no_exit.erase(no_exit.find(",\"exit_code\":null"), 17);
  EXPECT_FALSE(read<TerminalSnapshot>(no_exit).exit_code);
  std::string no_mouse = minimal_snapshot_json();
  no_mouse.erase(no_mouse.find(",\"mouse_tracking\":false"), 23);
  EXPECT_FALSE(read<TerminalSnapshot>(no_mouse).mouse_tracking);
  // The first missing key in declared order is named.
  EXPECT_THAT(refusal<TerminalSnapshot>(R"({"title":"t","exited":false})"),
              HasSubstr("missing field `session_id`"));
  // The other required keys are missing too, but the repeated key is the error reported.
  EXPECT_THAT(refusal<TerminalSnapshot>(R"({"session_id":1,"session_id":1})"),
              HasSubstr("duplicate field `session_id`"));
}

// x is limited to 16 bits and y to 32, so 65536 fails for x while y fails only from 4294967296.
TEST(SelectionJson, Records) {
  EXPECT_EQ(read<SelectionPoint>(R"({"y":7,"x":3})"), (SelectionPoint{3, 7}));
  EXPECT_EQ(read<SelectionPoint>("[3,7]"), (SelectionPoint{3, 7}));
  EXPECT_EQ(write(SelectionPoint{3, 7}), R"({"x":3,"y":7})");
  for (std::string_view bad : {R"({"x":3})", R"({"x":65536,"y":0})", R"({"x":0,"y":4294967296})"}) {
    EXPECT_NE(refusal<SelectionPoint>(bad), "") << bad;
  }
  const std::string selection =
      R"({"start":{"x":1,"y":2},"end":{"x":0,"y":0},"rectangle":false,"alternate_screen":true,)"
      R"("viewport_top":4,"text":"hi"})";
  // The end lies before the start in this text and still makes the round trip, so reading does not
  // put the two points in order.
  EXPECT_EQ(write(read<TerminalSelection>(selection)), selection);
  // The points may be arrays inside an object; what this text lacks is the text key, which is
  // required.
  EXPECT_NE(refusal<TerminalSelection>(
                R"({"start":[1,2],"end":[0,0],"rectangle":false,"alternate_screen":true,"viewport_top":4})"),
            "");
}

// An event is an object with one key that names the variant. Clear has no content and is written
// as a bare string.
TEST(SelectionJson, Events) {
  const std::string pointer =
      R"({"revision":3,"size":)" + std::string(kSize) +
      R"(,"scrollback_offset":0,"x":-5.5,"y":1000000000.0,"cell_width":9,"cell_height":18})";
  const SelectionEvent press = read<SelectionEvent>(R"({"Press":{"pointer":)" + pointer +
                                                    R"(,"click_count":2}})");
  ASSERT_TRUE(std::holds_alternative<SelectionPress>(press));
  EXPECT_EQ(std::get<SelectionPress>(press).pointer.x, -5.5);
  EXPECT_EQ(std::get<SelectionPress>(press).click_count, 2);
  // The y of 1000000000.0 sits exactly on the position limit, so the host check accepts it, as it
  // does the negative x.
  EXPECT_TRUE(check_selection_event(press).ok());
  EXPECT_EQ(read<SelectionEvent>(write(press)), press);
  EXPECT_EQ(write(SelectionEvent{SelectionClear{}}), R"("Clear")");
  EXPECT_TRUE(std::holds_alternative<SelectionClear>(read<SelectionEvent>(R"({"Clear":null})")));
  // click_count is no member of a drag, so it is passed over like any unknown key.
  const auto drag = read<SelectionEvent>(R"({"Drag":{"pointer":)" + pointer + R"(,"click_count":1}})");
  EXPECT_TRUE(std::holds_alternative<SelectionDrag>(drag));
  EXPECT_EQ(std::get<SelectionDrag>(drag).pointer.y, 1e9);
  // Press needs content and Clear takes none but null, so "Press" and {"Clear":{}} both fail. The
  // others lack click_count, exceed its 8 bits with 256, or name two variants at once.
  for (const std::string& bad :
       {std::string(R"("Press")"), std::string(R"({"Clear":{}})"),
        R"({"Press":{"pointer":)" + pointer + "}}",
        R"({"Press":{"pointer":)" + pointer + R"(,"click_count":256}})",
        R"({"Drag":{"pointer":)" + pointer + R"(},"Release":{"pointer":)" + pointer + "}}"}) {
    EXPECT_NE(refusal<SelectionEvent>(bad), "") << bad;
  }
  EXPECT_EQ(read<ClipboardLocation>(R"({"Selection":null})"), ClipboardLocation::Selection);
  EXPECT_NE(refusal<ClipboardLocation>(R"("primary")"), "");
}

// Each pair is checked in both directions, then other spellings of the same events are read and
// compared with the table.
TEST(InputJson, RoundTripsAndRefusals) {
  // Rows 0, 3 and 7 are used by index further down, so new rows belong at the end. An unset text
  // in a key event is written as null, not left out.
  const std::vector<std::pair<InputEvent, std::string>> written = {
      {KeyInput{"Enter", std::nullopt, {}, false, false},
       R"({"Key":{"key":"Enter","text":null,"modifiers":{"shift":false,"control":false,)"
       R"("alt":false,"super_key":false},"repeat":false,"release":false}})"},
      {TextInput{"héllo"}, R"({"Text":"héllo"})"},
      {PasteInput{"x"}, R"({"Paste":"x"})"},
      {MouseInput{MouseKind::WheelUp, MouseButton::None, 3, 4, {true, false, false, true}},
       R"({"Mouse":{"kind":"WheelUp","button":"None","col":3,"row":4,"modifiers":{"shift":true,)"
       R"("control":false,"alt":false,"super_key":true}}})"},
      {FocusInput{true}, R"({"Focus":true})"},
      {ScrollInput{-3}, R"({"Scroll":-3})"},
      {ScrollToInput{0}, R"({"ScrollTo":0})"},
      {FindRequest{"q", FindStep::Next}, R"({"Find":{"query":"q","step":"Next"}})"},
  };
  for (const auto& [event, text] : written) {
    EXPECT_EQ(write(event), text);
    EXPECT_EQ(read<InputEvent>(text), event) << text;
  }
  // The nested modifiers may be positional too, in the order shift, control, alt, super_key.
  EXPECT_EQ(read<InputEvent>(R"({"Key":["Enter",null,[false,false,false,false],false,false]})"),
            written[0].first);
  EXPECT_EQ(read<InputEvent>(R"({"Mouse":{"row":4,"col":3,"button":"None","kind":"WheelUp",)"
                             R"("modifiers":{"super_key":true,"alt":false,"control":false,)"
                             R"("shift":true},"extra":1}})"),
            written[3].first);
  EXPECT_EQ(read<InputEvent>(R"({"Find":["q",{"Next":null}]})"), written[7].first);
  // The lowest 32-bit value must be read without overflow; its counterpart 2147483648, one above
  // the highest, is among the refusals below.
  EXPECT_EQ(read<InputEvent>(R"({"Scroll":-2147483648})"), InputEvent{ScrollInput{INT32_MIN}});
  // Variant and enum names are case-sensitive, so "none" is no button. ScrollTo takes no negative
  // number, and 1.0 is refused for Scroll although it is whole.
  for (std::string_view bad :
       {R"({"Key":{"key":"a","modifiers":{"shift":false,"control":false,"alt":false,"super_key":false},"repeat":false}})",
        R"({"Key":["Enter",null,[false,false,false,false],false]})",
        R"({"Mouse":{"kind":"Press","kind":"Press","button":"Left","col":0,"row":0,"modifiers":[false,false,false,false]}})",
        R"({"Mouse":{"kind":"Press","button":"none","col":0,"row":0,"modifiers":[false,false,false,false]}})",
        R"({"Mouse":{"kind":"Press","button":"Left","col":65536,"row":0,"modifiers":[false,false,false,false]}})",
        R"({"Text":"a","Paste":"b"})", R"("Text")", R"("Focus")", R"({"Scroll":2147483648})",
        R"({"ScrollTo":-1})", R"({"Scroll":1.0})", R"({"Typed":"x"})"}) {
    EXPECT_NE(refusal<InputEvent>(bad), "") << bad;
  }
  // Four values leave out release, and the message names the variant as well as the struct form.
  EXPECT_THAT(refusal<InputEvent>(R"({"Key":["Enter",null,[false,false,false,false],false]})"),
              HasSubstr("struct variant InputEvent::Key with 5 elements"));
}

// Members at their defaults are not written, so an idle activity is an empty object. An empty
// progress object still means that progress exists without a percentage, while null means there is
// none.
TEST(ActivityJson, IdleAndProgress) {
  EXPECT_EQ(write(TerminalActivity{}), "{}");
  EXPECT_EQ(write(TerminalActivity{false, std::nullopt, true}), R"({"command_failed":true})");
  EXPECT_EQ(write(TerminalActivity{false, TerminalProgress{}, false}), R"({"progress":{}})");
  EXPECT_EQ(read<TerminalActivity>(R"({"progress":null})"), TerminalActivity{});
  EXPECT_EQ(read<TerminalActivity>("[true]"), (TerminalActivity{true, std::nullopt, false}));
  EXPECT_EQ(read<TerminalActivity>("[]"), TerminalActivity{});
  // Reading limits percent to 8 bits and not to 100, so 101 passes and 256 fails. Code that uses
  // the value must not assume it is a real percentage.
  EXPECT_EQ(read<TerminalProgress>(R"({"percent":101})").percent, 101);
  EXPECT_FALSE(read<TerminalProgress>(R"({"percent":null})").percent);
  EXPECT_NE(refusal<TerminalProgress>(R"({"percent":256})"), "");
  EXPECT_NE(refusal<TerminalProgress>(R"({"percent":-1})"), "");
}

TEST(AttentionJson, EpochAndNestedProgram) {
  TerminalAttention notice{5, {}, 2, std::nullopt};
  // One nonzero byte is enough to make the epoch count as set, which valid() needs.
  notice.epoch[0] = 9;
  const std::string text = write(notice);
  EXPECT_EQ(text, R"({"session_id":5,"epoch":[9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"sequence":2})");
  EXPECT_EQ(read<TerminalAttention>(text), notice);
  EXPECT_TRUE(notice.valid());
  EXPECT_EQ(read<TerminalAttention>(R"([5,[9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],2])"), notice);
  notice.program = program_status::Attention{program_status::State::Blocked,
                                             program_status::Kind::Question, "claude", "", {}, {},
                                             3};
  // Empty strings and unset members are left out, but count is written.
  EXPECT_EQ(write(notice.program), R"({"state":"blocked","kind":"question","app":"claude","count":3})");
  EXPECT_EQ(read<TerminalAttention>(write(notice)), notice);
  // An unfamiliar state reads as Unknown instead of failing, unlike an unfamiliar cursor shape,
  // which is refused.
  EXPECT_EQ(read<program_status::Attention>(R"({"state":"sleepy","count":1})").state,
            program_status::State::Unknown);
  // The epoch must be an array of exactly 16 numbers, so two bytes or a string will not do.
  EXPECT_NE(refusal<TerminalAttention>(R"({"session_id":5,"epoch":[1,2],"sequence":2})"), "");
  EXPECT_NE(refusal<TerminalAttention>(R"({"session_id":5,"epoch":"abc","sequence":2})"), "");
  // Each of the three cases zeroes one of epoch, session id and sequence; any one of them makes
  // the notice invalid.
  EXPECT_FALSE((TerminalAttention{5, {}, 2, std::nullopt}.valid()));
  EXPECT_FALSE((TerminalAttention{0, {1}, 2, std::nullopt}.valid()));
  EXPECT_FALSE((TerminalAttention{5, {1}, 0, std::nullopt}.valid()));
}

// A missing exit_code key means no exit code, but the array form must carry the null, so [1,2] is
// refused.
TEST(LifecycleJson, Variants) {
  EXPECT_EQ(write(TerminalLifecycle(LifecycleExited{1, 2, std::nullopt})),
            R"({"Exited":{"session":1,"block":2,"exit_code":null}})");
  const TerminalLifecycle exited = LifecycleExited{1, 2, std::nullopt};
  EXPECT_EQ(read<TerminalLifecycle>(R"({"Exited":{"session":1,"block":2}})"), exited);
  EXPECT_EQ(read<TerminalLifecycle>(R"({"Exited":[1,2,null]})"), exited);
  EXPECT_NE(refusal<TerminalLifecycle>(R"({"Exited":[1,2]})"), "");
  EXPECT_NE(refusal<TerminalLifecycle>(R"("Closed")"), "");
  const TerminalLifecycle closed = LifecycleClosed{1, 2};
  EXPECT_EQ(read<TerminalLifecycle>(R"({"Closed":{"session":1,"block":2,"x":[]}})"), closed);
  // For an unknown variant the message lists the known names, so Ready appears although the input
  // never mentions it.
  EXPECT_THAT(refusal<TerminalLifecycle>(R"({"Opened":{}})"), HasSubstr("Ready"));
  // The saved records travel by their own JSON forms.
  workspace::TerminalRecord record;
  record.id = 4;
  record.name = "shell";
  const TerminalLifecycle created = LifecycleCreated{record};
  // The expected text is put together from the record's own output, so only the wrapper around it
  // is pinned here.
  EXPECT_EQ(write(created), R"({"Created":)" + write(record) + "}");
  EXPECT_EQ(read<TerminalLifecycle>(write(created)), created);
  const TerminalLifecycle ready = LifecycleReady{};
  EXPECT_EQ(write(ready), R"({"Ready":)" + write(workspace::WorkspaceState{}) + "}");
  EXPECT_EQ(read<TerminalLifecycle>(write(ready)), ready);
}

// keep_open is written only when true. In [["ls"]] the outer array is the record and the inner one
// is argv.
TEST(CommandJson, Forms) {
  EXPECT_EQ(write(TerminalCommand{{"ls", "-l"}, false}), R"({"argv":["ls","-l"]})");
  EXPECT_EQ(write(TerminalCommand{{"ls"}, true}), R"({"argv":["ls"],"keep_open":true})");
  EXPECT_EQ(read<TerminalCommand>(R"({"argv":["ls"]})"), (TerminalCommand{{"ls"}, false}));
  EXPECT_EQ(read<TerminalCommand>(R"([["ls"]])"), (TerminalCommand{{"ls"}, false}));
  EXPECT_THAT(refusal<TerminalCommand>(R"({"keep_open":true})"), HasSubstr("missing field `argv`"));
  // A lone string is not turned into a list of one argument.
  EXPECT_NE(refusal<TerminalCommand>(R"({"argv":"ls"})"), "");
}

} // namespace
} // namespace core::terminal
